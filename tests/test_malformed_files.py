"""Every file of tests/malformed_files.py read by every reader (eager and
deferred) in a child process with memory and time limits (tests/sandbox.py), so
that a crash, a hang or a runaway allocation fails one test instead of the run.

A malformed file must be refused with a Python exception whose message names
the path and the object (or is the exact text the format fixes for it), with
nothing printed; a hostile but valid file must read, to the right values."""

import numpy as np
import pytest

import malformed_files as mf
from vekbase import _vekbase as vb

REFUSED = [c for c in mf.ALL_CASES if c.error]
VALID = [c for c in mf.ALL_CASES if not c.error]
# Files a reader of parts reads although the whole-file readers refuse them.
PARTLY_READABLE = [(c, r) for c in REFUSED for r in c.readers if c.reads(r)]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return {case.name: path for case, path in mf.write_all(tmp_path_factory.mktemp("malformed"))}


def test_the_table_covers_each_kind_of_fault():
    assert len(REFUSED) >= 50 and len(VALID) >= 8
    assert len({c.name for c in mf.ALL_CASES}) == len(mf.ALL_CASES)


@pytest.mark.parametrize("case", REFUSED, ids=lambda c: c.name)
def test_malformed_file_is_refused(case, files, sandbox):
    path = files[case.name]
    for reader in case.readers:
        if case.reads(reader):
            continue  # see below
        outcome = sandbox.run("sandbox:read", reader, str(path))
        assert outcome.status == "error", f"{reader}: {outcome.describe()}"
        expected = case.expected(reader, path)
        assert (outcome.error_type, outcome.message[:len(expected)]) == (case.error_for(reader), expected), reader
        if expected == case.exact:
            assert outcome.message == expected
        assert (outcome.output, outcome.stdout) == ("", ""), f"{reader} printed"


@pytest.mark.parametrize("case, reader", PARTLY_READABLE, ids=lambda v: getattr(v, "name", v))
def test_reader_of_parts_reads_what_it_needs(case, reader, files, sandbox):
    outcome = sandbox.run("sandbox:read", reader, str(files[case.name]))
    assert outcome.status == "ok", outcome.describe()
    assert (outcome.output, outcome.stdout) == ("", "")


def names(path):
    return vb.io.read_h5vek(str(path))[2].label_names


ARANGE = np.arange(mf.ROWS * mf.COLS, dtype=np.int8).reshape(mf.ROWS, mf.COLS)
CHECKS = {
    "nul_less_strings": lambda p: (names(p), vb.VEKScan(str(p)).header.mode) == (["healthy", "crack"], "through"),
    "empty_vlen_strings": lambda p: (names(p), vb.VEKScan(str(p)).header.cellid,
                                     vb.VEKScan(str(p)).header.extra) == (["healthy", ""], "", {"note": ""}),
    "zero_columns": lambda p: vb.VEKScan(str(p), mmap=True).data.shape == (mf.ROWS, 0),
    "labels_int16_in_range": lambda p: vb.VEKScan(str(p)).labels.tolist() == [0, 1, -1, 0],
    "d_no_X": lambda p: vb.io.read_h5vekd(str(p)).X.shape == (0, 0),
    "d_X_float64_in_range": lambda p: (vb.io.read_h5vekd(str(p)).X == ARANGE).all(),
    "d_X_chunk_2x2": lambda p: (vb.io.read_h5vekd(str(p)).X == ARANGE).all(),
    "d_unsupervised_bool": lambda p: vb.io.read_h5vekd(str(p)).labels is None,
    "d_split_h5py_types": lambda p: (vb.io.read_h5vekd_split(str(p))[0].train_indices.tolist(),
                                     vb.io.read_h5vekd_split(str(p))[1]) == ([1, 0], '{"by": "scan"}'),
}


@pytest.mark.parametrize("case", VALID, ids=lambda c: c.name)
def test_hostile_but_valid_file_reads(case, files, sandbox):
    path = files[case.name]
    for reader in case.readers:
        outcome = sandbox.run("sandbox:read", reader, str(path))
        if not case.reads(reader):
            expected = case.expected(reader, path)
            assert (outcome.error_type, outcome.message[:len(expected)]) == (case.error_for(reader), expected)
            continue
        assert outcome.status == "ok", f"{reader}: {outcome.describe()}"
        assert (outcome.output, outcome.stdout) == ("", "")
    check = CHECKS.get(case.name)
    if check:
        assert check(path)
    else:  # the chunk and layout variants hold the same matrix, read whole or in parts
        for s in [vb.VEKScan(str(path)), vb.VEKScan(str(path), mmap=True)]:
            np.testing.assert_array_equal(s.data, ARANGE)
        lazy = vb.VEKScan(str(path), mmap=True)
        np.testing.assert_array_equal(lazy._take_rows([3, 0, 3]), ARANGE[[3, 0, 3]])
        np.testing.assert_array_equal(lazy._read_rows(1, 4), ARANGE[1:4])
        np.testing.assert_array_equal(vb.io.RowReader(str(path)).read(1, 3, 2, 5), ARANGE[1:3, 2:5])
        assert not lazy.loaded
