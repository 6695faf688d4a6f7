"""Zero-phase Butterworth filters: the native forward-backward passes against
scipy.signal.sosfiltfilt (its default odd padding) on awkward shapes, and the
public functions, strategies and scan method that use them."""

import numpy as np
import pytest
import scipy.signal as signal

import vekbase.threads
from vekbase import Dataset, preprocessing, synthetic
from vekbase import _vekbase as vb

FS = 250e6
LOW_PASS = {"_lp_filtfilt": (40e6, FS)}
BAND_PASS = {"_bp_filtfilt": (15e6, 45e6, FS)}


def reference(name, x, *args):
    if name == "_lp_filtfilt":
        cutoff, fs = args
        sos = signal.butter(3, cutoff, fs=fs, output="sos")
    else:
        low, high, fs = args
        sos = signal.butter(3, [low, high], btype="band", fs=fs, output="sos")
    return signal.sosfiltfilt(sos, x.astype(np.float64), axis=1)


# Rows around the 8-row lanes and the parallel threshold; lengths just above
# the padding (13 for the low-pass, 22 for the band-pass), odd and prime.
SHAPES = [(1, 22), (7, 23), (8, 97), (9, 256), (17, 331), (33, 1021), (3, 4099)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("name, args", [*LOW_PASS.items(), *BAND_PASS.items(),
                                        ("_bp_filtfilt", (0.5e6, 120e6, FS)),  # a wide band: real poles
                                        ("_bp_filtfilt", (30e6, 31e6, FS)),  # a narrow one
                                        ("_lp_filtfilt", (0.2e6, FS))])
def test_equals_scipy_sosfiltfilt(name, args, shape):
    rng = np.random.default_rng(shape[0] * 1000 + shape[1])
    x = (rng.standard_normal(shape) * 40 + 5).astype(np.float32)
    before = x.copy()
    got = getattr(vb.preprocessing, name)(x, *args)
    want = reference(name, x, *args)
    assert got.dtype == np.float32 and got.shape == x.shape
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-6 * np.abs(want).max())
    np.testing.assert_array_equal(x, before)


def test_every_thread_count_gives_the_same_bytes():
    x = np.random.default_rng(5).standard_normal((37, 300)).astype(np.float32)
    with vekbase.threads.limited(1):
        one = vb.preprocessing._bp_filtfilt(x, *BAND_PASS["_bp_filtfilt"])
    np.testing.assert_array_equal(vb.preprocessing._bp_filtfilt(x, *BAND_PASS["_bp_filtfilt"]), one)


@pytest.mark.parametrize("name, args, padlen", [("_lp_filtfilt", LOW_PASS["_lp_filtfilt"], 12),
                                                ("_bp_filtfilt", BAND_PASS["_bp_filtfilt"], 21)])
def test_signals_must_be_longer_than_the_padding(name, args, padlen):
    """SciPy refuses the same lengths ("must be greater than padlen")."""
    ok = np.ones((2, padlen + 1), np.float32)
    np.testing.assert_allclose(getattr(vb.preprocessing, name)(ok, *args), reference(name, ok, *args), atol=1e-6)
    with pytest.raises(ValueError, match=f"^{name[1:]}: signals of {padlen} samples are too short to filter forward "
                                         f"and backward; they need more than {padlen}"):
        getattr(vb.preprocessing, name)(np.ones((2, padlen), np.float32), *args)
    with pytest.raises(ValueError):
        reference(name, np.ones((2, padlen), np.float32), *args)
    assert getattr(vb.preprocessing, name)(np.ones((0, padlen + 5), np.float32), *args).shape == (0, padlen + 5)


