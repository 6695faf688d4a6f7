"""Writing a scan file's labels anew (io.write_labels): the samples copied as
stored where the layout allows it and written afresh where it does not, the rest
of the file kept, and refusals that leave the file as it was."""

import hashlib
import re

import h5py
import numpy as np
import pytest

import vekbase
from vekbase import io
import hdf5_library
from synthetic import echoes

# HDF5 1.10 reads the sizes of a chunk index with holes only by walking it once per
# chunk; such a dataset is written afresh there.
ONE_PASS_INDEX = (hdf5_library.version() or (1, 10, 0)) >= (1, 14, 0)

NLINES, COLS, SCANLEN = 9, 7, 301  # 63 signals: no chunk height divides them


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def stored_chunks(path):
    """Every stored chunk of `data` as (offset, filter mask, bytes)."""
    with h5py.File(path, "r") as f:
        ds = f["data"]
        if ds.chunks is None:
            return None
        chunks = []
        for i in range(ds.id.get_num_chunks()):
            info = ds.id.get_chunk_info(i)
            mask, raw = ds.id.read_direct_chunk(info.chunk_offset)
            chunks.append((info.chunk_offset, mask, raw))
        return sorted(chunks)


def header_attrs(path):
    with h5py.File(path, "r") as f:
        return {k: (v.decode() if isinstance(v, bytes) else v) for k, v in f["header"].attrs.items()}


# How the samples of a source are stored, and whether their chunks can move as stored.
LAYOUTS = {
    "ours": (None, True),
    "whole-row chunks, partial last": (dict(chunks=(4, SCANLEN), compression="gzip", compression_opts=6), True),
    "some chunks never written": ("sparse", ONE_PASS_INDEX),
    "chunks across columns": (dict(chunks=(4, 50), compression="gzip"), False),
    "shuffle and deflate": (dict(chunks=(4, SCANLEN), compression="gzip", shuffle=True), False),
    "contiguous": (dict(), False),
    "int16 samples": ("int16", False),
    "never written, fill 5": ("fill", False),
}


def make_source(path, layout, data):
    header = vekbase.Header(nlines=NLINES, cols=COLS, scanlen=SCANLEN, samplerate=125.0, tzero=700, resolution=20.0,
                            cellid="c7", extra={"operator": "kim"})
    old = vekbase.Labels(np.where(np.arange(NLINES * COLS) % 5 == 0, 1, 0), ["healthy", "crack"])
    vekbase.Scan.from_array(data, header, old, starts=np.arange(NLINES * COLS) - 3).save(path)
    if layout is None:
        return data
    with h5py.File(path, "a") as f:
        del f["data"]
        if layout == "int16":
            f.create_dataset("data", data=data.astype(np.int16), chunks=(4, SCANLEN), compression="gzip")
        elif layout in ("sparse", "fill"):
            ds = f.create_dataset("data", shape=data.shape, dtype=np.int8, chunks=(4, SCANLEN), compression="gzip",
                                  fillvalue=5 if layout == "fill" else 0)
            ds[:16] = data[:16]  # chunks 0-3 written, the rest never
            ds[40:44] = data[40:44]
            data = np.array(ds[:])
        else:
            f.create_dataset("data", data=data, **layout)
    # An attribute the library drops on reading, to see what a rewrite keeps.
    with h5py.File(path, "a") as f:
        f["header"].attrs["version"] = 3
    return data


