"""Gate maps (VEKScan._gate_maps): against a vectorised NumPy implementation, against
the ground truth of synthetic parts, on hand-made edge cases and bad arguments."""

import re

import numpy as np
import pytest

import gate_reference
from vekbase import _vekbase as vb
from vekbase import synthetic

QUANTITIES = ("amplitude", "peak", "polarity", "tof", "crossing")


def scan_of(data, header, starts=None):
    return vb.VEKScan.from_data(data, vb.VEKHeader(**header), starts=starts)


def every_map(n_gates, pairs=()):
    return [(q, g) for g in range(n_gates) for q in QUANTITIES] + [("thickness", a, b) for a, b in pairs]


def assert_maps_equal(ours, theirs, maps):
    assert len(ours) == len(theirs) == len(maps)
    for m, a, b in zip(maps, ours, theirs):
        assert a.dtype == (np.int8 if m[0] == "polarity" else np.float32), m
        np.testing.assert_array_equal(a, b, err_msg=str(m))


def reference_maps(data, header, gates, maps, starts=None, **settings):
    return gate_reference.gate_maps(data, header["samplerate"], header["tzero"], starts, gates, maps,
                                    shape=(header["nlines"], header["scanspline"]), **settings)


# Gate sets in ns; the synthetic parts start at tzero = 1000 and their echoes lie
# 200 to 1,000 ns later (4 ns per sample at 250 MHz).
GATE_SETS = {
    "follow, chained, absolute": ([(-20, 80, "interface"), (150, 400, 0), (1100, 1500, "tzero"), (-100, 5000, 1)],
                                  [(0, 1), (1, 3), (2, 0)]),
    "clipped and outside": ([(2900, 9000, "tzero"), (-5000, 1010, "tzero"), (100000, 200000, "tzero"),
                             (-40, 100000, "interface"), (-3000, -1000, 3)], [(0, 3), (3, 4)]),
}
SETTINGS = [dict(follow=0.2, threshold=0.5), dict(follow=0.0, threshold=0.0), dict(follow=1.0, threshold=1.0)]


@pytest.mark.parametrize("settings", SETTINGS, ids=["usual", "zero levels", "full-scale levels"])
@pytest.mark.parametrize("gate_set", GATE_SETS, ids=list(GATE_SETS))
@pytest.mark.parametrize("nlines, cols, scanlen", [(1, 7, 100), (2, 4, 257), (3, 3, 511), (1, 9, 64), (17, 1, 300)])
def test_maps_equal_numpy(nlines, cols, scanlen, gate_set, settings):
    acq = synthetic.acquisition(nlines, cols, scanlen, seed=nlines * cols + scanlen)
    data = acq.data.copy()
    # Some signals of every int8 value at random: -128, ties of equal magnitude
    # and runs of equal samples everywhere.
    data[::3] = np.random.default_rng(scanlen).integers(-128, 128, data[::3].shape)
    gates, pairs = GATE_SETS[gate_set]
    maps = every_map(len(gates), pairs)
    ours = scan_of(data, acq.header)._gate_maps(gates, maps, velocity=2500.0, **settings)
    assert_maps_equal(ours, reference_maps(data, acq.header, gates, maps, velocity=2500.0, **settings), maps)


@pytest.fixture(scope="module")
def part():
    acq = synthetic.acquisition(24, 40, 512)
    return acq, scan_of(acq.data, acq.header)


# The surface echo on the time axis, the interface echo from the surface peak.
SURFACE_AND_INTERFACE = [(1000, 4000, "tzero"), (150, 400, 0)]


def test_polarity_map_recovers_the_delamination(part):
    acq, scan = part
    surface, interface = scan._gate_maps([(-20, 80, "interface"), (150, 400, 0)], [("polarity", 0), ("polarity", 1)])
    assert (surface == 1).all()
    np.testing.assert_array_equal(interface, np.where(acq.truth.delaminated, -1, 1))


def test_time_of_flight_and_thickness_match_the_geometry(part):
    acq, scan = part
    truth, dt = acq.truth, 1000.0 / acq.header["samplerate"]
    surface, interface, thickness = scan._gate_maps(
        SURFACE_AND_INTERFACE, [("tof", 0), ("tof", 1), ("thickness", 0, 1)], velocity=truth.velocity)
    # The surface echo is clipped at full scale: its peak comes from its flanks.
    assert np.sqrt(np.mean((surface - truth.surface_ns) ** 2)) / dt < 0.1
    assert np.sqrt(np.mean((surface + interface - truth.interface_ns) ** 2)) / dt < 0.1
    assert np.max(np.abs(thickness - truth.thickness_um) / truth.thickness_um) < 0.01
    # The thickness step is seen where it is.
    step = truth.thickness_um[0] != truth.thickness_um[0, 0]
    assert thickness[:, step].mean() - thickness[:, ~step].mean() > 70.0


