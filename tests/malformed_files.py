"""Malformed and hostile .h5vek / .h5vekd files, written with h5py.

Each case is a file that violates the layout its reader expects (wrong rank,
wrong type class or size, absurd extents, lists whose lengths disagree,
attributes of unexpected types, text that is not UTF-8, links and storage that
lead outside the file, filters HDF5 does not carry) together with what every
reader must answer: a Python exception of a given type whose message starts with
the operation and the path and names the object, or, for the few messages the
file format fixes word for word, exactly that message.  A second, shorter table
holds hostile files that are nevertheless valid (strings without a terminating
NUL, empty strings, chunk shapes of every kind): those must read.

    python tests/malformed_files.py FOLDER           # writes every file into FOLDER
    python tests/malformed_files.py --table FOLDER   # and prints what each reader makes of it
"""

from __future__ import annotations

import dataclasses
import os
import sys
import zlib
from pathlib import Path
from typing import Callable

import h5py
import numpy as np

BIG = 2**40
HUGE = 2**62  # elements whose bytes wrap around 64 bits

SCAN_READERS = ("io.read_h5vek", "VEKScan", "VEKScan(mmap=True).load")
DATASET_READERS = ("io.read_h5vekd", "VEKDataset.load", "io.read_h5vekd_split")
# Readers of parts of a file: a file's matrix kept open (a few rows of it), a
# deferred scan's first and last signals, a C-scan computed chunk by chunk.  They
# meet the faults of the file itself and of its matrix (cases marked `matrix`),
# and must read every valid file.
SCAN_PART_READERS = ("io.RowReader", "VEKScan(mmap=True)._take_rows", "io.cscan")
DATASET_PART_READERS = ("io.RowReader",)
# The train/test split is read by its own reader only; the others ignore it.
SPLIT_READERS = ("io.read_h5vekd_split",)

# Readers that open a scan file deferred (labels before the samples).
DEFERRED_READERS = ("VEKScan(mmap=True).load", "VEKScan(mmap=True)._take_rows", "io.cscan")

# The operation each reader names in its messages.
OPERATION = {
    "io.read_h5vek": "read_h5vek",
    "VEKScan": "read_h5vek",
    "VEKScan(mmap=True).load": "read_h5vek_lazy",
    "VEKScan(mmap=True)._take_rows": "read_h5vek_lazy",
    "io.cscan": "read_h5vek_lazy",
    "io.read_h5vekd": "read_h5vekd",
    "VEKDataset.load": "read_h5vekd",
    "io._h5vekd_info": "read_h5vekd",
    "io.read_h5vekd_split": "read_h5vekd",
}


@dataclasses.dataclass(frozen=True)
class Outcome:
    """What one reader makes of a file where it differs from the case's answer."""

    error: str = ""  # empty: the file reads
    detail: str = ""  # follows "<operation>(<path>): "
    exact: str = ""  # the whole message


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    suffix: str  # ".h5vek" or ".h5vekd"
    build: Callable[[h5py.File, Path], None] | None  # None: `raw` bytes instead of HDF5
    error: str = ""  # Python exception type; empty for a file that must read
    detail: str = ""  # follows "<operation>(<path>): " in the message
    exact: str = ""  # the whole message, for texts the format fixes
    deferred: str = ""  # the detail of the deferred reader where it differs
    deferred_error: str = ""  # and its exception type
    raw: bytes | None = b""  # None: a folder
    only: tuple[str, ...] = ()  # the readers concerned, when not all of its kind
    matrix: bool = False  # a fault of the file itself or of its matrix, which readers of parts meet too
    parts: tuple[tuple[str, Outcome], ...] = ()  # readers whose answer differs

    @property
    def readers(self) -> tuple[str, ...]:
        if self.only:
            return self.only
        scan = self.suffix == ".h5vek"
        whole = SCAN_READERS if scan else DATASET_READERS
        return whole + ((SCAN_PART_READERS if scan else DATASET_PART_READERS) if self.matrix or not self.error else ())

    def differs(self, reader: str) -> Outcome | None:
        return dict(self.parts).get(reader)

    def reads(self, reader: str) -> bool:
        other = self.differs(reader)
        return not (other.error if other else self.error)

    def path(self, folder: Path) -> Path:
        return Path(folder) / (self.name + self.suffix)

    def write(self, folder: Path) -> Path:
        path = self.path(folder)
        if self.build is None and self.raw is None:
            path.mkdir()
        elif self.build is None:
            path.write_bytes(self.raw)
        else:
            with h5py.File(path, "w") as f:
                self.build(f, Path(folder))
        return path

    def operation(self, reader: str) -> str:
        if reader == "io.RowReader":  # either kind of file, named as its eager reader names it
            return "read_h5vek" if self.suffix == ".h5vek" else "read_h5vekd"
        return OPERATION[reader]

    def error_for(self, reader: str) -> str:
        other = self.differs(reader)
        if other:
            return other.error
        return self.deferred_error if self.deferred_error and reader in DEFERRED_READERS else self.error

    def expected(self, reader: str, path: Path) -> str:
        other = self.differs(reader)
        if other:
            return other.exact or f"{self.operation(reader)}({path}): {other.detail}"
        if self.deferred and reader in DEFERRED_READERS:
            return f"{self.operation(reader)}({path}): {self.deferred}"
        return self.exact or f"{self.operation(reader)}({path}): {self.detail}"