@pytest.mark.parametrize("layout", LAYOUTS, ids=list(LAYOUTS))
@pytest.mark.parametrize("to_other_file", [False, True], ids=["in place", "save as"])
def test_labels_written_samples_kept(tmp_path, layout, to_other_file):
    creation, copies_stored = LAYOUTS[layout]
    source = tmp_path / "scan.h5vek"
    data = make_source(source, creation, echoes(np.random.default_rng(4), NLINES * COLS, SCANLEN))
    before_bytes, before_chunks, before_header = sha(source), stored_chunks(source), header_attrs(source)
    values = np.full(NLINES * COLS, -1, np.int8)
    values[[3, 10, 11, 62]] = [2, 0, 2, 1]
    output = tmp_path / "labelled.h5vek" if to_other_file else None

    copied = io.write_labels(source, vekbase.Labels(values, ["healthy", "void", "Delamination"]), output)

    written = output or source
    assert copied is copies_stored
    with h5py.File(written, "r") as f:
        np.testing.assert_array_equal(f["data"][:], data)
        assert f["data"].dtype == np.int8
        np.testing.assert_array_equal(f["labels"][:], values)
        assert [n.decode() for n in f["label_names"][:]] == ["healthy", "void", "Delamination"]
        np.testing.assert_array_equal(f["starts"][:], np.arange(NLINES * COLS) - 3)
        assert sorted(f) == ["data", "header", "label_names", "labels", "starts"]
    # The header as the library reads it, with the attribute it drops gone as every writer of ours drops it.
    expected_header = {k: v for k, v in before_header.items() if k != "version"}
    assert header_attrs(written) == expected_header
    if copies_stored:
        assert stored_chunks(written) == before_chunks
    scan = vekbase.open_scan(written, lazy=False)
    assert scan.labels.counts() == {"Delamination": 2, "healthy": 1, "unlabeled": 59, "void": 1}
    if to_other_file:
        assert sha(source) == before_bytes


@pytest.mark.parametrize("values, names, message", [
    (np.zeros(NLINES * COLS - 1, np.int8), ["healthy"], "write_h5vek_labels: 62 labels for the 63 signals of "),
    (np.full(NLINES * COLS, -2, np.int8), [], "Labels array contains invalid values (less than -1)."),
    (np.full(NLINES * COLS, 3, np.int8), ["healthy", "a"], "Label names list does not cover all label indices."),
    (np.ones(NLINES * COLS, np.int8), ["healthy", "a", "a"], "Duplicate label name found: a"),
])
def test_refused_labels_leave_the_file_alone(tmp_path, values, names, message):
    source = tmp_path / "scan.h5vek"
    make_source(source, None, echoes(np.random.default_rng(5), NLINES * COLS, SCANLEN))
    before = sha(source)
    with pytest.raises(ValueError, match=re.escape(message)):
        io.write_labels(source, vekbase.Labels(values, names))
    assert sha(source) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.h5vek"]


def test_refused_paths(tmp_path):
    source = tmp_path / "scan.h5vek"
    make_source(source, None, echoes(np.random.default_rng(6), NLINES * COLS, SCANLEN))
    labels = vekbase.Labels(np.zeros(NLINES * COLS, np.int8), ["healthy"])
    with pytest.raises(FileNotFoundError):
        io.write_labels(tmp_path / "missing.h5vek", labels)
    with pytest.raises(ValueError, match=re.escape("Unsupported file extension for path: ")):
        io.write_labels(source, labels, tmp_path / "out.h5")
    with pytest.raises(FileNotFoundError):
        io.write_labels(source, labels, tmp_path / "no" / "out.h5vek")
    (tmp_path / "text.h5vek").write_text("not HDF5")
    with pytest.raises(RuntimeError, match=re.escape(f"write_h5vek_labels({tmp_path / 'text.h5vek'})")):
        io.write_labels(tmp_path / "text.h5vek", labels)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.h5vek", "text.h5vek"]


def test_damaged_chunk_index_is_refused_before_writing(tmp_path):
    """A chunk whose stored size cannot be the chunk's is refused, as the readers refuse it."""
    source = tmp_path / "scan.h5vek"
    rng = np.random.default_rng(7)
    make_source(source, None, echoes(rng, NLINES * COLS, SCANLEN))
    with h5py.File(source, "a") as f:  # a stored chunk of 3 bytes for 19 kB of samples
        ds = f["data"]
        ds.id.write_direct_chunk((0, 0), b"\x78\x9c\x03")
    before = sha(source)
    with pytest.raises(RuntimeError, match="chunk at row 0 of 'data' is corrupt"):
        io.write_labels(source, vekbase.Labels(np.zeros(NLINES * COLS, np.int8), ["healthy"]))
    assert sha(source) == before
