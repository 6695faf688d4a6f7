"""vekbase.isolation: work on a file in a child process, whose value or Python
exception comes back, and whose death or hang becomes `Damaged` naming the file."""

import math
import os
import signal
import time

import numpy as np
import pytest

from vekbase import _vekbase as vb
from vekbase import isolation


def test_values_and_exceptions_come_back():
    assert isolation.run(lambda a, b: (a + b, np.arange(3)), 2, b=3)[0] == 5
    for error in (ValueError("bad value"), RuntimeError("read_h5vek(x): broken"), MemoryError("too large")):
        def fails(error=error):
            raise error
        with pytest.raises(type(error), match=str(error).replace("(", r"\(").replace(")", r"\)")):
            isolation.run(fails)


def test_an_unpicklable_exception_comes_back_as_runtime_error():
    class Odd(Exception):
        def __init__(self, a, b):
            super().__init__(f"{a}/{b}")

    def fails():
        raise Odd(1, 2)

    with pytest.raises(RuntimeError, match="Odd: 1/2"):
        isolation.run(fails)


@pytest.mark.parametrize("method", ["forkserver", "spawn"])
def test_other_start_methods(method):
    assert isolation.run(math.hypot, 3.0, 4.0, method=method) == 5.0


def test_a_crash_names_the_file_last_announced():
    def crashes():
        isolation.reading("second.h5vek")
        signal.signal(signal.SIGSEGV, signal.SIG_DFL)  # a sanitizer's handler would turn it into an abort
        os.kill(os.getpid(), signal.SIGSEGV)

    with pytest.raises(isolation.Damaged) as caught:
        isolation.run(crashes, path="first.h5vek")
    e = caught.value
    assert (e.path, e.signal, e.how) == ("second.h5vek", signal.SIGSEGV, "it crashed with SIGSEGV")
    assert str(e) == "second.h5vek: the file is damaged: the HDF5 library failed reading it (it crashed with SIGSEGV)"


def test_a_hang_is_ended_at_the_deadline():
    start = time.monotonic()
    with pytest.raises(isolation.Damaged, match=r"x\.h5vek: .* \(it did not finish within 0\.5 s\)"):
        isolation.run(time.sleep, 600, path="x.h5vek", timeout=0.5)
    assert time.monotonic() - start < 60  # the sleeper was killed, not waited for


def test_check_verdicts(tmp_path):
    good = tmp_path / "good.h5vek"
    vb.io.write_h5vek(str(good), np.ones((6, 8), np.int8), vb.VEKHeader(3, 2, 8, 1.0, 0, 1.0),
                      vb.VEKLabels.create_unlabeled(6))
    mismatched = tmp_path / "mismatched.h5vek"
    vb.io.write_h5vek(str(mismatched), np.ones((6, 8), np.int8), vb.VEKHeader(4, 2, 8, 1.0, 0, 1.0),
                      vb.VEKLabels.create_unlabeled(6))
    dataset = tmp_path / "d.h5vekd"
    vb.VEKDataset([vb.VEKScan(str(good))], unsupervised=True).save(str(dataset))
    assert str(isolation.check(good)) == f"{good}: readable: scan file, 2 x 3 signals of 8 samples"
    assert str(isolation.check(dataset)) == f"{dataset}: readable: dataset file, 6 signals x 8 samples"
    assert isolation.check(mismatched) == isolation.Verdict(str(mismatched), "refused", "Data mismatch with header.")
    (tmp_path / "text.h5vek").write_text("no HDF5 here")
    assert isolation.check(tmp_path / "text.h5vek").detail == "not an HDF5 file"