# --- building blocks -----------------------------------------------------------------

ROWS, COLS = 4, 6


def header(f, **attrs):
    g = f.create_group("header")
    for k, v in {"scanspline": ROWS, "nlines": 1, "scanlen": COLS, "samplerate": 100.0, **attrs}.items():
        g.attrs[k] = v
    return g


def scan(f, **replace):
    """A valid scan file, then each object named in `replace` removed (None) or
    replaced by the value given."""
    header(f)
    f["data"] = np.arange(ROWS * COLS, dtype=np.int8).reshape(ROWS, COLS)
    f["labels"] = np.array([0, 1, -1, 0], np.int8)
    f["label_names"] = np.array([b"healthy", b"crack"])
    f["starts"] = np.array([0, 3, -1, 2], np.int32)
    for name, value in replace.items():
        del f[name]
        if value is not None:
            f[name] = value


def unwritten(shape, dtype=np.int8, chunks=None):
    """A chunked dataset of any size whose chunks were never written."""
    return lambda f, name: f.create_dataset(name, shape=shape, dtype=dtype, chunks=chunks or (1,) * len(shape),
                                            maxshape=(None,) * len(shape))


def scan_with(name, make, **replace):
    def build(f, folder):
        scan(f, **{name: None}, **replace)
        make(f, name)
    return build


def other_file(folder: Path) -> str:
    path = folder / "other.h5"
    with h5py.File(path, "w") as f:
        f["data"] = np.ones((ROWS, COLS), np.int8)
        f["labels"] = np.zeros(ROWS, np.int8)
        f["X"] = np.ones((ROWS, COLS), np.float32)
        f.create_group("header")
    return str(path)


def external_link(name):
    def build(f, folder):
        scan(f, **{name: None})
        f[name] = h5py.ExternalLink(other_file(folder), "/" + ("header" if name == "header" else name))
    return build


def soft_link(name, target="/nowhere"):
    def build(f, folder):
        scan(f, **{name: None}) if name != "header" else scan_without_header(f)
        f[name] = h5py.SoftLink(target)
    return build


def scan_without_header(f):
    scan(f)
    del f["header"]


def external_storage(name, dtype, shape):
    def build(f, folder):
        raw = folder / (name + ".bin")
        nbytes = int(np.prod(shape)) * np.dtype(dtype).itemsize
        raw.write_bytes(bytes(nbytes))
        scan(f, **{name: None})
        f.create_dataset(name, shape=shape, dtype=dtype, external=[(str(raw), 0, nbytes)])
    return build


def virtual(name, dtype, shape):
    def build(f, folder):
        scan(f, **{name: None})
        layout = h5py.VirtualLayout(shape=shape, dtype=dtype)
        layout[:] = h5py.VirtualSource(other_file(folder), name, shape=shape, dtype=dtype)
        f.create_virtual_dataset(name, layout)
    return build


def with_filter(filter_id, flags=h5py.h5z.FLAG_OPTIONAL):
    def build(f, folder):
        scan(f, data=None)
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((ROWS, COLS))
        dcpl.set_filter(filter_id, flags, ())
        h5py.h5d.create(f.id, b"data", h5py.h5t.NATIVE_INT8, h5py.h5s.create_simple((ROWS, COLS)), dcpl=dcpl)
    return build


def attribute(name, value, dtype=None):
    def build(f, folder):
        scan(f)
        f["header"].attrs.create(name, value, dtype=dtype)
    return build


def invalid_utf8_attribute_name(f, folder):
    scan(f)
    f["header"].attrs.create(b"gain\xff", 3)


def null_attribute(f, folder):
    scan(f)
    f["header"].attrs.create("scanlen", h5py.Empty("i8"))


def reference_attribute(f, folder):
    scan(f)
    f["header"].attrs.create("scanlen", f["data"].ref, dtype=h5py.ref_dtype)


def vlen_int_attribute(f, folder):
    scan(f)
    value = np.empty((), dtype=h5py.vlen_dtype(np.int64))
    value[()] = np.arange(3)
    f["header"].attrs.create("scanlen", value)


def huge_chunk_claim(f, folder):
    """A three-row matrix in one chunk declared ~4 GB wide, holding a few bytes."""
    scan(f, data=None, labels=None, starts=None)
    ds = f.create_dataset("data", shape=(3, 1000), maxshape=(None, 1000), chunks=(4_000_000, 1000), dtype=np.int8,
                          compression="gzip")
    ds.id.write_direct_chunk((0, 0), zlib.compress(bytes(1000)))



def not_a_dataset(name):
    def build(f, folder):
        scan(f, **{name: None})
        f.create_group(name)
    return build


def header_dataset(f, folder):
    scan_without_header(f)
    f["header"] = np.zeros(3)


def compound(shape):
    return np.zeros(shape, dtype=[("a", "i1"), ("b", "f4")])


