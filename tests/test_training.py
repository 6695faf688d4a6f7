"""The lazy training reader: rows and batches equal to the eager dataset, every
row once per epoch, each chunk read once per shuffled epoch, determinism by
seed, scan files read directly by the conversion's rules, pickling, errors."""

import pickle

import h5py
import numpy as np
import pytest

import vekbase
from training_files import CHUNK, SCANS, dataset_file, write_scans
from vekbase.io import RowReader
from vekbase.training import TrainingSet


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("training")
    scans = write_scans(folder)
    pooled = dataset_file(folder, scans, pad_value=-3.0)
    eager = vekbase.Dataset.load(pooled)
    return folder, scans, pooled, eager


@pytest.fixture(params=["dataset", "scans"])
def source(request, files):
    """The same rows two ways: the dataset file, and its scan files read directly."""
    folder, scans, pooled, eager = files
    rows = TrainingSet(pooled) if request.param == "dataset" else TrainingSet(scans, pad_value=-3.0)
    return rows, eager


def epoch(training, *args, **kwargs):
    return list(training.batches(*args, **kwargs))


def test_rows_equal_the_eager_dataset(source):
    rows, eager = source
    n = eager.num_samples  # 15 + 63 + 8 = 86 rows of 300 values
    assert len(rows) == n and rows.shape == (n, eager.maxlen) and rows.label_names == eager.label_names
    np.testing.assert_array_equal(rows.labels, eager.labels.values)
    picks = np.array([85, 0, -1, 14, 15, 15, 77, -86])
    b = rows.rows(picks)
    np.testing.assert_array_equal(b.X, eager.X[picks])
    np.testing.assert_array_equal(b.labels, eager.labels.values[picks])
    np.testing.assert_array_equal(b.rows, picks % n)
    one = rows[20]
    np.testing.assert_array_equal(one.X, eager.X[20])
    assert one.labels == eager.labels.values[20]
    np.testing.assert_array_equal(rows[10:80:7].X, eager.X[10:80:7])
    in_order = epoch(rows, 13)
    assert [len(b.rows) for b in in_order] == [13] * 6 + [8]
    np.testing.assert_array_equal(np.concatenate([b.X for b in in_order]), eager.X)


@pytest.mark.parametrize("batch_size, drop_last, buffer_chunks", [(1, False, 1), (8, False, 3), (13, True, 2),
                                                                  (200, False, 8)])
