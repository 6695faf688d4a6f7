#!/usr/bin/env python3
"""Training epochs through a PyTorch DataLoader, against the usual h5py recipe.

A .h5vekd file of ROWS x 2,048 float32 values (1 MiB chunks, deflate) is
pooled from int8 scan files.  Side by side, in one process, on a warm page
cache:

    whole file   RowReader.read of every row at once (the rate to aim for)
    h5py recipe  a map-style dataset that opens the file with h5py in the
                 worker and reads each shuffled batch of 256 rows with one
                 sorted fancy-index read (timed on the first batches only: it
                 inflates a chunk per row)
    chunked      vekbase.torch.ChunkedBatches over the .h5vekd file, a whole
                 shuffled epoch of batches of 256
    direct       the same over the int8 scan files (padded and converted as
                 they are read), with the bytes each epoch reads from disk
    shards       vekbase.distributed.convert_shards of 32 scan files on a
                 local Dask cluster of 1 and of 2 workers

Rates are samples (rows) per second with 0 and 2 workers; the ratio is against
the h5py recipe with as many workers.  Each worker reports its peak resident
size above what it held when the epoch began (forkserver workers, so nothing
of this process is counted; from the worker's first epoch on, so memory the
allocator keeps between epochs counts too), against the bound shuffle buffer +
one batch + 64 MiB.

    python bench/training.py [--rows 16384] [--workers 2]
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import h5py
import numpy as np
import torch
from torch.utils.data import BatchSampler, DataLoader, Dataset, RandomSampler

import machine
import vekbase
from vekbase.io import RowReader
from vekbase.torch import ChunkedBatches

COLS = 2048
BATCH = 256


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


_BASELINE: list[int] = []  # this worker's resident size when it first began an epoch (KiB)


class Measured(ChunkedBatches):
    """Each batch with its worker's peak resident size above what the worker
    held (torch imported, the set unpickled) when it began its first epoch."""

    def __iter__(self):
        if not _BASELINE:
            _BASELINE.append(status_kib("VmRSS"))
        for batch in super().__iter__():
            yield batch + (torch.tensor(status_kib("VmHWM") - _BASELINE[0]),)


class H5pyRecipe(Dataset):
    """The usual recipe: h5py opened lazily in the worker, one sorted
    fancy-index read per batch."""

    def __init__(self, path: str) -> None:
        self.path, self.file = path, None
        with h5py.File(path, "r") as f:
            self.n = f["X"].shape[0]

    def __len__(self) -> int:
        return self.n

    def __getitems__(self, rows):
        if self.file is None:
            self.file = h5py.File(self.path, "r")
        rows = np.sort(np.asarray(rows))
        X = self.file["X"][rows]
        return torch.from_numpy(X)

    def __getitem__(self, row):
        return self.__getitems__([row])[0]


def as_is(batch):
    return batch


def scans(folder: Path, files: int, rows: int, cols: int = COLS, seed: int = 1) -> list[Path]:
    rng = np.random.default_rng(seed)
    t = np.arange(cols, dtype=np.float32)
    paths = []
    for i in range(files):
        centre = rng.uniform(0.2, 0.5, (rows, 1)).astype(np.float32) * cols
        x = 100 * np.exp(-0.5 * ((t - centre) / 4) ** 2) * np.cos(0.6 * (t - centre)) + rng.normal(0, 4, (rows, cols))
        labels = vekbase.Labels((rng.random(rows) < 0.1).astype(int), ["healthy", "void"])
        header = vekbase.Header(nlines=rows // 64, cols=64, scanlen=cols, samplerate=250.0, tzero=0, resolution=25.0)
        path = folder / f"scan{i:02d}.h5vek"
        vekbase.Scan.from_array(np.clip(np.rint(x), -128, 127).astype(np.int8), header, labels).save(path)
        paths.append(path)
    return paths


def rate(loader, limit: int | None = None) -> tuple[float, int, int]:
    """Samples per second over the loader (its first `limit` batches), rows
    delivered, and the largest peak-memory growth any batch reported (KiB)."""
    rows, peak = 0, 0
    start = time.perf_counter()
    for i, batch in enumerate(loader):
        x = batch[0] if isinstance(batch, (tuple, list)) else batch
        rows += len(x)
        if isinstance(batch, (tuple, list)) and len(batch) == 3:
            peak = max(peak, int(batch[2]))
        if limit is not None and i + 1 >= limit:
            break
    return rows / (time.perf_counter() - start), rows, peak


def loader(dataset, workers: int, **kw):
    # Persistent workers, and a first pass that is not timed: the rates are of
    # reading, not of starting workers (a fresh interpreter importing torch).
    extra = {"multiprocessing_context": "forkserver", "persistent_workers": True} if workers else {}
    return DataLoader(dataset, num_workers=workers, **extra, **kw)


def warm_rate(make, limit: int | None = None) -> tuple[float, int, int]:
    feed = make()
    rate(feed, None if limit is None else 1 + (feed.num_workers or 0))
    return rate(feed, limit)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=16384, help="rows of the dataset file (2,048 float32 each)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--recipe-batches", type=int, default=10, help="batches the h5py recipe is timed on")
    parser.add_argument("--shard-files", type=int, default=32)
    args = parser.parse_args()
    print(machine.describe(), flush=True)
    files = 8
    with tempfile.TemporaryDirectory(prefix="vekbase-bench-") as tmp:
        folder = Path(tmp)
        paths = scans(folder, files, args.rows // files)
        pooled = folder / "pooled.h5vekd"
        vekbase.io.convert(paths, pooled)
        size = pooled.stat().st_size
        scan_bytes = sum(p.stat().st_size for p in paths)
        print(f"{args.rows} x {COLS} float32 rows ({args.rows * COLS * 4 / 2**20:.0f} MiB; file {size / 2**20:.0f} "
              f"MiB), chunks of {RowReader(pooled).chunk_rows} rows; {files} scan files of {scan_bytes / 2**20:.0f} "
              f"MiB; batches of {BATCH}; machine shared with other work, figures are noisy")

        RowReader(pooled).read(0, args.rows)  # warm the page cache
        start = time.perf_counter()
        RowReader(pooled).read(0, args.rows)
        whole = args.rows / (time.perf_counter() - start)
        start = time.perf_counter()
        with h5py.File(pooled, "r") as f:
            f["X"][...]
        whole_h5py = args.rows / (time.perf_counter() - start)
        print(f"whole file at once: {whole:,.0f} samples/s (h5py {whole_h5py:,.0f})")

        buffer_chunks = 8

        def bound_mib(source) -> float:
            # The shuffle buffer (float32 rows of buffer_chunks chunks), one batch, 64 MiB.
            chunk_rows = max(RowReader(p).chunk_rows for p in source)
            return (buffer_chunks * chunk_rows + BATCH) * COLS * 4 / 2**20 + 64

        for workers in (0, args.workers):
            recipe = H5pyRecipe(str(pooled))
            sampler = BatchSampler(RandomSampler(range(args.rows)), BATCH, drop_last=False)
            reference, _, _ = warm_rate(lambda: loader(recipe, workers, batch_sampler=sampler, collate_fn=as_is),
                                        args.recipe_batches)
            chunked = Measured(str(pooled), BATCH, shuffle=True, seed=0, buffer_chunks=buffer_chunks)
            ours, rows, peak = warm_rate(lambda: loader(chunked, workers, batch_size=None))
            assert rows == args.rows
            direct = Measured([str(p) for p in paths], BATCH, shuffle=True, seed=0, buffer_chunks=buffer_chunks)
            straight, rows, peak_direct = warm_rate(lambda: loader(direct, workers, batch_size=None))
            assert rows == args.rows
            print(f"{workers} workers: h5py recipe {reference:,.0f} samples/s; chunked epoch {ours:,.0f} samples/s "
                  f"= {ours / reference:.1f}x the recipe, {ours / whole:.0%} of the whole-file rate; "
                  f"from the scan files {straight:,.0f} samples/s ({straight / reference:.1f}x)")
            if workers:
                print(f"   peak resident growth per worker: {peak / 1024:.1f} MiB over the .h5vekd (bound "
                      f"{bound_mib([pooled]):.0f} MiB), {peak_direct / 1024:.1f} MiB over the scan files (bound "
                      f"{bound_mib(paths):.0f} MiB)")
        print(f"bytes read per epoch: {size / 2**20:.0f} MiB from the .h5vekd, {scan_bytes / 2**20:.0f} MiB from the "
              f"scan files ({scan_bytes / size:.2f}x); each chunk read once")

        from vekbase.distributed import convert_shards, local_client

        (folder / "many").mkdir()
        many = scans(folder / "many", args.shard_files, 1024, seed=2)
        for n in (1, 2):
            with local_client(n_workers=n) as client:
                start = time.perf_counter()
                convert_shards([str(p) for p in many], str(folder / f"shards{n}"), 8, client=client)
                print(f"sharded conversion of {args.shard_files} files (1024 x {COLS} each) into 8 shards on {n} "
                      f"worker{'s' if n > 1 else ''}: {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