def test_absolute_gates_keep_their_time_after_z_gating(part):
    """Z-gating cuts every signal at its own crossing and records where in start
    indices; gates on the time axis see the same echoes at the same times."""
    acq, scan = part
    gated = scan._zgate_copy(0.2, 300)
    assert gated.starts is not None and len(set(gated.starts)) > 1
    # (Not the crossing: where a gated signal opens above the level, the samples
    # before it that placed the crossing between two samples are gone.)
    maps = [(q, 0) for q in QUANTITIES if q != "crossing"]
    before = scan._gate_maps(SURFACE_AND_INTERFACE[:1], maps)
    after = gated._gate_maps(SURFACE_AND_INTERFACE[:1], maps)
    for m, a, b in zip(maps, before, after):
        np.testing.assert_allclose(a, b, rtol=1e-6, err_msg=str(m))


def test_start_indices_place_signals_on_the_time_axis():
    acq = synthetic.acquisition(3, 5, 400, seed=3)
    rng = np.random.default_rng(1)
    starts = rng.integers(-1, 40, len(acq.data)).astype(np.int32)
    starts[:3] = [-1, 0, 39]
    first = np.maximum(starts, 0)
    shifted = np.stack([row[f:f + 360] for row, f in zip(acq.data, first)])
    header = dict(acq.header, scanlen=360)
    # Inside the samples every shifted signal still holds.
    gates = [(1000 + 40 * 4, 1000 + 360 * 4, "tzero"), (-8, 40, 0)]
    maps = every_map(2, [(0, 1)])
    ours = scan_of(shifted, header, starts)._gate_maps(gates, maps, velocity=3000.0)
    assert_maps_equal(ours, reference_maps(shifted, header, gates, maps, starts=starts, velocity=3000.0), maps)
    unshifted = scan_of(acq.data, acq.header)._gate_maps(gates, maps, velocity=3000.0)
    for m, a, b in zip(maps, ours, unshifted):
        np.testing.assert_allclose(a, b, rtol=1e-6, err_msg=str(m))


def test_gates_on_the_interface_ignore_start_indices(part):
    acq, scan = part
    gates, maps = [(-20, 80, "interface")], every_map(1)
    with_starts = scan_of(acq.data, acq.header, starts=np.arange(len(acq.data)) % 50)._gate_maps(gates, maps)
    assert_maps_equal(with_starts, scan._gate_maps(gates, maps), maps)
    # A start list of the wrong length is refused only where it is used.
    odd = scan_of(acq.data, acq.header, starts=[1, 2, 3])
    odd._gate_maps(gates, maps)
    with pytest.raises(ValueError, match=re.escape("The start index list has 3 entries for 960 signals.")):
        odd._gate_maps([(1000, 2000, "tzero")], maps)


def test_undefined_cells():
    # Signals: silent; one echo; the last one too weak to reach the follow level.
    x = np.zeros((3, 60), np.int8)
    x[1, 20:23] = [40, 90, 50]
    x[2, 20:23] = [-5, 20, 5]
    header = dict(scanspline=3, nlines=1, scanlen=60, samplerate=100.0, tzero=0, resolution=1.0)
    gates = [(0, 600, "tzero"), (-30, 30, "interface"), (0, 100, 1), (5000, 6000, "tzero")]
    maps = every_map(4)
    got = dict(zip(maps, scan_of(x, header)._gate_maps(gates, maps)))
    nan = np.nan
    np.testing.assert_array_equal(got["amplitude", 0], [[0, 90, 20]])
    np.testing.assert_array_equal(got["polarity", 0], [[0, 1, 1]])
    np.testing.assert_array_equal(got["tof", 0][0, [0]], [nan])  # a silent gate has no peak
    np.testing.assert_allclose(got["crossing", 0], [[nan, 10.0 * (20 + (63.5 - 40) / (90 - 40)), nan]])
    for q in QUANTITIES:  # no interface crossing, a gate on it, a gate past the signal
        for g in (1, 2, 3):
            cells = got[q, g][0, [0, 2]] if g < 3 else got[q, g][0]
            assert (cells == 0).all() if q == "polarity" else np.isnan(cells).all(), (q, g)


