"""The synthetic acquisition generator: what it promises about its data and truth."""

import numpy as np
import pytest

from vekbase import _vekbase as vb
from vekbase import synthetic


def test_acquisition_matches_its_truth():
    acq = synthetic.acquisition(9, 13, 300, seed=4)
    t, h = acq.truth, acq.header
    assert acq.data.shape == (9 * 13, 300) and acq.data.dtype == np.int8
    scan = vb.VEKScan.from_data(acq.data, vb.VEKHeader(**h))
    assert scan.shape == (9, 13) and scan.samplerate == h["samplerate"]
    np.testing.assert_array_equal(acq.data, synthetic.acquisition(9, 13, 300, seed=4).data)

    # The echoes sit where the truth says: the largest sample near each surface
    # delay, clipped at full scale; the interface echo's sign follows the patch.
    dt = 1000.0 / h["samplerate"]
    surface = np.rint((t.surface_ns.ravel() - h["tzero"]) / dt).astype(int)
    interface = np.rint((t.interface_ns.ravel() - h["tzero"]) / dt).astype(int)
    rows = np.arange(len(acq.data))
    assert (acq.data[rows, surface] == 127).all()
    assert (acq.data == -128).sum() == 0  # only the main lobe clips
    np.testing.assert_array_equal(np.sign(acq.data[rows, interface]), np.where(t.delaminated.ravel(), -1, 1))
    np.testing.assert_allclose(t.thickness_um, (t.interface_ns - t.surface_ns) * t.velocity / 2e3)
    assert np.isnan(t.backwall_ns[t.delaminated]).all() and not np.isnan(t.backwall_ns[~t.delaminated]).any()
    assert 0 < t.delaminated.mean() < 0.5 and len(np.unique(t.thickness_um)) == 2


@pytest.mark.parametrize("kwargs", [dict(nlines=0), dict(scanlen=0), dict(samplerate=0.0), dict(noise=-1.0)])
def test_bad_arguments(kwargs):
    with pytest.raises(ValueError, match="synthetic.acquisition: "):
        synthetic.acquisition(**kwargs)
