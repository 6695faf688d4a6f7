"""The public dataset: pooling that never goes silently wrong, splits that keep
acquisitions and neighbourhoods on one side, the leakage check, and a split
that survives save and load (and leaves the file a plain dataset file)."""

import json
import os
import re
import warnings

import h5py
import numpy as np
import pytest

import vekbase
from vekbase import Dataset, Header, Labels, PoolingError, PoolingWarning, Scan
from vekbase import _vekbase as vb
from synthetic import echoes


def scan(nlines=6, cols=5, scanlen=64, labeled=True, seed=0, samplerate=250.0, tzero=0):
    values = None
    if labeled:  # classes in horizontal bands, so a split by blocks can keep both sides stratified
        values = Labels(np.repeat(np.arange(nlines) % 3, cols), ["healthy", "crack", "void"])
    header = Header(nlines=nlines, cols=cols, scanlen=scanlen, samplerate=samplerate, tzero=tzero, resolution=10.0)
    return Scan.from_array(echoes(np.random.default_rng(seed), nlines * cols, scanlen), header, values)


@pytest.fixture
def files(tmp_path):
    """Three labelled scan files, one unlabeled, one at another rate, one at another tzero."""
    made = {}
    for name, kwargs in {"a": {}, "b": {"seed": 1, "scanlen": 80}, "c": {"seed": 2, "nlines": 3},
                         "unlabeled": {"seed": 3, "labeled": False}, "fast": {"seed": 4, "samplerate": 500.0},
                         "late": {"seed": 5, "tzero": 200}}.items():
        made[name] = tmp_path / f"{name}.h5vek"
        scan(**kwargs).save(made[name])
    return made


def build_both(items, tmp_path, **kwargs):
    """The dataset pooled in memory and by the streaming conversion."""
    yield lambda: Dataset.from_scans(items, **kwargs)
    yield lambda: Dataset.from_files(items, tmp_path / "out.h5vekd", **kwargs)


# --- pooling checks --------------------------------------------------------------------------------