def test_edges_of_the_signal():
    """Runs and gates at both ends of the last signal of the matrix: no sample
    outside it is read (the sanitizer build checks) and the values are exact."""
    x = np.array([[127, 127, 90, 10, 0, 0, 0, 0, -20, -60, 127, 127, 127]], np.int8)
    header = dict(scanspline=1, nlines=1, scanlen=13, samplerate=100.0, tzero=0, resolution=1.0)
    gates = [(0, 30, "tzero"), (100, 1000, "tzero"), (1000, 2000, "tzero"), (50, 1000, "tzero"),
             (-100, 25, "interface"), (-1000, 1000, 1)]
    maps = [("tof", 0), ("tof", 1), ("amplitude", 2), ("polarity", 2), ("crossing", 3), ("amplitude", 4),
            ("tof", 4), ("tof", 5)]
    got = [m.item() for m in scan_of(x, header)._gate_maps(gates, maps)]
    # Run 0-1: no samples left of it, so its left flank is taken half a sample out.
    left, right = -0.5, 2 - (127 - 90) / (90 - 10)
    tof0 = 10.0 * (left + right) / 2
    assert got[0] == pytest.approx(tof0, abs=1e-5)
    assert got[1] == pytest.approx(110.0)  # run 10-12 reaching the end, falling left flank
    assert np.isnan(got[2]) and got[3] == 0
    assert got[4] == pytest.approx(10.0 * (9 + (63.5 - 60) / (127 - 60)), abs=1e-4)
    assert got[5] == 127 and got[6] == pytest.approx(tof0, abs=1e-5)  # interface crossing at sample 0
    assert got[7] == pytest.approx(tof0 - 110.0, abs=1e-4)  # the first of two equal peaks, from gate 1's


def test_deferred_scan_is_mapped_from_its_file_without_loading(tmp_path, part):
    acq, scan = part
    path = str(tmp_path / "part.h5vek")
    scan.to_h5vek(path)
    lazy = vb.VEKScan(path, mmap=True)
    with pytest.raises(ValueError):
        lazy._gate_maps([(0, 10, "tzero")], [("depth", 0)])
    assert not lazy.loaded
    maps = every_map(2, [(0, 1)])
    assert_maps_equal(lazy._gate_maps(SURFACE_AND_INTERFACE, maps, velocity=3000.0),
                      scan._gate_maps(SURFACE_AND_INTERFACE, maps, velocity=3000.0), maps)
    assert not lazy.loaded  # chunk by chunk from the file
    assert scan._gate_maps(SURFACE_AND_INTERFACE, []) == []