# --- the .h5vek table ------------------------------------------------------------------

R, V, M, O = "RuntimeError", "ValueError", "MemoryError", "OverflowError"
MEMORY = "bytes of memory, more than this machine has"

SCAN_CASES = [
    # the file itself and its top-level objects
    Case("not_hdf5", ".h5vek", None, R, "not an HDF5 file", raw=b"A-scans, honestly.\n" * 40),
    Case("folder", ".h5vek", None, R, "not a regular file", raw=None),
    Case("zero_bytes", ".h5vek", None, R, "not an HDF5 file", raw=b""),
    Case("empty_hdf5", ".h5vek", lambda f, d: None, R, "no 'header' group"),
    Case("header_is_dataset", ".h5vek", header_dataset, R, "'header' is not a group"),
    Case("header_soft_link", ".h5vek", soft_link("header"), R, "'header' is a soft link"),
    Case("header_external_link", ".h5vek", external_link("header"), R, "'header' is an external link"),
    Case("no_data", ".h5vek", lambda f, d: scan(f, data=None), R, "no 'data' dataset"),
    Case("data_is_group", ".h5vek", not_a_dataset("data"), R, "'data' is not a dataset"),
    Case("data_soft_link", ".h5vek", soft_link("data", "/labels"), R, "'data' is a soft link"),
    # objects that would make HDF5 read other files or load code
    Case("data_external_link", ".h5vek", external_link("data"), R, "'data' is an external link"),
    Case("labels_external_link", ".h5vek", external_link("labels"), R, "'labels' is an external link"),
    Case("data_external_storage", ".h5vek", external_storage("data", np.int8, (ROWS, COLS)), R,
         "'data' keeps its values in external files"),
    Case("starts_external_storage", ".h5vek", external_storage("starts", np.int32, (ROWS,)), R,
         "'starts' keeps its values in external files"),
    Case("data_virtual", ".h5vek", virtual("data", np.int8, (ROWS, COLS)), R, "'data' is a virtual dataset"),
    Case("labels_virtual", ".h5vek", virtual("labels", np.int8, (ROWS,)), R, "'labels' is a virtual dataset"),
    Case("data_lzf_filter", ".h5vek", with_filter(32000), R, "'data' needs filter 32000, which is not built into HDF5"),
    Case("data_bzip2_filter", ".h5vek", with_filter(307), R, "'data' needs filter 307"),
    # rank
    Case("data_scalar", ".h5vek", lambda f, d: scan(f, data=np.int8(3)), R, exact="'data' dataset must be 2-D"),
    Case("data_null", ".h5vek", lambda f, d: scan(f, data=h5py.Empty("i1")), R, exact="'data' dataset must be 2-D"),
    Case("data_rank1", ".h5vek", lambda f, d: scan(f, data=np.zeros(ROWS, np.int8)), R,
         exact="'data' dataset must be 2-D"),
    Case("data_rank3", ".h5vek", lambda f, d: scan(f, data=np.zeros((ROWS, COLS, 2), np.int8)), R,
         exact="'data' dataset must be 2-D"),
    # type class
    Case("data_float", ".h5vek", lambda f, d: scan(f, data=np.zeros((ROWS, COLS), np.float32)), R,
         "'data' must be an integer dataset"),
    Case("data_string", ".h5vek", lambda f, d: scan(f, data=np.full((ROWS, COLS), b"ab")), R,
         "'data' must be an integer dataset"),
    Case("data_compound", ".h5vek", lambda f, d: scan(f, data=compound((ROWS, COLS))), R,
         "'data' must be an integer dataset"),
    Case("data_enum", ".h5vek", lambda f, d: scan(f, data=np.zeros((ROWS, COLS), bool)), R,
         "'data' must be an integer dataset"),
    Case("data_opaque", ".h5vek", lambda f, d: scan(f, data=np.zeros((ROWS, COLS), "V2")), R,
         "'data' must be an integer dataset"),
    Case("labels_float", ".h5vek", lambda f, d: scan(f, labels=np.zeros(ROWS)), R,
         "'labels' must be an integer dataset"),
    Case("starts_string", ".h5vek", lambda f, d: scan(f, starts=np.array([b"0"] * ROWS)), R,
         "'starts' must be an integer dataset"),
    Case("label_names_numbers", ".h5vek", lambda f, d: scan(f, label_names=np.arange(2)), R,
         exact="expected a string dataset"),
    # type size: values the memory type cannot hold
    Case("data_int16_values", ".h5vek", lambda f, d: scan(f, data=np.full((ROWS, COLS), 300, np.int16)), R,
         "'data' holds values outside the range of int8"),
    Case("labels_uint64_values", ".h5vek", lambda f, d: scan(f, labels=np.array([0, 1, 2**63, 0], np.uint64)), R,
         "'labels' holds values outside the range of int8"),
    Case("starts_int64_values", ".h5vek", lambda f, d: scan(f, starts=np.array([0, 2**40, 0, 0], np.int64)), R,
         "'starts' holds values outside the range of int32"),
    # extents
    # The deferred reader opens the file before it reads `data`: it first needs
    # labels for every signal.
    Case("data_2e40_rows", ".h5vek", scan_with("data", unwritten((BIG, 1)), labels=None, starts=None), M,
         "'data' (1099511627776 x 1 values)", deferred="labels for the 1099511627776 signals of 'data'"),
    Case("data_2e40_cols", ".h5vek", scan_with("data", unwritten((1, BIG)), labels=np.zeros(1, np.int8), starts=None),
         M, "'data' (1 x 1099511627776 values)"),
    Case("data_2e40_squared", ".h5vek", scan_with("data", unwritten((BIG, BIG)), labels=None, starts=None), O,
         exact="array2d: rows*cols overflows size_t", deferred="labels for the 1099511627776 signals of 'data'",
         deferred_error=M),
    Case("data_zero_rows", ".h5vek", lambda f, d: scan(f, data=np.zeros((0, COLS), np.int8), labels=None), V,
         exact="Labels array cannot be empty."),
    Case("labels_2e40", ".h5vek", scan_with("labels", unwritten((BIG,))), M, "'labels' (1099511627776 values)"),
    Case("starts_2e40", ".h5vek", scan_with("starts", unwritten((BIG,), np.int32)), M,
         "'starts' (1099511627776 values)"),
    Case("label_names_2e40", ".h5vek", scan_with("label_names", unwritten((BIG,), "S8")), M,
         "'label_names' (1099511627776 strings)"),
    # extents whose bytes do not fit in 64 bits: refused before the product wraps
    Case("starts_2e62", ".h5vek", scan_with("starts", unwritten((HUGE,), np.int32)), M,
         f"'starts' ({HUGE} values) would take more bytes of memory than can be addressed"),
    Case("label_names_2e62", ".h5vek", scan_with("label_names", unwritten((HUGE,), "S8")), M,
         f"'label_names' ({HUGE} strings) would take more bytes of memory than can be addressed"),
    Case("label_names_vlen_2e62", ".h5vek", scan_with("label_names", unwritten((HUGE,), h5py.string_dtype())), M,
         f"'label_names' ({HUGE} strings) would take more bytes of memory than can be addressed"),
    Case("unlabeled_2e40_rows", ".h5vek", lambda f, d: scan(f, data=None, labels=None) or
         unwritten((BIG, 0))(f, "data"), M, "labels for the 1099511627776 signals of 'data'"),
    # lengths that disagree
    Case("labels_fewer_than_rows", ".h5vek", lambda f, d: scan(f, labels=np.array([0, 1, 0], np.int8)), R,
         "'labels' holds 3 values for 4 signals"),
    Case("starts_more_than_rows", ".h5vek", lambda f, d: scan(f, starts=np.zeros(7, np.int32)), R,
         "'starts' holds 7 values for 4 signals"),
    # header attributes
    Case("attribute_array", ".h5vek", attribute("scanlen", np.arange(3)), R,
         "header attribute 'scanlen' holds 3 values instead of one"),
    Case("attribute_null", ".h5vek", null_attribute, R, "header attribute 'scanlen' holds 0 values instead of one"),
    Case("attribute_compound", ".h5vek", attribute("scanlen", compound(())), R,
         "header attribute 'scanlen' holds a value of compound type, which is neither a number nor text"),
    Case("attribute_opaque", ".h5vek", attribute("tzero", np.void(b"\1\2\3\4")), R,
         "header attribute 'tzero' holds a value of opaque type"),
    Case("attribute_reference", ".h5vek", reference_attribute, R,
         "header attribute 'scanlen' holds a value of reference type"),
    Case("attribute_vlen_sequence", ".h5vek", vlen_int_attribute, R,
         "header attribute 'scanlen' holds a value of variable-length sequence type"),
    # text
    Case("attribute_invalid_utf8", ".h5vek", attribute("mode", np.bytes_(b"echo\xff")), R,
         "header attribute 'mode' is not valid UTF-8 text"),
    Case("attribute_vlen_invalid_utf8", ".h5vek",
         attribute("cellid", b"c\xc3\x28", dtype=h5py.string_dtype("utf-8")), R,
         "header attribute 'cellid' is not valid UTF-8 text"),
    Case("attribute_name_invalid_utf8", ".h5vek", invalid_utf8_attribute_name, R,
         "the name of header attribute 'gain\\xff' is not valid UTF-8 text"),
    Case("label_names_invalid_utf8", ".h5vek",
         lambda f, d: scan(f, label_names=np.array([b"healthy", b"cr\xe2\x82ck"])), R,
         "element 1 of 'label_names' is not valid UTF-8 text"),
    Case("label_names_vlen_invalid_utf8", ".h5vek",
         lambda f, d: scan(f, label_names=np.array([b"healthy", b"\xed\xa0\x80"], dtype=h5py.string_dtype())), R,
         "element 1 of 'label_names' is not valid UTF-8 text"),
    # chunks and storage
    Case("data_huge_chunk_claim", ".h5vek", huge_chunk_claim, R,
         "chunk at row 0 of 'data' is corrupt (its stored size is too small to inflate to the chunk size)"),
]


