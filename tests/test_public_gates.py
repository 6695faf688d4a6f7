"""Gates as users meet them: vekbase.Gate, Scan.gate_maps with gates named or
numbered, the maps by key, Scan.interface_times and Scan.gate_windows, against
the module's own call, a NumPy reading of the interface rule and the ground
truth of a synthetic part."""

import re

import numpy as np
import pytest

import vekbase
from vekbase import Gate, GateMaps, Header, Scan, open_scan, synthetic

PER_GATE = ("amplitude", "peak", "polarity", "tof", "crossing")


def scan_of(acq, starts=None):
    fields = {("cols" if k == "scanspline" else k): v for k, v in acq.header.items()}
    return Scan.from_array(acq.data, Header(**fields), starts=starts)


@pytest.fixture(scope="module")
def part():
    acq = synthetic.acquisition(20, 33, 300, seed=5)
    return acq, scan_of(acq)


SURFACE = Gate(-20, 80, "interface", name="surface")
BOND = Gate(150, 400, "surface", name="bond")


def test_named_gates_give_the_modules_maps(part):
    acq, scan = part
    maps = scan.gate_maps([SURFACE, BOND], ["tof", ("polarity", "bond"), ("thickness", "surface", "bond")],
                          follow=0.5, velocity=acq.truth.velocity)
    keys = [("tof", "surface"), ("tof", "bond"), ("polarity", "bond"), ("thickness", "surface", "bond")]
    assert list(maps) == keys and len(maps) == 4
    native = scan.native._gate_maps([(-20, 80, "interface"), (150, 400, 0)],
                                    [("tof", 0), ("tof", 1), ("polarity", 1), ("thickness", 0, 1)],
                                    0.5, 0.5, acq.truth.velocity)
    for key, expected in zip(keys, native):
        assert maps[key].dtype == expected.dtype and maps[key].shape == (20, 33)
        np.testing.assert_array_equal(maps[key], expected)
    # Either name or index reaches a map; the inverted patch is found exactly.
    assert maps["polarity", 1] is maps["polarity", "bond"]
    np.testing.assert_array_equal(maps["polarity", "bond"], np.where(acq.truth.delaminated, -1, 1))
    assert np.max(np.abs(maps["thickness", 0, 1] / acq.truth.thickness_um - 1)) < 0.01
    assert "4 maps of 20 x 33" in repr(maps) and "thickness[surface, bond] (\u00b5m)" in repr(maps)
    with pytest.raises(KeyError, match=re.escape("no map ('amplitude', 'bond'); these were computed: ('tof', ")):
        maps["amplitude", "bond"]


def test_default_maps_tuples_and_duplicates(part):
    _, scan = part
    maps = scan.gate_maps([(1000, 1600), (-20, 80, "interface")])
    assert isinstance(maps, GateMaps) and maps.gates == (Gate(1000, 1600), Gate(-20, 80, "interface"))
    assert list(maps) == [(q, g) for q in PER_GATE for g in (0, 1)]
    assert maps["polarity", 0].dtype == np.int8 and maps["tof", 1].dtype == np.float32
    again = scan.gate_maps([(1000, 1600)], ["tof", ("tof", 0), "tof"])
    assert list(again) == [("tof", 0)]
    np.testing.assert_array_equal(again["tof", 0], maps["tof", 0])


