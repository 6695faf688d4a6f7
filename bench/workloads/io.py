"""Files: .h5vek read and write, deferred opening, .h5vekd save and load, and the
streaming conversion, against h5py."""

from __future__ import annotations

import os
import subprocess
import sys

import h5py
import numpy as np

from data import FILE_SCANLEN, file_signals, scratch_dir
from harness import Case, workload
from vekbase import _vekbase as vb

_cache: dict[str, object] = {}
_FILE_SIGNALS = 100_000  # about 200 MB of int8 samples


def _bench_file(n: int = _FILE_SIGNALS) -> tuple[str, np.ndarray]:
    """A .h5vek file of n realistic signals (written once per process) and its samples."""
    key = f"file{n}"
    if key not in _cache:
        data = file_signals(n)
        path = os.path.join(scratch_dir(), f"scan{n}.h5vek")
        header = vb.VEKHeader(1000, n // 1000, FILE_SCANLEN, 250.0, 0, 25.0)
        vb.io.write_h5vek(path, data, header, vb.VEKLabels.create_unlabeled(n))
        _cache[key] = (path, data)
    return _cache[key]


def _h5py_read(path: str) -> np.ndarray:
    with h5py.File(path, "r") as f:
        return f["data"][()]


@workload("io.read_h5vek 200 MB", target=3.0, reference="h5py", megabytes=_FILE_SIGNALS * FILE_SCANLEN / 1e6)
def _read_file() -> Case:
    path, data = _bench_file()
    return Case(ours=lambda: vb.io.read_h5vek(path)[0], reference=lambda: _h5py_read(path))


@workload("io.write_h5vek 200 MB", target=3.0, reference="h5py, same chunks, gzip 3",
          megabytes=_FILE_SIGNALS * FILE_SCANLEN / 1e6)
def _write_file() -> Case:
    _, data = _bench_file()
    header = vb.VEKHeader(1000, _FILE_SIGNALS // 1000, FILE_SCANLEN, 250.0, 0, 25.0)
    labels = vb.VEKLabels.create_unlabeled(_FILE_SIGNALS)
    ours_path = os.path.join(scratch_dir(), "ours.h5vek")
    ref_path = os.path.join(scratch_dir(), "h5py.h5")
    chunk = (min(_FILE_SIGNALS, (1 << 20) // FILE_SCANLEN), FILE_SCANLEN)

    def ours():
        vb.io.write_h5vek(ours_path, data, header, labels)
        return ours_path

    def reference():
        with h5py.File(ref_path, "w") as f:
            f.create_dataset("data", data=data, chunks=chunk, compression="gzip", compression_opts=3)
        return ref_path

    def check(a: str, b: str) -> None:
        np.testing.assert_array_equal(_h5py_read(a), _h5py_read(b))
        ratio = os.path.getsize(a) / os.path.getsize(b)
        print(f"    file size: ours {os.path.getsize(a) / 1e6:.1f} MB, h5py {os.path.getsize(b) / 1e6:.1f} MB "
              f"({ratio:.3f}, at most 1.10)")
        assert ratio <= 1.10, "our file is more than 10% larger than h5py's"

    return Case(ours=ours, reference=reference, check=check)


def _check_deferred(lazy, eager) -> None:
    assert not lazy.loaded and eager.loaded and len(lazy) == len(eager) and lazy.header == eager.header


def _open_deferred(n: int) -> Case:
    path, _ = _bench_file(n)
    return Case(ours=lambda: vb.VEKScan(path, mmap=True), reference=lambda: vb.VEKScan(path), check=_check_deferred)


# Opening deferred reads header, labels and starts only: its cost must stay far
# below the eager read and must not grow with the file.
@workload("scan open mmap=True, 200 MB file", target=100.0, reference="eager VEKScan(path)")
def _open_deferred_200() -> Case:
    return _open_deferred(_FILE_SIGNALS)


# The point of this row is its absolute time, next to the 200 MB row's: a tenth of
# the file opens no faster.  Its eager read is ten times shorter, hence the target.
@workload("scan open mmap=True, 20 MB file", target=10.0, reference="eager VEKScan(path)")
def _open_deferred_20() -> Case:
    return _open_deferred(_FILE_SIGNALS // 10)


# --- datasets: .h5vekd save/load and the streaming conversion against h5py -----------------

_DS_SIGNALS = 50_000  # 50,000 x 2048 float32: about 400 MB
_DS_CHUNK = ((1 << 20) // (4 * FILE_SCANLEN), FILE_SCANLEN)  # the float rule: 1 MiB of whole rows


def _class_values(n: int, seed: int) -> tuple[np.ndarray, list[str]]:
    values = np.random.default_rng(seed).choice(np.array([-1, 0, 1, 2], np.int8), n, p=[0.05, 0.8, 0.1, 0.05])
    return values, ["healthy", "crack", "void"]


def _bench_dataset():
    """A supervised dataset of one 50,000-signal cube (built once per process)."""
    if "dataset" not in _cache:
        data = file_signals(_DS_SIGNALS, seed=21)
        values, names = _class_values(_DS_SIGNALS, 21)
        scan = vb.VEKScan.from_data(data, vb.VEKHeader(500, _DS_SIGNALS // 500, FILE_SCANLEN, 250.0, 0, 25.0),
                                    veklabels=vb.VEKLabels(values, names))
        _cache["dataset"] = vb.VEKDataset([scan])
    return _cache["dataset"]


def _h5py_save(path: str, x: np.ndarray, labels: np.ndarray, names: list[str], shapes: list, resolutions: list,
               scanlens: list, unsupervised: bool) -> None:
    """The .h5vekd layout written by h5py: the same chunks and deflate level."""
    gzip = dict(compression="gzip", compression_opts=3)
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=x, chunks=(min(len(x), _DS_CHUNK[0]), x.shape[1]), **gzip)
        f.create_dataset("labels", data=labels, chunks=(min(len(labels), 65536),), **gzip)
        f.create_dataset("label_names", data=np.array(names, dtype="S"), chunks=(1,), **gzip)
        f["cube_shapes"] = np.array(shapes, np.int32).reshape(-1, 2)
        f["cube_resolutions"] = np.array(resolutions, np.float64)
        f["scanlens"] = np.array(scanlens, np.int32)
        f["unsupervised"] = np.uint8(unsupervised)


def _h5py_load(path: str) -> dict[str, np.ndarray]:
    with h5py.File(path, "r") as f:
        return {name: f[name][()] for name in f}


def _print_sizes(a: str, b: str, limit: float = 1.10) -> None:
    ratio = os.path.getsize(a) / os.path.getsize(b)
    print(f"    file size: ours {os.path.getsize(a) / 1e6:.1f} MB, h5py {os.path.getsize(b) / 1e6:.1f} MB "
          f"({ratio:.3f}, at most {limit:.2f})")
    assert ratio <= limit, "our file is more than 10% larger than h5py's"


@workload("dataset.save 400 MB", target=2.5, reference="h5py, same chunks, gzip 3",
          megabytes=_DS_SIGNALS * FILE_SCANLEN * 4 / 1e6, max_repeats=3)
def _save_dataset() -> Case:
    ds = _bench_dataset()
    ours_path = os.path.join(scratch_dir(), "ours.h5vekd")
    ref_path = os.path.join(scratch_dir(), "h5py.h5vekd")
    x, labels, names = ds.X, ds.labels.labels, ds.labels.label_names

    def ours():
        ds.save(ours_path)
        return ours_path

    def reference():
        _h5py_save(ref_path, x, labels, names, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, False)
        return ref_path

    def check(a: str, b: str) -> None:
        fa, fb = _h5py_load(a), _h5py_load(b)
        assert fa.keys() == fb.keys()
        for name in fa:
            np.testing.assert_array_equal(fa[name], fb[name])
        _print_sizes(a, b)

    return Case(ours=ours, reference=reference, check=check)


@workload("dataset.load 400 MB", target=3.0, reference="h5py", megabytes=_DS_SIGNALS * FILE_SCANLEN * 4 / 1e6,
          max_repeats=3)
def _load_dataset() -> Case:
    ds = _bench_dataset()
    path = os.path.join(scratch_dir(), "load.h5vekd")
    ds.save(path)
    return Case(ours=lambda: vb.VEKDataset.load(path).X, reference=lambda: _h5py_load(path)["X"])


_CONVERT_FILES = 8
_CONVERT_SIGNALS = 25_000  # 25,000 x 2048 int8: about 50 MB per file


def _convert_inputs(n: int) -> list[str]:
    """n scan files of 50 MB: 8 written once (rows rolled so no two are equal),
    the rest hard links to them."""
    if "convert" not in _cache:
        base = file_signals(_CONVERT_SIGNALS, seed=33)
        header = vb.VEKHeader(250, _CONVERT_SIGNALS // 250, FILE_SCANLEN, 250.0, 0, 25.0)
        paths = []
        for i in range(_CONVERT_FILES):
            values, names = _class_values(_CONVERT_SIGNALS, i)
            if i % 2:
                names = ["healthy", "Void", "Crack"]  # another spelling: merged by name
            path = os.path.join(scratch_dir(), f"in{i}.h5vek")
            vb.io.write_h5vek(path, np.roll(base, 997 * i, axis=0), header, vb.VEKLabels(values, names))
            paths.append(path)
        _cache["convert"] = paths
    paths = list(_cache["convert"])
    for i in range(len(paths), n):
        link = os.path.join(scratch_dir(), f"in{i}.h5vek")
        if not os.path.exists(link):
            os.link(paths[i % _CONVERT_FILES], link)
        paths.append(link)
    return paths[:n]


def _h5py_convert(paths: list[str], out: str, pad_value: float = 0.0) -> None:
    """The same two passes with h5py: sizes, provenance and labels first (without
    reading the signals), then X created at its final size and filled one file
    at a time, then the rest of the layout."""
    rows, lens, shapes, resolutions, label_sets = [], [], [], [], []
    for p in paths:
        with h5py.File(p, "r") as f:
            r, length = f["data"].shape
            attrs = f["header"].attrs
            shapes.append((attrs["nlines"], attrs["scanspline"]))
            resolutions.append(attrs["resolution"])
            label_sets.append(vb.VEKLabels(f["labels"][()], [n.decode() for n in f["label_names"][()]]))
        rows.append(r)
        lens.append(length)
    n, maxlen = sum(rows), max(lens)
    merged = vb.merge_labels(label_sets)
    gzip = dict(compression="gzip", compression_opts=3)
    with h5py.File(out, "w") as f:
        x = f.create_dataset("X", (n, maxlen), np.float32, chunks=(min(n, (1 << 20) // (4 * maxlen)), maxlen), **gzip)
        offset = 0
        for p, r, length in zip(paths, rows, lens):
            with h5py.File(p, "r") as src:
                data = src["data"][()]
            block = np.full((r, maxlen), pad_value, np.float32)
            block[:, :length] = data
            del data
            x[offset:offset + r] = block
            offset += r
        f.create_dataset("labels", data=merged.labels, chunks=(min(n, 65536),), **gzip)
        f.create_dataset("label_names", data=np.array(merged.label_names, dtype="S"), chunks=(1,), **gzip)
        f["cube_shapes"] = np.array(shapes, np.int32)
        f["cube_resolutions"] = np.array(resolutions, np.float64)
        f["scanlens"] = np.array(lens, np.int32)
        f["unsupervised"] = np.uint8(0)


def _conversion_peak(n_files: int) -> tuple[int, int]:
    """Peak resident memory (bytes) of a fresh process before and after it
    converts n_files of the benchmark's scan files."""
    import subprocess

    paths = _convert_inputs(n_files)
    out = os.path.join(scratch_dir(), f"peak{n_files}.h5vekd")
    # VmHWM of /proc, not ru_maxrss: the latter keeps the high-water mark of the
    # forking parent (this process, holding the benchmark's data) across exec.
    code = (
        "from vekbase import _vekbase as vb\n"
        "def peak():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith('VmHWM:'):\n"
        "            return int(line.split()[1]) * 1024\n"
        "before = peak()\n"
        f"vb.io.convert_h5vek_to_h5vekd({paths!r}, {out!r})\n"
        "print(before, peak())\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    os.remove(out)
    before, after = map(int, result.stdout.split())
    return before, after


@workload("io.convert 8 files x 50 MB", target=2.5, reference="h5py, same two passes",
          megabytes=_CONVERT_FILES * _CONVERT_SIGNALS * FILE_SCANLEN / 1e6, max_repeats=2)
def _convert() -> Case:
    paths = _convert_inputs(_CONVERT_FILES)
    ours_path = os.path.join(scratch_dir(), "convert.h5vekd")
    ref_path = os.path.join(scratch_dir(), "convert_h5py.h5vekd")

    def ours():
        vb.io.convert_h5vek_to_h5vekd(paths, ours_path)
        return ours_path

    def reference():
        _h5py_convert(paths, ref_path)
        return ref_path

    def check(a: str, b: str) -> None:
        ours_ds, ref_ds = vb.VEKDataset.load(a), vb.VEKDataset.load(b)
        np.testing.assert_array_equal(ours_ds.X, ref_ds.X)
        np.testing.assert_array_equal(ours_ds.labels.labels, ref_ds.labels.labels)
        assert ours_ds.labels.label_names == ref_ds.labels.label_names
        assert ours_ds.cube_shapes == ref_ds.cube_shapes and ours_ds.scanlens == ref_ds.scanlens
        del ours_ds, ref_ds
        _print_sizes(a, b)
        # One file's int8 matrix and its float32 block, plus 64 MB, whatever the number of files.
        budget = _CONVERT_SIGNALS * FILE_SCANLEN * (1 + 4) + (64 << 20)
        for n in (_CONVERT_FILES, 2 * _CONVERT_FILES):
            before, after = _conversion_peak(n)
            print(f"    peak memory converting {n} files: {after / 2**20:.0f} MiB "
                  f"({(after - before) / 2**20:.0f} MiB above the {before / 2**20:.0f} MiB of the idle process; "
                  f"budget {budget / 2**20:.0f} MiB)", flush=True)
            assert after < budget, "the conversion's peak memory exceeds its budget"

    return Case(ours=ours, reference=reference, check=check)