# --- hostile but valid files: these read ---------------------------------------------------


def nul_less_strings(f, folder):
    scan(f, label_names=None)
    t = h5py.h5t.C_S1.copy()
    t.set_size(7)
    t.set_strpad(h5py.h5t.STR_NULLPAD)
    names = f.create_dataset("label_names", (2,), dtype=h5py.Datatype(t))
    names[...] = np.array([b"healthy", b"crack"], "S7")  # "healthy" fills its 7 bytes: no NUL
    f["header"].attrs.create("mode", np.bytes_(b"through"), dtype=h5py.Datatype(t))


def empty_vlen_strings(f, folder):
    scan(f, label_names=np.array(["healthy", ""], dtype=h5py.string_dtype()))
    f["header"].attrs.create("cellid", "", dtype=h5py.string_dtype())
    f["header"].attrs.create("note", "", dtype=h5py.string_dtype())


def chunked(chunks, **options):
    def build(f, folder):
        scan(f, data=None)
        f.create_dataset("data", data=np.arange(ROWS * COLS, dtype=np.int8).reshape(ROWS, COLS), chunks=chunks,
                         **options)
    return build


def compact(f, folder):
    scan(f, data=None)
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_layout(h5py.h5d.COMPACT)
    ds = h5py.h5d.create(f.id, b"data", h5py.h5t.NATIVE_INT8, h5py.h5s.create_simple((ROWS, COLS)), dcpl=dcpl)
    ds.write(h5py.h5s.ALL, h5py.h5s.ALL, np.arange(ROWS * COLS, dtype=np.int8).reshape(ROWS, COLS))


