"""Pooling that says what it mixes (z-gated with raw scans, identical signals in
different scans) and dataset files that keep where each scan came from."""

import re
import warnings

import h5py
import numpy as np
import pytest

import vekbase
from vekbase import Dataset, Header, Labels, PoolingError, PoolingWarning, Scan
from vekbase import _vekbase as vb
from synthetic import echoes


def scan(seed=0, nlines=4, cols=5, scanlen=64, starts=None, samplerate=250.0, tzero=1000):
    header = Header(nlines=nlines, cols=cols, scanlen=scanlen, samplerate=samplerate, tzero=tzero, resolution=20.0)
    labels = Labels(np.arange(nlines * cols) % 2, ["healthy", "void"])
    return Scan.from_array(echoes(np.random.default_rng(seed), nlines * cols, scanlen), header, labels, starts)


@pytest.fixture
def files(tmp_path):
    paths = {}
    for name, s in {"raw": scan(0), "other": scan(1), "gated": scan(2, starts=np.arange(20) % 7)}.items():
        paths[name] = tmp_path / f"{name}.h5vek"
        s.save(paths[name])
    return paths


def pool_both(items, tmp_path, **kwargs):
    """Pooled in memory and by the streaming conversion."""
    yield lambda: Dataset.from_scans(items, **kwargs)
    yield lambda: Dataset.from_files(items, tmp_path / "out.h5vekd", **kwargs)


def test_z_gated_scans_pooled_with_raw_ones_are_named(files, tmp_path):
    items = [files["raw"], files["gated"]]
    for pool in pool_both(items, tmp_path):
        with pytest.warns(PoolingWarning, match=re.escape(f"pooling 1 z-gated and 1 raw scans") + ".*"
                          + re.escape(f"Z-gated: {files['gated']}; raw: {files['raw']}.")):
            assert len(pool()) == 40
    for pool in pool_both(items, tmp_path, strict=True):
        with pytest.raises(PoolingError, match="pooling 1 z-gated and 1 raw scans"):
            pool()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Dataset.from_scans([files["raw"], files["other"]])  # two raw scans: nothing to say