@pytest.mark.parametrize("make, error, message", [
    (lambda: Gate(200, 100), ValueError, "gate [200, 100] ns is empty or reversed; a gate needs start < end"),
    (lambda: Gate(0, float("nan")), ValueError, "start and end must be finite times in ns"),
    (lambda: Gate("a", 2), TypeError, "a gate's start and end are times in ns"),
    (lambda: Gate(0, 10, True), TypeError, "a gate's reference is 'tzero', 'interface' or an earlier gate's"),
    (lambda: Gate(0, 10, -1), ValueError, "gate reference -1: an earlier gate's index counts from 0"),
    (lambda: Gate(0, 10, name="interface"), ValueError, "a gate's name is a non-empty text other than"),
    (lambda: Gate.of([0, 10]), TypeError, "a gate is a vekbase.Gate or a tuple"),
])
def test_gate_checks_its_bounds_and_reference(make, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make()


@pytest.mark.parametrize("gates, maps, error, message", [
    ([], None, ValueError, "no gates given; a gate is vekbase.Gate(start_ns, end_ns, reference)"),
    ([SURFACE, SURFACE], None, ValueError, "gate names must differ: ['surface', 'surface']"),
    ([BOND, SURFACE], None, ValueError,
     "gate bond: its reference names gate 'surface', which is not an earlier gate (no gate has a name)"),
    ([SURFACE, Gate(0, 10, 1)], None, IndexError,
     "gate 1: its reference names gate 1, which does not exist (gates 0 to 0)"),
    ([SURFACE], ["depth"], ValueError, "unknown quantity 'depth'; choose from 'amplitude', 'peak', 'polarity'"),
    ([SURFACE], ["thickness"], ValueError, "a 'thickness' map takes 2 gates: ('thickness', first, second)"),
    ([SURFACE], [("tof", "bond")], ValueError,
     "the 'tof' map names gate 'bond', which is not a gate (named gates: 'surface')"),
    ([SURFACE], [("tof", 3)], IndexError, "the 'tof' map names gate 3, which does not exist (gates 0 to 0)"),
    ([SURFACE], [("tof", 0, 0)], ValueError, "a 'tof' map takes 1 gate: ('tof', gate)"),
    ([SURFACE, BOND], [("thickness", 0, 1)], ValueError, "gate_maps: a thickness map needs a velocity in m/s"),
    ([Gate(1000, 1001)], None, ValueError, "gate 0 [1000.000000, 1001.000000] ns holds no sample at 250.000000 MHz"),
])
def test_bad_gates_and_maps_say_what_is_allowed(part, gates, maps, error, message):
    _, scan = part
    with pytest.raises(error, match=re.escape(message)):
        scan.gate_maps(gates, maps)


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.gate_maps([SURFACE], velocity="fast"), TypeError,
     "velocity is a number (a speed of sound in m/s), not 'fast'"),
    (lambda s: s.gate_maps([SURFACE], follow=True), TypeError, "follow is a number (a fraction of full scale)"),
    (lambda s: s.gate_maps([SURFACE], threshold=None), TypeError, "threshold is a number"),
    (lambda s: s.gate_maps([SURFACE], follow=1.5), ValueError, "follow must be between 0.0 and 1.0"),
    (lambda s: s.gate_maps([SURFACE], ["band_energy"], band=20.0), TypeError,
     "a band is (low, high) in MHz, not 20.0"),
    (lambda s: s.gate_maps([SURFACE], ["band_energy"], band=("10", 20)), TypeError, "a band is (low, high) in MHz"),
    (lambda s: s.gate_maps([SURFACE], ["band_energy"]), ValueError,
     "gate_maps: a 'band_energy' map needs a band (low, high) in MHz"),
    (lambda s: s.gate_maps([SURFACE], ["peak_frequency"], nfft=256.0), TypeError,
     "nfft is a whole number (a number of points), not 256.0"),
    (lambda s: s.gate_maps([SURFACE], ["peak_frequency"], nfft=8), ValueError,
     "gate_maps: a transform of 8 points is shorter than gate 0's window of 25 samples"),
    (lambda s: s.interface_times(1.5), ValueError, "follow must be between 0.0 and 1.0"),
    (lambda s: s.gate_windows([SURFACE], follow=-0.1), ValueError, "follow must be between 0.0 and 1.0"),
    (lambda s: s.gate_windows([(0, 10, "nope")]), ValueError,
     "gate 0: its reference names gate 'nope', which is not an earlier gate"),
])
def test_bad_levels_name_the_argument_given(part, call, error, message):
    _, scan = part
    with pytest.raises(error, match=re.escape(message)):
        call(scan)


def numpy_interface_times(data, level, time_axes):
    """First sample whose magnitude reaches ceil(level), interpolated linearly
    from the sample before, as a time on each signal's sample clock."""
    m = np.abs(data.astype(np.int16))
    need = np.ceil(level)
    hit = m >= need
    out = np.full(len(data), np.nan)
    for i in np.nonzero(hit.any(axis=1))[0]:
        j = int(np.argmax(hit[i]))
        pos = j if j == 0 else j - 1 + (level - m[i, j - 1]) / (m[i, j] - m[i, j - 1])
        out[i] = np.interp(pos, np.arange(data.shape[1]), time_axes[i])
    return out