VALID_SCAN_CASES = [
    Case("nul_less_strings", ".h5vek", nul_less_strings),
    Case("empty_vlen_strings", ".h5vek", empty_vlen_strings),
    Case("chunk_1x1", ".h5vek", chunked((1, 1), compression="gzip")),
    Case("chunk_3x2", ".h5vek", chunked((3, 2), compression="gzip")),
    Case("chunk_beyond_extents", ".h5vek", chunked((64, 64), maxshape=(None, None), compression="gzip")),
    Case("chunk_rows_beyond_extent", ".h5vek", chunked((1000, COLS), maxshape=(None, COLS), compression="gzip")),
    Case("chunk_unlimited_no_filter", ".h5vek", chunked((3, COLS), maxshape=(None, None))),
    Case("compact_layout", ".h5vek", compact),
    Case("zero_columns", ".h5vek", lambda f, d: scan(f, data=np.zeros((ROWS, 0), np.int8)) or
         f["header"].attrs.modify("scanlen", 0)),
    Case("labels_int16_in_range", ".h5vek", lambda f, d: scan(f, labels=np.array([0, 1, -1, 0], np.int16))),
]

# --- the .h5vekd table -----------------------------------------------------------------------


def dataset(f, **replace):
    """A valid dataset file, then each object named in `replace` removed (None)
    or replaced by the value given."""
    f["X"] = np.arange(ROWS * COLS, dtype=np.float32).reshape(ROWS, COLS)
    f["labels"] = np.array([0, 1, -1, 0], np.int8)
    f["label_names"] = np.array([b"healthy", b"crack"])
    f["cube_shapes"] = np.array([[2, 2]], np.int32)
    f["cube_resolutions"] = np.array([1.5])
    f["scanlens"] = np.array([COLS], np.int32)
    f["unsupervised"] = np.uint8(0)
    f["Z"] = np.ones((ROWS, 3), np.float32)
    f["V"] = np.ones((ROWS, 2), np.float32)
    for name, value in replace.items():
        del f[name]
        if value is not None:
            f[name] = value


def in_dataset(make, name, **replace):
    def build(f, folder):
        dataset(f, **{name: None}, **replace)
        make(f, folder, name)
    return build


def d_external_link(f, folder, name):
    f[name] = h5py.ExternalLink(other_file(folder), "/X")


def d_virtual(f, folder, name):
    layout = h5py.VirtualLayout(shape=(ROWS, COLS), dtype=np.float32)
    layout[:] = h5py.VirtualSource(other_file(folder), "X", shape=(ROWS, COLS), dtype=np.float32)
    f.create_virtual_dataset(name, layout)


def d_external_storage(f, folder, name):
    raw = folder / (name + ".bin")
    raw.write_bytes(bytes(ROWS * COLS * 4))
    f.create_dataset(name, shape=(ROWS, COLS), dtype=np.float32, external=[(str(raw), 0, ROWS * COLS * 4)])


def d_lzf(f, folder, name):
    f.create_dataset(name, data=np.zeros((ROWS, COLS), np.float32), compression="lzf")


def d_unwritten(shape, dtype=np.float32):
    return lambda f, folder, name: unwritten(shape, dtype)(f, name)


D = ".h5vekd"
LABELS_OUT_OF_STEP = "'labels' holds 3 values for the 4 rows of 'X'"