def test_scans_of_constant_signals_pool_without_a_match_to_confirm(tmp_path):
    # Constant signals (blank scans) are left out of the comparison: with
    # nothing else, there is nothing to compare.
    header = Header(nlines=2, cols=3, scanlen=16, samplerate=250.0, tzero=1000, resolution=20.0)
    paths = []
    for value in (0, 5):
        paths.append(tmp_path / f"blank{value}.h5vek")
        Scan.from_array(np.full((6, 16), value, np.int8), header).save(paths[-1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for pool in pool_both(paths, tmp_path):
            assert len(pool()) == 12


def test_identical_signals_in_different_files_are_counted(files, tmp_path):
    copy = tmp_path / "copy.h5vek"
    copy.write_bytes(files["raw"].read_bytes())
    half = vekbase.open_scan(files["raw"]).crop(lines=(0, 2))  # the first 10 signals of the file
    message = (re.escape(f"identical signals in different scans, a copied file or the same acquisition exported "
                         f"twice: {files['raw']} (20 of its 20 signals) and {copy} (20 of 20)"))
    for pool in pool_both([files["raw"], files["other"], copy], tmp_path):
        with pytest.warns(PoolingWarning, match=message):
            pool()
    with pytest.warns(PoolingWarning, match=re.escape(f"{files['raw']} (10 of its 20 signals) and scan 1 (10 of "
                                                      f"10)")):
        Dataset.from_scans([files["raw"], half])
    (tmp_path / "out.h5vekd").unlink()
    for pool in pool_both([files["raw"], copy], tmp_path, strict=True):
        with pytest.raises(PoolingError, match="identical signals in different scans"):
            pool()
    assert not (tmp_path / "out.h5vekd").exists()


def test_silent_signals_are_not_counted_as_copies():
    """Constant signals (no echo, or the same level throughout) match in any two scans."""
    a, b = scan(3), scan(4)
    a.data[:5] = 0
    b.data[7:9] = 0
    b.data[9] = -3
    a.data[5] = -3
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Dataset.from_scans([a, b])
    b.data[12] = a.data[17]  # one real signal in both
    with pytest.warns(PoolingWarning, match=r"scan 0 \(1 of its 20 signals\) and scan 1 \(1 of 20\)"):
        Dataset.from_scans([a, b])


def test_a_rare_hash_collision_is_not_reported(monkeypatch):
    """Equal hashes are candidates only: the samples decide."""
    import vekbase.pooling as pooling

    real = pooling.signal_hashes
    monkeypatch.setattr(pooling, "signal_hashes", lambda data: np.where(real(data) != 0, 42, 0).astype(np.uint64))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Dataset.from_scans([scan(5), scan(6)])


def test_files_keep_each_scans_sampling_rate_time_origin_and_source(files, tmp_path):
    built = scan(7, scanlen=80, tzero=400)
    ds = Dataset.from_scans([files["raw"], built, vekbase.open_scan(files["other"], lazy=False)], allow_mixed=True)
    assert ds.cube_samplerates == [250.0, 250.0, 250.0] and ds.cube_tzeros == [1000, 400, 1000]
    assert ds.cube_sources == [str(files["raw"]), None, str(files["other"])]
    saved = tmp_path / "pooled.h5vekd"
    ds.save(saved)
    back = Dataset.load(saved)
    assert (back.cube_samplerates, back.cube_tzeros, back.cube_sources) == (ds.cube_samplerates, ds.cube_tzeros,
                                                                             ds.cube_sources)
    with h5py.File(saved, "r") as f:  # objects by name, beside the layout every reader knows
        assert f["provenance/samplerate"][:].tolist() == [250.0] * 3
        assert f["provenance/tzero"][:].tolist() == [1000, 400, 1000]
        assert [s.decode() for s in f["provenance/source"][:]] == [str(files["raw"]), "", str(files["other"])]
    plain = vb.io.read_h5vekd(str(saved))  # the module's reader ignores the group
    np.testing.assert_array_equal(plain.X, ds.X)
    info = vekbase.io.dataset_info(saved)
    assert info["provenance"] == {"samplerate": [250.0] * 3, "tzero": [1000, 400, 1000],
                                  "source": [str(files["raw"]), "", str(files["other"])]}
    streamed = Dataset.from_files([files["raw"], files["other"]], tmp_path / "streamed.h5vekd")
    assert streamed.cube_sources == [str(files["raw"]), str(files["other"])]
    assert streamed.cube_tzeros == [1000, 1000] and streamed.copy().cube_samplerates == [250.0, 250.0]


def test_the_datasets_time_axis(files, tmp_path):
    ds = Dataset.from_scans([files["raw"], files["other"]])
    np.testing.assert_allclose(ds.time(), 1000 + np.arange(64) * 4.0)
    ds.preprocess("gate", start=10, end=30)  # the first column is now sample 10
    assert ds.cube_tzeros == [1040, 1040]
    np.testing.assert_allclose(ds.time(), 1040 + np.arange(20) * 4.0)
    mixed = Dataset.from_scans([files["raw"], scan(8, tzero=1200)], allow_mixed=True)
    with pytest.raises(ValueError, match=re.escape("the pooled scans do not share one time axis: sampling rates "
                                                   "[250.0] MHz, time origins [1000, 1200] ns")):
        mixed.time()
    old = tmp_path / "old.h5vekd"
    vb.io.convert_h5vek_to_h5vekd([str(files["raw"])], str(old))  # the plain layout, without provenance
    unknown = Dataset.load(old)
    assert unknown.cube_samplerates is None and unknown.cube_sources is None
    with pytest.raises(ValueError, match="does not know the sampling rate and time origin of its scans"):
        unknown.time()


def test_a_provenance_group_that_does_not_fit_is_refused(files, tmp_path):
    path = tmp_path / "p.h5vekd"
    Dataset.from_scans([files["raw"], files["other"]]).save(path)
    with h5py.File(path, "a") as f:
        del f["provenance/tzero"]
        f["provenance/tzero"] = np.array([1, 2, 3])
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vekd({path}): 'provenance/tzero' holds 3 values for "
                                                     f"2 cubes")):
        Dataset.load(path)
    vb.io.read_h5vekd(str(path))  # the plain layout stays readable