@pytest.mark.parametrize("call, message", [
    (lambda x: vb.preprocessing._lp_filtfilt(x, 0.0, FS), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda x: vb.preprocessing._lp_filtfilt(x, FS / 2, FS), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda x: vb.preprocessing._bp_filtfilt(x, 45e6, 15e6, FS),
     "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda x: vb.preprocessing._bp_filtfilt(x[:, :0], 15e6, 45e6, FS), "preprocessing: empty signal rows"),
])
def test_designs_refuse_what_the_causal_filters_refuse(call, message):
    with pytest.raises(ValueError, match=f"^{message.replace('(', '[(]').replace(')', '[)]')}$"):
        call(np.ones((3, 64), np.float32))


def test_the_public_functions_and_strategies_are_the_natives():
    x = np.random.default_rng(2).standard_normal((10, 200)).astype(np.float32)
    native = vb.preprocessing._bp_filtfilt(x, 15e6, 45e6, FS)
    np.testing.assert_array_equal(preprocessing.bp_filtfilt(x, 15e6, 45e6, FS), native)
    np.testing.assert_array_equal(preprocessing.bp_filtfilt(x.astype(np.float64), 15e6, 45e6, FS), native)
    np.testing.assert_array_equal(preprocessing.lp_filtfilt(x, 40e6, FS), vb.preprocessing._lp_filtfilt(x, 40e6, FS))


@pytest.fixture(scope="module")
def part():
    """The demo's part: a 25 MHz pulse at 250 MHz, the interface echo 267 or 320 ns under the surface."""
    return synthetic.acquisition(16, 20, 300, tzero=1500, seed=0)


def envelope_peak_ns(envelope, near_ns, tzero=1500.0, spacing=4.0):
    """Per row, the envelope's largest value within 60 ns of `near_ns`, refined by a parabola."""
    k = np.rint((near_ns - tzero) / spacing).astype(int)
    out = np.empty(len(envelope))
    for r, centre in enumerate(k):
        lo = centre - 15
        seg = envelope[r, lo:centre + 16]
        i = int(np.argmax(seg))
        a, b, c = seg[i - 1], seg[i], seg[i + 1]
        out[r] = tzero + (lo + i + 0.5 * (a - c) / (a - 2 * b + c)) * spacing
    return out


def test_zero_phase_keeps_the_echo_where_the_causal_filter_moves_it(part):
    scan = part.to_scan()
    near = part.truth.interface_ns.ravel()
    unfiltered = envelope_peak_ns(preprocessing.envelope(scan.data.astype(np.float32)), near)
    causal = envelope_peak_ns(preprocessing.envelope(scan.preprocessed("bp", cutoff_low=15e6, cutoff_high=45e6)), near)
    zero = envelope_peak_ns(preprocessing.envelope(scan.preprocessed("bp_filtfilt", cutoff_low=15e6,
                                                                     cutoff_high=45e6)), near)
    assert 18 < np.median(causal - unfiltered) < 30  # the causal band-pass's group delay
    assert abs(np.median(zero - unfiltered)) < 2 and np.abs(zero - unfiltered).max() < 8  # under two samples


def test_fs_comes_from_the_header_in_hz(part):
    scan = part.to_scan()
    x = scan.data.astype(np.float32)
    np.testing.assert_array_equal(scan.preprocessed("bp_filtfilt", cutoff_low=15e6, cutoff_high=45e6),
                                  preprocessing.bp_filtfilt(x, 15e6, 45e6, 250e6))
    np.testing.assert_array_equal(scan.preprocessed("lp", cutoff=30e6, fs=500e6), preprocessing.lp(x, 30e6, 500e6))
    np.testing.assert_array_equal(scan.preprocessed("envelope"), preprocessing.envelope(x))
    ds = Dataset.from_scans([scan])
    assert ds.cube_samplerates == [250.0]
    ds.preprocess("bp_filtfilt", cutoff_low=15e6, cutoff_high=45e6)
    np.testing.assert_array_equal(ds.X, preprocessing.bp_filtfilt(x, 15e6, 45e6, 250e6))
    causal = Dataset.from_scans([scan]).preprocess("bp", cutoff_low=15e6, cutoff_high=45e6)
    np.testing.assert_array_equal(causal.X, preprocessing.bp(x, 15e6, 45e6, 250e6))  # the module's 'bp', fs filled in


def test_without_a_known_rate_fs_must_be_given(part, tmp_path):
    scan = part.to_scan()
    bare = Dataset(vb.VEKDataset([scan.native], 0.0, None))  # built by the module: no provenance
    with pytest.raises(ValueError, match="this dataset does not know the sampling rate of its scans .*; give fs in "
                                         "Hz"):
        bare.preprocess("bp", cutoff_low=15e6, cutoff_high=45e6)
    bare.preprocess("bp", cutoff_low=15e6, cutoff_high=45e6, fs=250e6)
    other = synthetic.acquisition(16, 20, 300, samplerate=500.0, tzero=1500, seed=1).to_scan()
    mixed = Dataset.from_scans([scan, other], allow_mixed=True)
    with pytest.raises(ValueError, match="the pooled scans were sampled at 250, 500 MHz; give fs in Hz"):
        mixed.preprocess("lp_filtfilt", cutoff=30e6)