GOOD = [(0, 4000, "tzero"), (0, 100, 0)]
BAD = [
    (dict(gates=[]), ValueError, "gate_maps: no gates given; a gate is (start_ns, end_ns, reference)"),
    (dict(gates=[(200, 100, "tzero")]), ValueError,
     "gate_maps: gate 0 [200.000000, 100.000000] ns is empty or reversed; a gate needs start_ns < end_ns"),
    (dict(gates=[GOOD[0], (5, 5, 0)]), ValueError, "gate_maps: gate 1 [5.000000, 5.000000] ns is empty or reversed"),
    (dict(gates=[(100, 101, "tzero")]), ValueError,
     "gate_maps: gate 0 [100.000000, 101.000000] ns holds no sample at 250.000000 MHz (4.000000 ns per sample)"),
    (dict(gates=[(0, np.inf, "tzero")]), ValueError, "gate_maps: gate 0 bounds must be finite numbers of ns"),
    (dict(gates=[(0, 10, "surface")]), ValueError,
     "gate_maps: gate 0 has the reference 'surface'; a reference is 'tzero', 'interface' or the index of an earlier gate"),
    (dict(gates=[(0, 10, 0)]), ValueError,
     "gate_maps: gate 0 is placed on gate 0; a gate can be placed only on an earlier gate"),
    (dict(gates=[GOOD[0], (0, 10, 5)]), IndexError,
     "gate_maps: gate 1 is placed on gate 5, which does not exist (gates 0 to 1)"),
    (dict(gates=[GOOD[0], (0, 10, -1)]), IndexError, "gate_maps: gate 1 is placed on gate -1, which does not exist"),
    (dict(maps=[("depth", 0)]), ValueError,
     "gate_maps: unknown quantity 'depth'; choose from 'amplitude', 'peak', 'polarity', 'tof', 'crossing', 'thickness', "
     "'peak_frequency', 'centroid_frequency', 'band_energy'"),
    (dict(maps=[("tof", 2)]), IndexError, "gate_maps: the 'tof' map names gate 2, which does not exist (gates 0 to 1)"),
    (dict(maps=[("tof", 0, 1)]), ValueError, "gate_maps: the 'tof' map takes one gate; only 'thickness' takes two"),
    (dict(maps=[("thickness", 0)], velocity=3000.0), ValueError,
     "gate_maps: a thickness map needs two gates, as ('thickness', first, second)"),
    (dict(maps=[("thickness", 0, 1)]), ValueError, "gate_maps: a thickness map needs a velocity in m/s"),
    (dict(velocity=0.0), ValueError, "gate_maps: velocity must be a positive speed of sound in m/s, got 0.000000"),
    (dict(velocity=-3.0), ValueError, "gate_maps: velocity must be a positive speed of sound in m/s, got -3.000000"),
    (dict(velocity=np.nan), ValueError, "gate_maps: velocity must be a positive speed of sound in m/s, got nan"),
    (dict(follow=1.5), ValueError, "gate_maps: follow must be between 0.0 and 1.0 (a fraction of full scale, 127)"),
    (dict(follow=np.nan), ValueError, "gate_maps: follow must be between 0.0 and 1.0"),
    (dict(threshold=-0.1), ValueError, "gate_maps: threshold must be between 0.0 and 1.0"),
    (dict(maps=[("band_energy", 1)]), ValueError, "gate_maps: a 'band_energy' map needs a band (low, high) in MHz"),
    (dict(band=(30.0, 10.0)), ValueError,
     "gate_maps: a band runs from low to high MHz with 0 <= low < high, got (30.000000, 10.000000)"),
    (dict(band=(-1.0, 10.0)), ValueError, "gate_maps: a band runs from low to high MHz with 0 <= low < high"),
    (dict(band=(0.0, np.inf)), ValueError, "gate_maps: a band runs from low to high MHz with 0 <= low < high"),
    (dict(maps=[("peak_frequency", 1)], spectrum_length=24), ValueError,
     "gate_maps: a transform of 24 points is shorter than gate 1's window of 25 samples"),
    (dict(maps=[("peak_frequency", 1)], spectrum_length=0), ValueError,
     "gate_maps: a spectrum's transform takes 1 to 16777216 points, not 0"),
    (dict(maps=[("centroid_frequency", 0)], spectrum_length=1 << 25), ValueError,
     "gate_maps: a spectrum's transform takes 1 to 16777216 points, not 33554432"),
]


@pytest.mark.parametrize("kwargs, error, message", BAD, ids=[m[:60] for _, _, m in BAD])
def test_bad_arguments(part, kwargs, error, message):
    _, scan = part
    args = dict(gates=GOOD, maps=[("tof", 1)]) | kwargs
    with pytest.raises(error, match=re.escape(message)):
        scan._gate_maps(**args)


def test_bad_header_and_argument_types(part):
    acq, scan = part
    broken = scan.copy()
    broken.header.samplerate = 0.0
    with pytest.raises(ValueError, match=re.escape(
            "gate_maps: the header's samplerate must be a positive number of MHz, got 0.000000")):
        broken._gate_maps(GOOD, [("tof", 0)])
    for gates, maps in [([(0, 10, 1.0)], [("tof", 0)]), ([(0, 10)], [("tof", 0)]), (GOOD, [("tof",)]),
                        (GOOD, ["tof"])]:
        with pytest.raises(TypeError):
            scan._gate_maps(gates, maps)


# --- spectral maps -----------------------------------------------------------------------

SPECTRAL = ("peak_frequency", "centroid_frequency", "band_energy")


def assert_spectra_close(ours, theirs, maps, data):
    """Within the float32 transform's rounding: frequencies to a thousandth of a
    MHz, band energies to a millionth of the largest window's energy (peak
    frequencies where the spectrum has a clear peak)."""
    scale = float((data.astype(np.float64) ** 2).sum(axis=1).max()) or 1.0
    for m, a, b in zip(maps, ours, theirs):
        assert a.dtype == np.float32, m
        a, b = np.where(np.isinf(b), 0.0, a), np.where(np.isinf(b), 0.0, b)
        np.testing.assert_array_equal(np.isnan(a), np.isnan(b), err_msg=str(m))
        atol = 1e-6 * scale if m[0] == "band_energy" else 1e-3
        np.testing.assert_allclose(a, b, rtol=0, atol=atol, equal_nan=True, err_msg=str(m))