def test_a_shuffled_epoch_holds_every_row_once(files, batch_size, drop_last, buffer_chunks):
    _, _, pooled, eager = files
    rows = TrainingSet(pooled, buffer_chunks=buffer_chunks)
    batches = epoch(rows, batch_size, shuffle=True, seed=7, drop_last=drop_last)
    seen = np.concatenate([b.rows for b in batches])
    sizes = [len(b.rows) for b in batches]
    if drop_last:
        assert sizes == [batch_size] * (86 // batch_size)
        assert len(set(seen)) == len(seen) == 86 - 86 % batch_size
    else:
        assert sizes == [batch_size] * (86 // batch_size) + ([86 % batch_size] if 86 % batch_size else [])
        np.testing.assert_array_equal(np.sort(seen), np.arange(86))
    assert not np.array_equal(seen, np.arange(seen.size))  # shuffled...
    for b in batches:  # ...and each row still its own
        np.testing.assert_array_equal(b.X, eager.X[b.rows])
        np.testing.assert_array_equal(b.labels, eager.labels.values[b.rows])
    again = epoch(rows, batch_size, shuffle=True, seed=7, drop_last=drop_last)
    assert all(np.array_equal(a.rows, b.rows) for a, b in zip(batches, again))
    other = epoch(rows, batch_size, shuffle=True, seed=7, drop_last=drop_last, epoch=1)
    assert not np.array_equal(np.concatenate([b.rows for b in other]), seen)
    order = [r for batch in rows.batch_rows(batch_size, True, 7, drop_last) for r in batch]
    assert order == seen.tolist()


def test_each_chunk_is_read_once_per_epoch_within_the_buffer(files, monkeypatch):
    _, scans, pooled, _ = files
    calls = []
    original = RowReader.read_chunks

    def recording(self, chunks, *, out=None):
        calls.append((self.path, list(np.asarray(chunks))))
        return original(self, chunks, out=out)

    monkeypatch.setattr(RowReader, "read_chunks", recording)
    for source in (pooled, scans):
        calls.clear()
        rows = TrainingSet(source, buffer_chunks=3)
        epoch(rows, 10, shuffle=True, seed=1)
        read = [(path, c) for path, chunks in calls for c in chunks]
        assert len(read) == len(set(read)) == rows.chunks  # every chunk once, nothing else
        # Memory: a window holds at most three chunks (all of one file or of several).
        windows = TrainingSet(source, buffer_chunks=3)._windows(True, 1, 0, None)
        assert max(len(w) for w, _ in windows) == 3
    assert TrainingSet(pooled).chunks == -(-86 // CHUNK)


def test_shares_and_selected_rows_split_an_epoch_without_overlap(files):
    _, _, pooled, eager = files
    rows = TrainingSet(pooled, buffer_chunks=2)
    shares = [np.concatenate([b.rows for b in epoch(rows, 5, shuffle=True, seed=3, share=(i, 3))]) for i in range(3)]
    np.testing.assert_array_equal(np.sort(np.concatenate(shares)), np.arange(86))
    assert all(s.size for s in shares)
    chosen = np.array([3, 3, 70, 5, 44, 45, 46, 85, 0])
    batches = epoch(rows, 4, shuffle=True, seed=3, rows=chosen)
    got = np.concatenate([b.rows for b in batches])
    np.testing.assert_array_equal(np.sort(got), np.unique(chosen))
    np.testing.assert_array_equal(np.concatenate([b.X for b in batches]), eager.X[got])


def test_the_stored_split_and_features_of_a_dataset_file(files, tmp_path):
    _, scans, _, _ = files
    d = vekbase.Dataset.from_files(scans, tmp_path / "split.h5vekd")
    d.split(0.25, by="random", seed=2)
    d.Z = np.arange(86 * 5, dtype=np.float32).reshape(86, 5)
    d.save(tmp_path / "split.h5vekd")
    rows = TrainingSet(tmp_path / "split.h5vekd", features=["Z"])
    train, test = rows.split
    np.testing.assert_array_equal(train, d.train_indices)
    np.testing.assert_array_equal(test, d.test_indices)
    batches = epoch(rows, 6, shuffle=True, seed=0, rows=test)
    got = np.concatenate([b.rows for b in batches])
    np.testing.assert_array_equal(np.sort(got), np.sort(test))
    np.testing.assert_array_equal(np.concatenate([b.Z for b in batches]), d.Z[got])
    np.testing.assert_array_equal(rows.rows([4, 1]).Z, d.Z[[4, 1]])
    assert TrainingSet(files[2]).split is None


def test_scan_files_follow_the_conversions_rules(tmp_path):
    # An unlabeled file makes the set unsupervised, with a warning, as the conversion does.
    scans = write_scans(tmp_path, [(3, 3, 100, ["healthy", "void"]), (2, 5, 130, None)])
    with pytest.warns(vekbase.PoolingWarning, match="unlabeled"):
        rows = TrainingSet(scans, pad_value=0.5)
    with pytest.warns(vekbase.PoolingWarning):
        eager = vekbase.Dataset.from_files(scans, tmp_path / "d.h5vekd", pad_value=0.5)
    assert rows.unsupervised and eager.unsupervised and rows.label_names == []
    np.testing.assert_array_equal(rows.labels, -1)
    np.testing.assert_array_equal(rows.rows(np.arange(19)).X, eager.X)
    with pytest.raises(vekbase.PoolingError, match="scan1.h5vek"):
        TrainingSet(scans, unsupervised=False)


def test_pickles_as_paths_and_opens_where_it_reads(files):
    _, scans, pooled, eager = files
    for source in (pooled, scans):
        rows = TrainingSet(source)
        rows.rows([1])  # its files are open in this process
        blob = pickle.dumps(rows)
        assert len(blob) < 4000  # paths, settings and labels: no rows
        copy = pickle.loads(blob)
        assert not copy._files
        np.testing.assert_array_equal(copy.rows([85, 2]).X, eager.X[[85, 2]])


def test_bad_input_is_refused_naming_the_file(files, tmp_path):
    folder, scans, pooled, _ = files
    with pytest.raises(FileNotFoundError, match="missing.h5vekd"):
        TrainingSet(tmp_path / "missing.h5vekd")
    damaged = tmp_path / "damaged.h5vekd"
    damaged.write_bytes(pooled.read_bytes()[:5000])
    with pytest.raises((ValueError, RuntimeError), match="damaged.h5vekd"):
        TrainingSet(damaged)
    rows = TrainingSet(pooled)
    with pytest.raises(IndexError, match="row 86 outside the 86 rows"):
        rows.rows([0, 86])
    with pytest.raises(IndexError, match="row -87"):
        rows[-87]
    with pytest.raises(IndexError, match="outside the 86 rows"):
        rows.batches(4, rows=[1, 90])
    with pytest.raises(ValueError, match="batch_size"):
        rows.batches(0)
    with pytest.raises(ValueError, match="one .h5vekd file"):
        TrainingSet([pooled, scans[0]])
    other_rate = write_scans(tmp_path, SCANS[:1], samplerate=100.0)
    with pytest.raises(vekbase.PoolingError, match="scan0.h5vek") as e:
        TrainingSet([scans[1], other_rate[0]])
    assert "sampling rates" in str(e.value)
    with h5py.File(tmp_path / "nox.h5vekd", "w") as f:
        f["X"] = np.zeros(5, np.float32)
    with pytest.raises((ValueError, RuntimeError), match="nox.h5vekd"):
        TrainingSet(tmp_path / "nox.h5vekd")


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_worker_processes_of_every_start_method(files, tmp_path, method):
    import multiprocessing

    from synthetic import echoes
    from training_files import read_share

    _, scans, pooled, eager = files
    big = tmp_path / "big.h5vek"  # 2.5 MB: the parent's read runs the parallel codec
    header = vekbase.Header(nlines=50, cols=50, scanlen=1000, samplerate=250.0, tzero=0, resolution=1.0)
    vekbase.Scan.from_array(echoes(np.random.default_rng(1), 2500, 1000), header).save(big)
    RowReader(big).read(0, 2500)
    for source in (pooled, scans):
        rows = TrainingSet(source, buffer_chunks=1, pad_value=-3.0)  # a window a chunk: work for both workers
        rows.rows(np.arange(86))  # open here, before the workers exist
        with multiprocessing.get_context(method).Pool(2) as pool:
            # A hung worker fails the test (after two minutes) instead of the run.
            shares = pool.map_async(read_share, [(rows, i, 2) for i in range(2)]).get(timeout=120)
        got = np.concatenate([s[0] for s in shares])
        np.testing.assert_array_equal(np.sort(got), np.arange(86))
        np.testing.assert_array_equal(np.concatenate([s[1] for s in shares]), eager.X[got])
        if method == "fork":
            assert {s[2] for s in shares} == {1}  # forked after parallel loops: one thread each