@pytest.mark.parametrize("how", ["scans", "files"])
def test_labelled_and_unlabeled_warn_naming_the_unlabeled_or_refuse_when_strict(files, tmp_path, how):
    items = [files["a"], files["unlabeled"], files["b"]]
    build = (lambda **k: Dataset.from_scans(items, **k)) if how == "scans" else \
        (lambda **k: Dataset.from_files(items, tmp_path / "out.h5vekd", **k))
    with pytest.warns(PoolingWarning) as caught:
        ds = build()
    message = str(caught[0].message)
    assert "pooling 2 labelled and 1 unlabeled scans: the dataset is unsupervised and every label is dropped" in message
    assert f"Unlabeled: {files['unlabeled']}." in message and str(files["a"]) not in message
    assert caught[0].filename == __file__  # reported at the caller's line
    assert ds.unsupervised and ds.labels is None
    with pytest.raises(PoolingError, match=re.escape(f"Unlabeled: {files['unlabeled']}.")):
        build(strict=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert build(unsupervised=True).unsupervised  # asked for: no warning
    with pytest.raises(PoolingError, match=re.escape(f"needs labels on every scan, and these have none: "
                                                     f"{files['unlabeled']}")):
        build(unsupervised=False)


@pytest.mark.parametrize("other, words", [("fast", ["different sampling rates", "250 MHz", "500 MHz"]),
                                          ("late", ["different time origins (tzero)", "0 ns", "200 ns"])])
def test_mixed_sampling_is_refused_unless_allowed(files, tmp_path, other, words):
    for build in build_both([files["a"], files[other]], tmp_path):
        with pytest.raises(PoolingError) as e:
            build()
        assert all(w in str(e.value) for w in words) and "allow_mixed=True" in str(e.value)
    for build in build_both([files["a"], files[other]], tmp_path, allow_mixed=True):
        assert len(build()) == 60


def test_the_same_acquisition_twice_is_refused(files, tmp_path):
    a = files["a"]
    link = tmp_path / "link.h5vek"
    os.symlink(a, link)
    opened = vekbase.open_scan(a)
    for items in ([a, files["b"], a], [a, str(tmp_path / "." / "a.h5vek")], [a, link], [opened, a],
                  [opened, opened], [opened, opened.copy()]):
        with pytest.raises(PoolingError, match="the same acquisition is given twice"):
            Dataset.from_scans(items)
    for items in ([a, link], [a, files["b"], a]):
        with pytest.raises(PoolingError, match="the same acquisition is given twice"):
            Dataset.from_files(items, tmp_path / "out.h5vekd")
    assert not (tmp_path / "out.h5vekd").exists()
    in_memory = scan()
    with pytest.raises(PoolingError, match=r"given twice: scan 0 \(inputs 0 and 1\)"):
        Dataset.from_scans([in_memory, in_memory])
    # A scan cut from the file is no longer that file's acquisition, but its
    # signals are the file's: pooled with it, they are reported as identical.
    with pytest.warns(PoolingWarning, match=r"identical signals in different scans.*\(10 of its 30 signals\) and "
                                            r"scan 1 \(10 of 10\)"):
        assert len(Dataset.from_scans([a, opened.crop((0, 2))])) == 40


def test_pooled_dataset_equals_the_modules(files, tmp_path):
    items = [files["a"], files["b"], files["c"]]
    ours = Dataset.from_scans(items, pad_value=-1.0)
    native = vb.VEKDataset([vb.VEKScan(str(p)) for p in items], -1.0)
    assert np.array_equal(ours.X, native.X) and np.shares_memory(ours.X, ours.native.X)
    assert ours.labels.names == native.labels.label_names and ours.cube_shapes == [(6, 5), (6, 5), (3, 5)]
    streamed = Dataset.from_files(items, tmp_path / "s.h5vekd", pad_value=-1.0)
    assert np.array_equal(streamed.X, native.X)
    assert repr(ours) == ("<Dataset 75 signals x 80 samples (float32) from 3 scans; labels: crack 25, healthy 25, "
                          "void 25>")


def test_progress_is_reported_for_long_calls(files, tmp_path, capsys):
    items = [files["a"], files["b"]]
    seen = []
    Dataset.from_files(items, tmp_path / "o.h5vekd", progress=lambda *a: seen.append(a))
    assert seen == [(0, 0, 2), (0, 1, 2), (0, 2, 2), (1, 0, 2), (1, 1, 2), (1, 2, 2), (2, 0, 60), (2, 60, 60)]
    seen.clear()
    ds = Dataset.from_scans(items, progress=lambda *a: seen.append(a))
    assert seen == [(3, 0, 2), (3, 1, 2), (3, 2, 2)] and len(ds) == 60
    Dataset.from_files(items, tmp_path / "o.h5vekd", progress=True)
    bars = capsys.readouterr().err
    assert "checking files" in bars and "pass 2: writing" in bars and "2/2" in bars and "60/60" in bars


# --- splits ------------------------------------------------------------------------------------------


@pytest.fixture
def pooled(files):
    return Dataset.from_scans([files["a"], files["b"], files["c"]])


def sides(ds):
    train, test = ds.train_indices, ds.test_indices
    assert np.intersect1d(train, test).size == 0 and train.size + test.size == len(ds)
    assert np.array_equal(np.sort(train), train) and np.array_equal(np.sort(test), test)
    return train, test


@pytest.mark.parametrize("test_size", [0.3, 0.5, 20])
def test_split_by_scan_keeps_each_acquisition_on_one_side(pooled, test_size):
    train, test = pooled.split(test_size, by="scan", seed=1)
    assert (np.array_equal(train, pooled.train_indices), np.array_equal(test, pooled.test_indices)) == (True, True)
    sides(pooled)
    ids = pooled.cube_ids
    assert not set(ids[train]) & set(ids[test])
    assert pooled.split_settings == {"by": "scan", "test_size": test_size, "seed": 1, "stratify": True}
    assert not pooled.shuffled


def test_split_by_block_keeps_each_block_on_one_side():
    ds = Dataset.from_scans([scan(nlines=20, cols=24, seed=7), scan(nlines=9, cols=13, seed=8)])
    train, test = ds.split(0.25, by="block", block_size=4, seed=2)
    sides(ds)
    pos = ds.positions
    line = np.rint(pos.y / 0.01).astype(int)
    col = np.rint(pos.x / 0.01).astype(int)
    block = pos.idx * 10_000 + (line // 4) * 100 + col // 4
    assert not set(block[train]) & set(block[test])
    assert abs(test.size - 0.25 * len(ds)) <= 16  # whole blocks of at most 16 signals
    # Stratified: each class keeps roughly its share on the test side.
    values = ds.labels.values
    for c in range(3):
        share = (values[test] == c).mean()
        assert abs(share - (values == c).mean()) < 0.1


def test_random_split_is_stratified_exactly_and_seeded(pooled):
    train, test = pooled.split(0.2, by="random", seed=5)
    sides(pooled)
    values = pooled.labels.values
    assert np.array_equal(np.bincount(values[test] + 1), [0, 5, 5, 5])  # 20% of 25 each
    assert pooled.shuffled
    assert np.array_equal(pooled.split(0.2, by="random", seed=5)[1], test)
    assert not np.array_equal(pooled.split(0.2, by="random", seed=6)[1], test)
    unstratified = pooled.split(13, by="random", seed=5, stratify=False)[1]
    assert unstratified.size == 13 and pooled.split_settings["stratify"] is False


@pytest.mark.parametrize("kwargs, message", [
    ({"test_size": 0.0}, "test_size as a share of the rows must lie between 0 and 1"),
    ({"test_size": 1.5}, "test_size as a share of the rows must lie between 0 and 1"),
    ({"test_size": 75}, "test_size as a number of rows must be between 1 and 74"),
    ({"test_size": 0.001}, "a test share of 0.001 of 75 rows leaves one side empty"),
    ({"by": "cube"}, "by must be 'scan', 'block' or 'random', not 'cube'"),
    ({"by": "block", "block_size": 0}, "block_size must be at least 1"),
])
def test_split_argument_errors(pooled, kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        pooled.split(**kwargs)


def test_split_by_scan_needs_two_scans():
    ds = Dataset.from_scans([scan()])
    with pytest.raises(ValueError, match="needs at least two scans, and this dataset has 1; split by 'block'"):
        ds.split(by="scan")
    ds.split(by="block", block_size=2)
    sides(ds)


def test_indices_set_by_hand_are_checked_against_the_rows(pooled):
    with pytest.raises(IndexError, match="test_indices holds the row 75; the dataset has rows 0 to 74"):
        pooled.test_indices = [1, 75]
    pooled.test_indices = np.array([4, 2])
    assert pooled.split_settings == {"by": "manual"} and pooled.test_indices.tolist() == [4, 2]


# --- leakage -------------------------------------------------------------------------------------------


def test_leakage_check_finds_identical_signals_on_both_sides(files, tmp_path):
    twin = tmp_path / "twin.h5vek"
    vekbase.open_scan(files["a"], lazy=False).save(twin)  # the same signals under another name
    with pytest.warns(PoolingWarning, match="identical signals in different scans"):
        ds = Dataset.from_scans([files["a"], files["b"], twin])
    ds.split(test_size=30, by="scan", seed=0)
    report = ds.check_leakage()
    x, train, test = ds.X, ds.train_indices, ds.test_indices
    # Brute force: every test row equal to some training row.
    expected = [t for t in test if (x[train] == x[t]).all(axis=1).any()]
    assert report.test_rows.tolist() == expected
    assert all(np.array_equal(x[t], x[r]) and r in train for t, r in zip(report.test_rows, report.train_rows))
    assert bool(report) == bool(expected) and len(report) == len(expected)
    assert "test signals equal a training signal" in repr(report) or not expected
    ds.split(test_size=0.4, by="random", seed=0, stratify=False)
    report = ds.check_leakage()
    assert len(report) > 0 and set(report.test_rows) <= set(ds.test_indices)


def test_leakage_check_survives_hash_collisions(pooled, monkeypatch):
    """Equal hashes are only candidates: the rows themselves decide."""
    import vekbase.dataset as module

    pooled.split(0.3, by="random", seed=1)
    clean = pooled.check_leakage()
    assert not clean and "no test signal equals a training signal" in repr(clean)
    x = pooled.X
    x[pooled.test_indices[3]] = x[pooled.train_indices[7]]
    monkeypatch.setattr(module._utils, "row_hashes", lambda m: np.zeros(len(m), np.uint64))
    report = pooled.check_leakage()
    assert report.test_rows.tolist() == [pooled.test_indices[3]]
    assert report.train_rows.tolist() == [pooled.train_indices[7]]


# --- files that keep the split ---------------------------------------------------------------------------


def test_split_survives_save_and_load_and_stays_a_plain_dataset_file(pooled, tmp_path):
    train, test = pooled.split(0.3, by="block", block_size=2, seed=4)
    path = tmp_path / "pooled.h5vekd"
    pooled.save(path)
    back = Dataset.load(path)
    assert np.array_equal(back.train_indices, train) and np.array_equal(back.test_indices, test)
    assert back.split_settings == pooled.split_settings and np.array_equal(back.X, pooled.X)
    # The module's reader ignores the split; h5py reads it.
    plain = vb.VEKDataset.load(str(path))
    assert np.array_equal(plain.X, pooled.X) and plain.test_indices.size == 0
    with h5py.File(path, "r") as f:
        assert np.array_equal(f["split/test_indices"][:], test) and f["split/train_indices"].dtype == np.int64
        assert json.loads(f["split/settings"][0])["by"] == "block"
    # A dataset as built carries no split group.
    fresh = Dataset.from_scans([scan()])
    fresh.save(tmp_path / "fresh.h5vekd")
    with h5py.File(tmp_path / "fresh.h5vekd", "r") as f:
        assert "split" not in f
    assert Dataset.load(tmp_path / "fresh.h5vekd").split_settings is None


def test_random_split_keeps_shuffled_and_a_manual_split_is_saved(pooled, tmp_path):
    pooled.split(0.2, by="random", seed=3)
    pooled.save(tmp_path / "r.h5vekd")
    back = Dataset.load(tmp_path / "r.h5vekd")
    assert back.shuffled and back.split_settings["by"] == "random"
    pooled.test_indices = [0]
    pooled.train_indices = [1, 2]
    pooled.save(tmp_path / "m.h5vekd")
    back = Dataset.load(tmp_path / "m.h5vekd")
    assert (back.train_indices.tolist(), back.test_indices.tolist()) == ([1, 2], [0])
    assert back.split_settings == {"by": "manual"} and not back.shuffled


def test_saving_over_a_file_replaces_it_whole(pooled, tmp_path):
    """(A writer killed mid-write is tested in test_interrupted_writes.)"""
    folder = tmp_path / "out"
    folder.mkdir()
    path = folder / "d.h5vekd"
    pooled.save(path)
    pooled.split(0.3, by="scan", seed=0)
    pooled.save(path)
    assert os.listdir(folder) == ["d.h5vekd"]
    assert np.array_equal(Dataset.load(path).test_indices, pooled.test_indices)
    with pytest.raises(ValueError, match="Path must end with .h5vekd"):
        pooled.save(folder / "d.h5")
    assert os.listdir(folder) == ["d.h5vekd"]


def test_preprocess_is_the_modules_and_returns_the_dataset(pooled):
    expected = vb.preprocessing.envelope(vb.preprocessing.bp(pooled.X, 20e6, 80e6, 250e6))
    assert pooled.preprocess("bp", cutoff_low=20e6, cutoff_high=80e6, fs=250e6).preprocess("envelope") is pooled
    np.testing.assert_array_equal(pooled.X, expected)
    with pytest.raises(ValueError, match="preprocess\\(\\) strategy 'hp' is none of 'lp', 'bp', 'lp_filtfilt'"):
        pooled.preprocess("hp")


def test_a_loaded_scan_outlives_its_file(files, tmp_path):
    path = tmp_path / "gone.h5vek"
    scan(seed=9).save(path)
    loaded = vekbase.open_scan(path, lazy=False)
    path.unlink()
    assert len(Dataset.from_scans([loaded, files["a"]])) == 60


def open_files():
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            found.add(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    return found


def test_checking_files_keeps_none_of_them_open(files, tmp_path):
    from vekbase import pooling

    sources = [pooling.describe_file(str(files[k])) for k in ("a", "b", "c")]
    assert [s.header.nlines for s in sources] == [6, 6, 3]
    assert not {str(files[k]) for k in ("a", "b", "c")} & open_files()