@pytest.mark.parametrize("nfft", [None, 300, 1031], ids=["default", "even", "odd prime"])
@pytest.mark.parametrize("gate_set", GATE_SETS, ids=list(GATE_SETS))
@pytest.mark.parametrize("nlines, cols, scanlen", [(1, 7, 100), (3, 3, 257), (17, 9, 300)])
def test_spectral_maps_equal_numpys_fft_of_the_gated_windows(nlines, cols, scanlen, gate_set, nfft):
    acq = synthetic.acquisition(nlines, cols, scanlen, seed=nlines + scanlen)
    data = acq.data.copy()
    data[::3] = np.random.default_rng(scanlen).integers(-128, 128, data[::3].shape)
    data[1::5] = 0  # silent windows: no peak or centroid, no energy
    gates, _ = GATE_SETS[gate_set]
    if nfft is not None:  # a transform no shorter than any window
        gates = [(t0, t1, ref) for t0, t1, ref in gates if min(scanlen, round((t1 - t0) / 4)) <= nfft]
    maps = [(q, g) for g in range(len(gates)) for q in SPECTRAL] + [("tof", 0)]
    band = (12.0, 31.5)
    ours = scan_of(data, acq.header)._gate_maps(gates, maps, band=band, spectrum_length=nfft)
    theirs = reference_maps(data, acq.header, gates, maps, band=band, spectrum_length=nfft)
    assert_spectra_close(ours[:-1], theirs[:-1], maps[:-1], data)
    # The other maps of the same pass are those computed without the spectra.
    np.testing.assert_array_equal(ours[-1], scan_of(data, acq.header)._gate_maps(gates, [("tof", 0)])[0])


def test_spectral_maps_of_a_deferred_scan_with_start_indices(tmp_path):
    """Chunk by chunk from a file, windows on the time axis shifted by start
    indices: the same numbers as NumPy's FFT of the same windows."""
    acq = synthetic.acquisition(40, 30, 300, seed=9)
    starts = np.random.default_rng(2).integers(-1, 30, len(acq.data)).astype(np.int32)
    path = str(tmp_path / "part.h5vek")
    scan = scan_of(acq.data, acq.header, starts)
    scan.to_h5vek(path)
    lazy = vb.VEKScan(path, mmap=True)
    gates = [(1150, 1900, "tzero"), (-20, 80, "interface"), (150, 400, 1)]
    maps = [(q, g) for g in range(3) for q in SPECTRAL]
    band = (20.0, 30.0)
    ours = lazy._gate_maps(gates, maps, band=band)
    assert not lazy.loaded
    theirs = reference_maps(acq.data, acq.header, gates, maps, starts=starts, band=band)
    assert_spectra_close(ours, theirs, maps, acq.data)
    for a, b in zip(ours, scan._gate_maps(gates, maps, band=band)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("frequency", [10.0, 25.0, 47.5])
def test_spectra_of_a_lone_echo_peak_at_its_frequency(frequency):
    """A band-limited pulse (a Gaussian-modulated cosine) alone in its gate: its
    spectrum is a Gaussian centred on the carrier, so peak and centroid are the
    carrier's frequency (to the rounding of the samples to int8, which moves
    the spectrum's peak by up to 0.3 MHz at 5 samples per period), and the
    whole band holds the window's energy."""
    samplerate, n = 250.0, 16
    t = (np.arange(200) - 100.0 - np.linspace(0.0, 0.9, n)[:, None]) * 1000.0 / samplerate  # ns from each peak
    x = np.rint(100.0 * synthetic.pulse(t, frequency)).astype(np.int8)
    header = dict(scanspline=n, nlines=1, scanlen=200, samplerate=samplerate, tzero=0, resolution=10.0)
    peak, centroid, energy = scan_of(x, header)._gate_maps(
        [(0, 800, "tzero")], [(q, 0) for q in SPECTRAL], band=(0.0, samplerate / 2))
    np.testing.assert_allclose(peak, frequency, atol=0.3)
    np.testing.assert_allclose(centroid, frequency, atol=0.3)
    np.testing.assert_allclose(energy.ravel(), (x.astype(np.float64) ** 2).sum(axis=1), rtol=1e-5)
