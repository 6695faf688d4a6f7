"""Zarr v3 stores of scans and dataset files: zarr-python and xarray read them
directly, a scan read back equals its source, and a store replaces only an
older store, once complete."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import vekbase
from interop_files import LAYOUTS, write_scan
from synthetic import assert_same_scan

zarr = pytest.importorskip("zarr")
xr = pytest.importorskip("xarray")
from vekbase import zarr_store  # noqa: E402  (needs zarr)


@pytest.fixture(scope="module", params=list(LAYOUTS), ids=list(LAYOUTS))
def scan_file(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("zarr") / "part.h5vek"
    write_scan(path, *LAYOUTS[request.param])
    return str(path)


@pytest.mark.parametrize("shard_chunks", [zarr_store.SHARD_CHUNKS, 2])
def test_a_scan_file_exported_reads_back_in_zarr_xarray_and_as_the_scan(scan_file, tmp_path, monkeypatch,
                                                                       shard_chunks):
    monkeypatch.setattr(zarr_store, "SHARD_CHUNKS", shard_chunks)
    store = tmp_path / "part.zarr"
    seen = []
    zarr_store.export_zarr(scan_file, store, progress=lambda done, total: seen.append((done, total)))
    source = vekbase.open_scan(scan_file, lazy=False)
    assert seen[0] == (0, len(source)) and seen[-1] == (len(source), len(source))
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)

    group = zarr.open_group(store, mode="r")
    signals = group["signals"]
    assert signals.metadata.zarr_format == 3 and signals.metadata.dimension_names == ("y", "x", "t")
    np.testing.assert_array_equal(signals[...], source.data.reshape(*source.shape, source.scanlen))
    assert signals.chunks[2] == source.scanlen  # whole A-scans
    assert signals.nbytes_stored() < signals.nbytes  # compressed
    n_chunks = int(np.prod([-(-n // c) for n, c in zip(signals.shape, signals.chunks)]))
    assert (signals.shards is not None) == (n_chunks > shard_chunks)
    np.testing.assert_array_equal(group["labels"][...], source.labels.values.reshape(source.shape))
    assert group["labels"].attrs["class_names"] == source.labels.names
    assert group.attrs["cellid"] == "cell 7" and group.attrs["samplerate"] == 250.0

    with xr.open_dataset(scan_file, engine="vekbase") as direct:
        xr.testing.assert_identical(xr.open_zarr(store).load(), direct.load())
    assert_same_scan(zarr_store.read_zarr(store), source)


@pytest.mark.parametrize("starts", [True, False])
def test_a_scan_in_memory_exported_and_read_back(tmp_path, starts):
    write_scan(tmp_path / "s.h5vek", 6, 11, 97, starts=starts)
    source = vekbase.open_scan(tmp_path / "s.h5vek", lazy=False).rotate(90)
    zarr_store.export_zarr(source, tmp_path / "s.zarr")
    assert_same_scan(zarr_store.read_zarr(tmp_path / "s.zarr"), source)
    memory = zarr.storage.MemoryStore()
    zarr_store.export_zarr(source, memory)
    assert_same_scan(zarr_store.read_zarr(memory), source)


def test_a_dataset_file_exported_opens_in_xarray_as_the_file(tmp_path):
    write_scan(tmp_path / "a.h5vek", 3, 5, 301, seed=1)
    write_scan(tmp_path / "b.h5vek", 40, 50, 700, seed=2)  # X in several chunks
    d = vekbase.Dataset.from_scans([str(tmp_path / "a.h5vek"), str(tmp_path / "b.h5vek")])
    d.split(0.25, by="block", seed=1)
    d.save(tmp_path / "set.h5vekd")
    zarr_store.export_zarr(tmp_path / "set.h5vekd", tmp_path / "set.zarr")
    with xr.open_dataset(tmp_path / "set.h5vekd", engine="vekbase") as direct:
        xr.testing.assert_identical(xr.open_zarr(tmp_path / "set.zarr").load(), direct.load())
    np.testing.assert_array_equal(zarr.open_group(tmp_path / "set.zarr", mode="r")["X"][...], d.X)


def test_a_store_replaces_an_older_store_and_nothing_else(tmp_path):
    write_scan(tmp_path / "s.h5vek", 3, 4, 50, seed=1)
    write_scan(tmp_path / "t.h5vek", 2, 2, 30, seed=2)
    store = tmp_path / "out.zarr"
    zarr_store.export_zarr(tmp_path / "s.h5vek", store)
    zarr_store.export_zarr(tmp_path / "t.h5vek", store)
    assert zarr_store.read_zarr(store).shape == (2, 2)
    folder = tmp_path / "photos.zarr"
    folder.mkdir()
    (folder / "keep.jpg").write_bytes(b"x")
    with pytest.raises(FileExistsError, match="not a Zarr store"):
        zarr_store.export_zarr(tmp_path / "s.h5vek", folder)
    assert os.listdir(folder) == ["keep.jpg"]

    def fail(done, total):
        if done:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        zarr_store.export_zarr(tmp_path / "s.h5vek", store, progress=fail)
    assert zarr_store.read_zarr(store).shape == (2, 2)  # the older store, whole
    assert sorted(os.listdir(tmp_path)) == ["out.zarr", "photos.zarr", "s.h5vek", "t.h5vek"]


@pytest.mark.parametrize("make, error, text", [
    (lambda p: None, FileNotFoundError, "No Zarr store"),
    (lambda p: zarr.open_group(p, mode="w").create_array("x", shape=(2,), dtype="int8"), ValueError,
     "not a scan's store: no 'signals' array"),
])
def test_reading_what_is_not_a_scan_store(tmp_path, make, error, text):
    make(str(tmp_path / "s.zarr"))
    with pytest.raises(error, match=re.escape(text)):
        zarr_store.read_zarr(tmp_path / "s.zarr")


def test_the_export_command(tmp_path):
    write_scan(tmp_path / "s.h5vek", 5, 6, 200)
    out = subprocess.run([sys.executable, "-m", "vekbase", "export", tmp_path / "s.h5vek", "-o", tmp_path / "s.zarr"],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert "30/30" in out.stderr and f"wrote {tmp_path / 's.zarr'}" in out.stderr
    assert_same_scan(zarr_store.read_zarr(tmp_path / "s.zarr"), vekbase.open_scan(tmp_path / "s.h5vek", lazy=False))
    bad = tmp_path / "bad.h5vek"
    bad.write_bytes(b"not hdf5")
    out = subprocess.run([sys.executable, "-m", "vekbase", "export", bad, "-o", tmp_path / "b.zarr", "-q"],
                         capture_output=True, text=True)
    assert out.returncode == 1 and out.stderr.count("\n") == 1 and str(bad) in out.stderr
    assert not (tmp_path / "b.zarr").exists() and not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
    out = subprocess.run([sys.executable, "-m", "vekbase", "export", bad, "-o", tmp_path / "b.npy"],
                         capture_output=True, text=True)
    assert out.returncode == 2 and "the output is a Zarr store, named like part.zarr" in out.stderr
