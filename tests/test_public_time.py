"""Times on the sample clock: the public header and scan give the times of the
samples, tzero + k * 1000 / samplerate, as gates and windows count them; the
module's own end-inclusive axis is left as it is."""

import numpy as np
import pytest

from vekbase import Gate, Header, Scan
from vekbase import _vekbase as vb


def header(**fields):
    values = dict(nlines=2, cols=3, scanlen=300, samplerate=250.0, tzero=1500, resolution=25.0)
    values.update(fields)
    return Header(**values)


@pytest.mark.parametrize("scanlen, samplerate, tzero", [(300, 250.0, 1500), (1, 100.0, 0), (257, 333.3, -40),
                                                        (4096, 1000.0, 123456)])
def test_header_time_is_the_sample_clock(scanlen, samplerate, tzero):
    h = header(scanlen=scanlen, samplerate=samplerate, tzero=tzero)
    expected = tzero + np.arange(scanlen) * (1000.0 / samplerate)
    np.testing.assert_allclose(h.time(), expected, rtol=0, atol=1e-9)
    a, b = scanlen // 3, scanlen // 2 + 1
    np.testing.assert_allclose(h.time(a, b), expected[a:b], rtol=0, atol=1e-9)
    np.testing.assert_allclose(h.time(b, a), expected[b:], rtol=0, atol=1e-9)  # as the module reads end < start
    assert h.time(scanlen).size == 0


def test_the_issue_example_no_longer_drifts():
    """300 samples at 250 MHz from 1500 ns: the module's axis ends at 2700 ns,
    one sample past the last one (2696 ns), and drifts by up to a sample."""
    h = header()
    assert h.native.time()[1] == pytest.approx(1504.0134, abs=1e-4) and h.native.time()[-1] == 2700.0
    assert h.time()[1] == 1504.0 and h.time()[-1] == 2696.0


def test_scan_times_match_the_gates_clock():
    rng = np.random.default_rng(1)
    data = rng.integers(-20, 20, (6, 300)).astype(np.int8)
    data[4, 136:139] = (40, 120, 40)  # one clear, symmetric peak
    scan = Scan.from_array(data, header())
    np.testing.assert_array_equal(scan.timescale, scan.header.time())
    np.testing.assert_array_equal(scan.time(), scan.header.time())
    # The peak's time as the gate maps measure it is the time scan.time() gives its sample.
    tof = scan.gate_maps([Gate(1500.0, 2800.0)], ["tof"])["tof", 0].ravel()[4]
    assert tof == pytest.approx(scan.time(4)[137], abs=1e-3)
    # A time window cut at a sample's time starts with that sample.
    cut = scan.time_window(scan.time()[100], scan.time()[110])
    np.testing.assert_array_equal(cut.data, data[:, 100:110])
    assert cut.time()[0] == scan.time()[100]


def test_a_z_gated_signal_is_timed_from_its_start_index():
    data = np.zeros((6, 50), np.int8)
    starts = [0, 7, -1, 30, 2, 11]
    scan = Scan.from_array(data, header(scanlen=50), starts=starts)
    for i, s in enumerate(starts):
        np.testing.assert_allclose(scan.time(i), 1500 + (max(s, 0) + np.arange(50)) * 4.0, rtol=0, atol=1e-9)
    np.testing.assert_array_equal(scan.time(-3), scan.time(3))
    with pytest.raises(IndexError, match=r"time\(\): signal 6 outside the 6 signals of the scan; indices run from -6 "
                                         r"to 5"):
        scan.time(6)
    with pytest.raises(TypeError, match=r"time\(\) index takes an integer"):
        scan.time(1.0)


def test_the_modules_axis_stays_as_it_is():
    h = vb.VEKHeader(1, 1, 4, 100.0, 50, 1.0)
    np.testing.assert_allclose(h.time(), [50.0, 63.333333, 76.666667, 90.0], rtol=1e-7)
    scan = vb.VEKScan.from_data(np.zeros((1, 4), np.int8), h)
    np.testing.assert_allclose(scan.timescale, [50.0, 63.333333, 76.666667, 90.0], rtol=1e-7)
    np.testing.assert_array_equal(Header.wrap(h).time(), [50.0, 60.0, 70.0, 80.0])


def test_a_header_without_a_sampling_rate_has_no_times():
    h = Header.wrap(vb.VEKHeader(1, 1, 4, 0.0, 0, 1.0))  # as a file may hold it
    for call in (h.time, lambda: h.samplespacing):
        with pytest.raises(ValueError, match="the header's samplerate is 0.0 MHz: samples have no"):
            call()