@pytest.mark.parametrize("follow", [0.0, 0.2, 0.5, 1.0])
def test_interface_times_follow_the_z_gating_rule(follow):
    acq = synthetic.acquisition(3, 7, 257, seed=2)
    data = acq.data.copy()
    data[4] = 0  # never crosses
    data[5, 0] = -128  # crosses at its first sample at every level
    starts = np.random.default_rng(0).integers(-1, 30, len(data)).astype(np.int32)
    acq = synthetic.Acquisition(data, acq.header, acq.truth)
    scan = scan_of(acq, starts)
    times = scan.interface_times(follow)
    assert times.dtype == np.float32 and times.shape == (3, 7)
    # The sample clock: tzero + (start + k) * samplespacing.
    axes = [scan.tzero + (max(s, 0) + np.arange(257)) * scan.samplespacing for s in starts]
    expected = numpy_interface_times(data, follow * 127, axes)
    np.testing.assert_allclose(times.ravel(), expected, rtol=1e-6)
    assert np.isnan(times.ravel()[4]) == (follow > 0)
    # Z-gating cuts at the sample the crossing lies on (start indices accumulate).
    hit = np.abs(data.astype(np.int16)) >= np.ceil(follow * 127)
    gated = scan.zgate(follow, 100)
    assert gated.starts is not None
    for i in np.nonzero(hit.any(axis=1) & (starts >= 0))[0]:
        assert gated.starts[i] == starts[i] + min(int(hit[i].argmax()), 257 - 100)


def test_gate_windows_lie_on_the_echoes(part):
    acq, scan = part
    dt = scan.samplespacing
    gates = [SURFACE, BOND, Gate(1100, 1500)]
    (s0, e0), (s1, e1), (s2, e2) = scan.gate_windows(gates, follow=0.5)
    np.testing.assert_allclose(s0, scan.interface_times(0.5) - 20, rtol=1e-6)
    np.testing.assert_allclose(e0 - s0, 100, rtol=1e-5)
    # The second window starts 150 ns after the surface echo's peak.
    assert np.sqrt(np.mean((s1 - 150 - acq.truth.surface_ns) ** 2)) / dt < 0.1
    np.testing.assert_allclose(e1 - s1, 250, rtol=1e-5)
    assert (s2 == 1100).all() and (e2 == 1500).all()


def test_a_lazy_scan_computes_the_same_maps(part, tmp_path):
    _, scan = part
    scan.save(tmp_path / "p.h5vek")
    lazy = open_scan(tmp_path / "p.h5vek")
    with pytest.raises(ValueError):
        lazy.gate_maps([SURFACE], ["depth"])
    assert not lazy.loaded
    maps, expected = lazy.gate_maps([SURFACE, BOND]), scan.gate_maps([SURFACE, BOND])
    for key in expected:
        np.testing.assert_array_equal(maps[key], expected[key])


def test_public_names():
    assert vekbase.Gate is vekbase.gates.Gate and "Gate" in vekbase.__all__ and "GateMaps" in vekbase.__all__
    assert Gate(0, 10, "interface").describe() == "0 to 10 ns from the interface crossing"
    assert Gate(0, 10, "surface").describe() == "0 to 10 ns from the peak of gate 'surface'"


def test_spectral_maps_by_name_with_their_band_and_length(part):
    acq, scan = part
    maps = scan.gate_maps([SURFACE, BOND], ["peak_frequency", ("band_energy", "bond")], follow=0.5,
                          band=(15, 35), nfft=512)
    assert list(maps) == [("peak_frequency", "surface"), ("peak_frequency", "bond"), ("band_energy", "bond")]
    native = scan.native._gate_maps([(-20, 80, "interface"), (150, 400, 0)],
                                    [("peak_frequency", 0), ("peak_frequency", 1), ("band_energy", 1)],
                                    0.5, 0.5, None, (15.0, 35.0), 512)
    for key, expected in zip(maps, native):
        np.testing.assert_array_equal(maps[key], expected)
    assert "peak_frequency[bond] (MHz)" in repr(maps) and "band_energy[bond] (counts\u00b2)" in repr(maps)
    # The echo of a 25 MHz transducer, inverted or not.
    assert abs(np.median(maps["peak_frequency", "bond"]) - acq.truth.frequency) < 3.0
    # Unnamed, the maps are the echo's own quantities, not its spectrum's.
    assert {k[0] for k in scan.gate_maps([SURFACE])} == set(PER_GATE)
