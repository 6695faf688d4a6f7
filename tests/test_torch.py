"""The PyTorch adapter in a real DataLoader: with 0 and 2 workers under fork,
spawn and forkserver (forked after the parent ran the library's parallel
loops), every row once per epoch and equal to the file, each worker on its
share of the CPUs (one where fork left it one), and a worker's failure raised
in the main process."""

import shutil

import numpy as np
import pytest

torch = pytest.importorskip("torch", reason="PyTorch is not installed: `make test` installs its CPU build "
                                            "(pip install torch==2.13.0) when it can be had")
from torch.utils.data import DataLoader  # noqa: E402

import vekbase  # noqa: E402
import vekbase.threads  # noqa: E402
from training_files import dataset_file, write_scans  # noqa: E402
from vekbase.torch import ChunkedBatches, ChunkSampler, RowDataset  # noqa: E402

# A DataLoader waits this long for a batch before it raises: a hung worker fails
# its test instead of the run.
PATIENCE = 120


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("torch")
    scans = write_scans(folder)
    pooled = dataset_file(folder, scans)
    return folder, scans, pooled, vekbase.Dataset.load(pooled)


class ReportingThreads(ChunkedBatches):
    """Each batch with the thread count of the process that read it."""

    def __iter__(self):
        for batch in super().__iter__():
            yield batch + (torch.tensor(vekbase.threads.threads()),)


def run_epoch(batches, **loader):
    out = list(DataLoader(batches, batch_size=None, timeout=PATIENCE if loader.get("num_workers") else 0, **loader))
    return out


def check_epoch(out, eager, drop_last=False):
    rows = torch.cat([b[2] for b in out]).numpy()
    if not drop_last:
        np.testing.assert_array_equal(np.sort(rows), np.arange(eager.num_samples))
    for b in out:
        x, y, r = b[0], b[1], b[2]
        assert x.dtype == torch.float32 and y.dtype == torch.int64
        np.testing.assert_array_equal(x.numpy(), eager.X[r.numpy()])
        np.testing.assert_array_equal(y.numpy(), eager.labels.values[r.numpy()])
    return rows


@pytest.mark.parametrize("workers", [0, 2])
@pytest.mark.parametrize("source", ["dataset", "scans"])
def test_an_epoch_holds_every_row_once(files, workers, source):
    folder, scans, pooled, eager = files
    batches = ChunkedBatches(pooled if source == "dataset" else scans, 16, shuffle=True, seed=11, with_rows=True,
                             buffer_chunks=2)
    first = check_epoch(run_epoch(batches, num_workers=workers), eager)
    np.testing.assert_array_equal(check_epoch(run_epoch(batches, num_workers=workers), eager), first)
    batches.set_epoch(1)
    assert not np.array_equal(check_epoch(run_epoch(batches, num_workers=workers), eager), first)
    # Without a seed, torch's generator decides: the same torch seed, the same epoch.
    unseeded = ChunkedBatches(pooled, 16, shuffle=True, with_rows=True)
    orders = []
    for _ in range(2):
        torch.manual_seed(3)
        orders.append(check_epoch(run_epoch(unseeded, num_workers=workers), eager))
    np.testing.assert_array_equal(*orders)


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_workers_of_every_start_method_after_parallel_loops(files, method):
    _, _, pooled, eager = files
    batches = ReportingThreads(pooled, 10, shuffle=True, seed=2, with_rows=True, drop_last=True)
    batches.set.rows(np.arange(86))  # the parent's files are open
    vekbase.Dataset.load(pooled)
    # and it has run the library's parallel loops (a call large enough to be worth several threads)
    vekbase.utils.row_hashes(np.zeros((2048, 1024), np.float32))
    out = run_epoch(batches, num_workers=2, multiprocessing_context=method)
    rows = check_epoch([b[:3] for b in out], eager, drop_last=True)
    assert len(set(rows.tolist())) == rows.size > 60
    # Half the CPUs each; a child forked after parallel loops has one thread.
    assert {int(b[3]) for b in out} == {1 if method == "fork" else vekbase.threads.share(2)}


def test_a_failing_worker_raises_in_the_main_process(files, tmp_path):
    _, _, pooled, _ = files
    copy = shutil.copy(pooled, tmp_path / "gone.h5vekd")
    batches = ChunkedBatches(copy, 8)
    (tmp_path / "gone.h5vekd").unlink()  # the parent's open file lives on; workers open theirs
    with pytest.raises(Exception, match="gone.h5vekd"):
        run_epoch(batches, num_workers=2)


def test_map_style_dataset_with_the_chunk_sampler(files):
    _, _, pooled, eager = files
    dataset = RowDataset(pooled)
    x, y = dataset[5]
    np.testing.assert_array_equal(x.numpy(), eager.X[5])
    sampler = ChunkSampler(dataset, 12, seed=4)
    expected = list(dataset.set.batch_rows(12, True, 4))
    assert len(sampler) == len(expected) == 8
    loaded = list(DataLoader(dataset, batch_sampler=sampler, num_workers=2, timeout=PATIENCE))
    for (xb, yb), rows in zip(loaded, expected):
        np.testing.assert_array_equal(xb.numpy(), eager.X[rows])
        np.testing.assert_array_equal(yb.numpy(), eager.labels.values[rows])
    assert sorted(r for rows in expected for r in rows) == list(range(86))
