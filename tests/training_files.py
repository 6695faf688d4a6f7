"""Scan files and dataset files for the training readers' tests: awkward row
counts and signal lengths, class names that merge by name, and dataset files
rewritten in small chunks so a few hundred rows span many chunks."""

import h5py
import numpy as np

import vekbase
from synthetic import echoes

# (nlines, cols, scanlen, class names or None for an unlabeled file)
SCANS = [(3, 5, 300, ["healthy", "void"]), (7, 9, 257, ["Healthy", "crack", "Void"]), (2, 4, 300, ["healthy", "crack"])]
CHUNK = 7  # rows per chunk of the rewritten dataset files


def write_scans(folder, scans=SCANS, samplerate=250.0, seed=0):
    rng = np.random.default_rng(seed)
    paths = []
    for i, (nlines, cols, scanlen, names) in enumerate(scans):
        n = nlines * cols
        header = vekbase.Header(nlines=nlines, cols=cols, scanlen=scanlen, samplerate=samplerate, tzero=0,
                                resolution=10.0 + i)
        labels = None if names is None else vekbase.Labels(rng.integers(-1, len(names), n), names)
        path = folder / f"scan{i}.h5vek"
        vekbase.Scan.from_array(echoes(rng, n, scanlen), header, labels).save(path)
        paths.append(path)
    return paths


def rechunk(path, rows=CHUNK):
    """The file's X stored again in chunks of `rows` rows (deflate), as another
    writer might store it."""
    with h5py.File(path, "r+") as f:
        X = f["X"][...]
        del f["X"]
        f.create_dataset("X", data=X, chunks=(rows, X.shape[1]), compression="gzip", compression_opts=1)
    return path


def dataset_file(folder, paths, name="pooled.h5vekd", pad_value=0.0, chunk_rows=CHUNK, **options):
    out = folder / name
    vekbase.io.convert(paths, out, pad_value, **options)
    return rechunk(out, chunk_rows) if chunk_rows else out


def read_share(task):
    """In a worker process: the rows and values of share (i, n) of a shuffled
    epoch, and the library's thread count there."""
    from vekbase import threads

    rows, i, n = task
    batches = list(rows.batches(6, shuffle=True, seed=9, share=(i, n)))
    assert batches, f"share {i} of {n} is empty"
    return (np.concatenate([b.rows for b in batches]), np.concatenate([b.X for b in batches]), threads.threads())