DATASET_CASES = [
    Case("d_not_hdf5", D, None, R, "not an HDF5 file", raw=b"X, Z and V\n" * 50),
    Case("d_damaged_superblock", D, None, R, "H5Fopen failed", raw=b"\x89HDF\r\n\x1a\n" + bytes(100)),
    Case("d_zero_bytes", D, None, R, "not an HDF5 file", raw=b""),
    Case("d_X_is_group", D, in_dataset(lambda f, d, n: f.create_group(n), "X"), R, "'X' is not a dataset"),
    Case("d_X_external_link", D, in_dataset(d_external_link, "X"), R, "'X' is an external link"),
    Case("d_Z_external_link", D, in_dataset(d_external_link, "Z"), R, "'Z' is an external link"),
    Case("d_X_virtual", D, in_dataset(d_virtual, "X"), R, "'X' is a virtual dataset"),
    Case("d_V_external_storage", D, in_dataset(d_external_storage, "V"), R, "'V' keeps its values in external files"),
    Case("d_X_lzf_filter", D, in_dataset(d_lzf, "X"), R, "'X' needs filter 32000, which is not built into HDF5"),
    Case("d_X_rank1", D, lambda f, d: dataset(f, X=np.zeros(ROWS, np.float32)), R, exact="expected a 2-D dataset"),
    Case("d_Z_rank3", D, lambda f, d: dataset(f, Z=np.zeros((ROWS, 2, 2), np.float32)), R,
         exact="expected a 2-D dataset"),
    Case("d_X_scalar", D, lambda f, d: dataset(f, X=np.float32(1)), R, exact="expected a 2-D dataset"),
    Case("d_X_strings", D, lambda f, d: dataset(f, X=np.full((ROWS, COLS), b"x")), R, "'X' must be a numeric dataset"),
    Case("d_V_compound", D, lambda f, d: dataset(f, V=compound((ROWS, 2))), R, "'V' must be a numeric dataset"),
    Case("d_X_float64_values", D, lambda f, d: dataset(f, X=np.full((ROWS, COLS), 1e300)), R,
         "'X' holds values outside the range of float32"),
    Case("d_X_2e40_rows", D, in_dataset(d_unwritten((BIG, 1)), "X", labels=None), M,
         "'X' (1099511627776 x 1 values)"),
    Case("d_Z_2e40_cols", D, in_dataset(d_unwritten((ROWS, BIG)), "Z"), M, "'Z' (4 x 1099511627776 values)"),
    Case("d_labels_2e40", D, in_dataset(d_unwritten((BIG,), np.int8), "labels"), M,
         "'labels' (1099511627776 values)"),
    Case("d_X_2e31_squared", D, in_dataset(d_unwritten((2**31, 2**31)), "X", labels=None), M,
         f"'X' ({2**31} x {2**31} values) would take more bytes of memory than can be addressed"),
    Case("d_scanlens_2e62", D, in_dataset(d_unwritten((HUGE,), np.int32), "scanlens"), M,
         f"'scanlens' ({HUGE} values) would take more bytes of memory than can be addressed"),
    Case("d_cube_resolutions_2e62", D, in_dataset(d_unwritten((HUGE,), np.float64), "cube_resolutions"), M,
         f"'cube_resolutions' ({HUGE} values) would take more bytes of memory than can be addressed"),
    Case("d_cube_shapes_2e61_rows", D, in_dataset(d_unwritten((HUGE // 2, 2), np.int32), "cube_shapes"), M,
         f"'cube_shapes' ({HUGE} values) would take more bytes of memory than can be addressed"),
    Case("d_labels_fewer_than_rows", D, lambda f, d: dataset(f, labels=np.array([0, 1, 0], np.int8)), R,
         LABELS_OUT_OF_STEP),
    Case("d_labels_int16_values", D, lambda f, d: dataset(f, labels=np.array([0, 1, 200, 0], np.int16)), R,
         "'labels' holds values outside the range of int8"),
    Case("d_labels_float", D, lambda f, d: dataset(f, labels=np.zeros(ROWS)), R,
         "'labels' must be an integer dataset"),
    Case("d_label_names_numbers", D, lambda f, d: dataset(f, label_names=np.arange(2)), R,
         exact="expected a string dataset"),
    Case("d_label_names_invalid_utf8", D, lambda f, d: dataset(f, label_names=np.array([b"healthy", b"\xc0\xaf"])),
         R, "element 1 of 'label_names' is not valid UTF-8 text"),
    Case("d_cube_shapes_rank1", D, lambda f, d: dataset(f, cube_shapes=np.array([2, 2], np.int32)), R,
         exact="'cube_shapes' dataset must be 2-D"),
    Case("d_cube_shapes_3_columns", D, lambda f, d: dataset(f, cube_shapes=np.array([[2, 2, 1]], np.int32)), R,
         "'cube_shapes' must have 2 columns (nlines, cols), not 3"),
    Case("d_cube_shapes_float", D, lambda f, d: dataset(f, cube_shapes=np.array([[2.0, 2.0]])), R,
         "'cube_shapes' must be an integer dataset"),
    Case("d_cube_shapes_int64_values", D, lambda f, d: dataset(f, cube_shapes=np.array([[2**33, 2]], np.int64)), R,
         "'cube_shapes' holds values outside the range of int32"),
    Case("d_cube_shapes_more_signals", D, lambda f, d: dataset(f, cube_shapes=np.array([[2, 2], [30000, 30000]],
                                                                                      np.int32)), R,
         "'cube_shapes' describes 900000004 signals for the 4 rows of 'X'"),
    Case("d_cube_shapes_negative", D, lambda f, d: dataset(f, cube_shapes=np.array([[-2, -2]], np.int32)), R,
         "'cube_shapes' holds a negative extent (-2 x -2)"),
    Case("d_scanlens_float", D, lambda f, d: dataset(f, scanlens=np.array([6.0])), R,
         "'scanlens' must be an integer dataset"),
    Case("d_cube_resolutions_strings", D, lambda f, d: dataset(f, cube_resolutions=np.array([b"1.5"])), R,
         "'cube_resolutions' must be a numeric dataset"),
    Case("d_unsupervised_two_values", D, lambda f, d: dataset(f, unsupervised=np.array([0, 1], np.uint8)), R,
         "'unsupervised' holds 2 values instead of one"),
    Case("d_unsupervised_string", D, lambda f, d: dataset(f, unsupervised=np.bytes_(b"no")), R,
         "'unsupervised' must be an integer dataset"),
]



def with_split(**replace):
    """A valid dataset file with a train/test split, then each object of the
    split group named in `replace` removed (None) or replaced by the value."""
    def build(f, folder):
        dataset(f)
        g = f.create_group("split")
        g["train_indices"] = np.array([0, 2], np.int64)
        g["test_indices"] = np.array([3], np.int64)
        g["settings"] = np.array([b'{"by": "random"}'])
        for name, value in replace.items():
            del g[name]
            if callable(value):
                value(g, folder, name)
            elif value is not None:
                g[name] = value
    return build


def split_case(name, build, detail="", error=R, **options):
    return Case(name, D, build, error, detail, only=SPLIT_READERS, **options)


def s_external_link(g, folder, name):
    g[name] = h5py.ExternalLink(other_file(folder), "/X")


SPLIT_CASES = [
    split_case("d_split_is_dataset", lambda f, d: dataset(f) or f.create_dataset("split", data=np.arange(3)),
               "'split' is not a group"),
    split_case("d_split_train_beyond_X", with_split(train_indices=np.array([0, 4])),
               "'split/train_indices' holds the row 4, outside the 4 rows of 'X'"),
    split_case("d_split_test_negative", with_split(test_indices=np.array([-1], np.int8)),
               "'split/test_indices' holds the row -1, outside the 4 rows of 'X'"),
    split_case("d_split_train_rank2", with_split(train_indices=np.array([[0, 1]])),
               "'split/train_indices' must be 1-D"),
    split_case("d_split_test_float", with_split(test_indices=np.array([1.0])),
               "'split/test_indices' must be an integer dataset"),
    split_case("d_split_test_uint64_values", with_split(test_indices=np.array([2**63], np.uint64)),
               "'split/test_indices' holds values outside the range of int64"),
    split_case("d_split_train_2e40", with_split(train_indices=lambda g, d, n: unwritten((BIG,), np.int64)(g, n)),
               "'split/train_indices' (1099511627776 values)", error=M),
    split_case("d_split_train_external_link", with_split(train_indices=s_external_link),
               "'split/train_indices' is an external link"),
    split_case("d_split_no_test", with_split(test_indices=None), "no 'split/test_indices' dataset"),
    split_case("d_split_settings_twice", with_split(settings=np.array([b"{}", b"{}"])),
               "'split/settings' holds 2 texts instead of one"),
    split_case("d_split_settings_numbers", with_split(settings=np.arange(1)), exact="expected a string dataset"),
]

VALID_DATASET_CASES = [
    # Written by h5py with other types (int32 indices, a variable-length text): read by every reader.
    Case("d_split_h5py_types", D, with_split(train_indices=np.array([1, 0], np.int32),
                                             settings=np.array(['{"by": "scan"}'], dtype=h5py.string_dtype()))),
    Case("d_no_X", D, lambda f, d: dataset(f, X=None, labels=None, Z=None, V=None, cube_shapes=None)),
    Case("d_X_float64_in_range", D, lambda f, d: dataset(f, X=np.arange(ROWS * COLS, dtype=np.float64).reshape(ROWS,
                                                                                                            COLS))),
    Case("d_unsupervised_bool", D, lambda f, d: dataset(f, unsupervised=np.bool_(True))),
    Case("d_X_chunk_2x2", D, lambda f, d: dataset(f, X=None) or f.create_dataset(
        "X", data=np.arange(ROWS * COLS, dtype=np.float32).reshape(ROWS, COLS), chunks=(2, 2), compression="gzip")),
]

# --- readers of parts -------------------------------------------------------------------------

# Faults of the file itself or of its matrix: the readers of parts meet them too.
MATRIX_FAULTS = {
    "not_hdf5", "folder", "zero_bytes", "empty_hdf5", "no_data", "data_is_group", "data_soft_link",
    "data_external_link", "data_external_storage", "data_virtual", "data_lzf_filter", "data_bzip2_filter",
    "data_scalar", "data_null", "data_rank1", "data_rank3", "data_float", "data_string", "data_compound", "data_enum",
    "data_opaque", "data_int16_values", "data_2e40_rows", "data_2e40_cols", "data_2e40_squared", "data_zero_rows",
    "unlabeled_2e40_rows", "data_huge_chunk_claim",
    "d_not_hdf5", "d_damaged_superblock", "d_zero_bytes", "d_X_is_group", "d_X_external_link", "d_X_virtual",
    "d_X_lzf_filter", "d_X_rank1", "d_X_scalar", "d_X_strings", "d_X_float64_values", "d_X_2e40_rows",
    "d_X_2e31_squared",
}
READS = Outcome()
MISMATCH = Outcome(V, exact="Data mismatch with header.")
# Where they answer otherwise.  A reader of the matrix alone needs neither the
# header nor labels for every row; of matrices declared huge but never written it
# reads the few rows asked for (zeros, as HDF5 gives them), and a request for
# more than memory holds is refused before anything is allocated.  A C-scan
# checks the grid against the matrix before reading it.
PART_OUTCOMES = {
    "empty_hdf5": {"io.RowReader": Outcome(R, "no 'data' dataset")},
    "data_2e40_rows": {"io.RowReader": READS},
    "data_2e40_cols": {"io.RowReader": READS, "io.cscan": MISMATCH,
                       "VEKScan(mmap=True)._take_rows": Outcome(
                           M, "2 signals of 1099511627776 samples would take 2199023255552 " + MEMORY)},
    "data_2e40_squared": {"io.RowReader": READS},
    "data_zero_rows": {"io.RowReader": READS},
    "unlabeled_2e40_rows": {"io.RowReader": READS},
    "data_huge_chunk_claim": {"io.cscan": MISMATCH},
    "d_X_2e40_rows": {"io.RowReader": READS},
    "d_X_2e31_squared": {"io.RowReader": READS},
    "d_no_X": {"io.RowReader": Outcome(R, "no 'X' dataset")},
}


def _parts(cases: list[Case]) -> list[Case]:
    return [dataclasses.replace(c, matrix=c.name in MATRIX_FAULTS, parts=tuple(PART_OUTCOMES.get(c.name, {}).items()))
            for c in cases]


ALL_CASES = _parts(SCAN_CASES + VALID_SCAN_CASES + DATASET_CASES + SPLIT_CASES + VALID_DATASET_CASES)


def looping_scan(path: Path) -> Path:
    """A scan file on which the HDF5 library loops forever, as 9 files of `make
    fuzz` do (the README's H5C_protect < H5AC_protect < H5HG__protect row): the
    global heap holding its header's variable-length strings ends in a
    free-space object that claims zero bytes, and the library's walk over the
    heap's objects never moves past it.  Any reader of the header hangs."""
    import struct

    from vekbase import _vekbase as vb

    vb.io.write_h5vek(str(path), np.zeros((6, 8), np.int8), vb.VEKHeader(3, 2, 8, 100.0, 0, 1.0, mode="echo"),
                      vb.VEKLabels([0, 1, 0, 1, 0, 1], ["healthy", "crack"]))
    data = bytearray(Path(path).read_bytes())
    at = data.find(b"GCOL")  # the collection: signature, version, 3 reserved bytes, its size
    end = at + struct.unpack_from("<Q", data, at + 8)[0]
    p = at + 16
    while p < end:  # objects: index, reference count, 4 reserved bytes, size, data padded to 8 bytes
        index, _, _, size = struct.unpack_from("<HHIQ", data, p)
        if index == 0:  # the free space
            struct.pack_into("<Q", data, p + 8, 0)
            Path(path).write_bytes(bytes(data))
            return Path(path)
        p += 16 + (size + 7) // 8 * 8
    raise AssertionError(f"{path}: no global heap with free space to damage")


def write_all(folder: Path) -> list[tuple[Case, Path]]:
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    return [(case, case.write(folder)) for case in ALL_CASES]


def table(folder: Path) -> None:
    """Every file read by every reader in the sandbox: one line per file with the
    first reader's outcome (the path shown as <path>), and the others' where they
    differ beyond the operation's name."""
    from sandbox import Sandbox

    with Sandbox(timeout=60) as sandbox:
        for case, path in write_all(folder):
            seen = []
            for reader in case.readers:
                o = sandbox.run("sandbox:read", reader, str(path))
                text = o.describe().replace(str(path), "<path>").replace(case.operation(reader) + "(", "<op>(")
                seen.append(text.replace("ok: ", "reads: ") if o.status == "ok" else text)
            others = {t for t in seen[1:] if t != seen[0]}
            print(f"{case.name:<30} {seen[0]}" + "".join(f"  [other reader: {t}]" for t in others))


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--table"]:
        table(Path(args[1] if len(args) > 1 else "malformed"))
    else:
        for case, path in write_all(Path(args[0] if args else "malformed")):
            print(os.fspath(path))
