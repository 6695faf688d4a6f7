"""vekbase.isolation: work on a file in a child process, whose value or Python
exception comes back, and whose death or hang becomes `Damaged` naming the file."""

import math
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from vekbase import _vekbase as vb
from vekbase import isolation

from conftest import until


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


def spin():
    while True:
        pass


@pytest.mark.parametrize("work, how", [
    # Its processor time is up (or, on a machine too busy to give it that time,
    # its five times longer wait).
    (spin, r"it did not finish within (1 s of processor time|5 s)"),
    # It computes nothing: its wait ends.
    (lambda: time.sleep(600), r"it did not finish within 5 s"),
])
def test_a_hang_is_ended_at_its_time_limit(work, how):
    with pytest.raises(isolation.Damaged, match=r"^x\.h5vek: the file is damaged: .* \(" + how + r"\)$") as e:
        isolation.run(work, path="x.h5vek", timeout=1)
    assert e.value.timeout == 1


def busy_helpers(limit):
    """Threads that compute (outside the interpreter lock) until the child has
    used half again its limit of processor time, while the reading thread
    waits for them: the parallel loops of the library do that."""
    import hashlib
    import resource
    import threading

    block = bytes(8 << 20)

    def used():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    def work():
        while used() < 1.5 * limit:
            hashlib.sha256(block).digest()

    helpers = [threading.Thread(target=work) for _ in range(4)]
    for t in helpers:
        t.start()
    for t in helpers:
        t.join()
    return used()


def test_the_limit_counts_the_reading_thread_not_its_helpers():
    assert isolation.run(busy_helpers, 2.0, path="x.h5vek", timeout=2) >= 3.0


def test_the_time_limit_grows_with_the_files(tmp_path):
    small, large = tmp_path / "small.h5vek", tmp_path / "large.h5vek"
    small.write_bytes(b"x")
    with open(large, "wb") as f:
        f.truncate(3 << 30)  # 3 GiB, sparse
    assert isolation.time_limit([small]) == pytest.approx(isolation.TIME_LIMIT)
    assert isolation.time_limit([small, large]) == pytest.approx(isolation.TIME_LIMIT + 3 * isolation.TIME_PER_GIB,
                                                                 rel=1e-6)
    assert isolation.time_limit([large], seconds=2.5) == 2.5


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


def _many_child(item):
    """(In a child of run_many) what each kind of item does."""
    kind, value, folder = item
    if kind == "value":
        # A marker of its own, then wait until `value` children hold one: they run side by side.
        open(os.path.join(folder, f"{os.getpid()}.running"), "w").close()
        until(lambda: len([n for n in os.listdir(folder) if n.endswith(".running")]) >= value,
              "the other children did not start")
        return os.getpid(), value * 10
    if kind == "error":
        raise ValueError(f"refused {value}")
    if kind == "crash":
        isolation.reading(value)
        signal.signal(signal.SIGSEGV, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGSEGV)
    if folder:  # "hang", saying who hangs
        (pathlib.Path(folder) / "hanging.tmp").write_text(str(os.getpid()))
        os.replace(os.path.join(folder, "hanging.tmp"), os.path.join(folder, "hanging"))
    while True:  # as the HDF5 library loops: on the processor
        pass


def test_run_many_runs_the_calls_side_by_side_and_reports_each(tmp_path):
    items = [("value", 3, str(tmp_path))] * 3 + [("error", 7, ""), ("crash", "b.h5vek", ""), ("hang", 0, "")]
    outcomes = {}
    for index, value, error in isolation.run_many(_many_child, items, jobs=3, path=lambda item: f"item{item[1]}",
                                                  timeout=5):
        assert index not in outcomes
        outcomes[index] = (value, error)
    assert sorted(outcomes) == list(range(6))
    values = [outcomes[i][0] for i in range(3)]
    assert [v for _, v in values] == [30] * 3 and len({pid for pid, _ in values}) == 3
    assert isinstance(outcomes[3][1], ValueError) and str(outcomes[3][1]) == "refused 7"
    crash, hang = outcomes[4][1], outcomes[5][1]
    assert isinstance(crash, isolation.Damaged) and (crash.path, crash.signal) == ("b.h5vek", signal.SIGSEGV)
    assert isinstance(hang, isolation.Damaged) and hang.path == "item0" and hang.timeout == 5
    assert all(outcomes[i][0] is None for i in range(3, 6))


def test_run_many_one_at_a_time_and_closed_early(tmp_path):
    # One job: each child is alone (it waits for one marker, its own, which it removes).
    def alone(n):
        marker = tmp_path / f"{n}.running"
        assert not list(tmp_path.glob("*.running")), "two children at once"
        marker.touch()
        marker.unlink()
        return n

    assert sorted(v for _, v, _ in isolation.run_many(alone, range(5), jobs=1)) == list(range(5))
    # Leaving the loop early stops the children still running.
    calls = isolation.run_many(_many_child, [("value", 1, str(tmp_path)), ("hang", 0, str(tmp_path))] * 2, jobs=2)
    assert next(calls)[1][1] == 10
    until((tmp_path / "hanging").exists, "the hanging child did not start")
    calls.close()
    with pytest.raises(ProcessLookupError):
        os.kill(int((tmp_path / "hanging").read_text()), 0)
    with pytest.raises(ValueError, match="run_many: jobs must be at least 1, not 0"):
        next(isolation.run_many(len, [[1]], jobs=0))


def test_a_call_started_runs_while_the_caller_works_and_stops_when_left(tmp_path):
    # The caller waits for the child only when it takes the value: the child
    # waits for the caller's marker, made after the child started.
    with isolation.start(_many_child, ("value", 2, str(tmp_path))) as running:
        (tmp_path / "caller.running").touch()
        pid, value = running.result()
    assert pid != os.getpid() and value == 20
    with pytest.raises(RuntimeError, match="already taken"):
        running.result()
    with isolation.start(_many_child, ("error", 7, "")) as running, pytest.raises(ValueError, match="refused 7"):
        running.result()
    # Left before its value is taken (the caller failed meanwhile), the child is stopped.
    with isolation.start(_many_child, ("hang", 0, str(tmp_path))):
        until((tmp_path / "hanging").exists, "the hanging child did not start")
    with pytest.raises(ProcessLookupError):
        os.kill(int((tmp_path / "hanging").read_text()), 0)


def test_check_files_says_how_each_file_reads(tmp_path):
    from malformed_files import looping_scan

    good = tmp_path / "good.h5vek"
    vb.io.write_h5vek(str(good), np.ones((6, 8), np.int8), vb.VEKHeader(3, 2, 8, 1.0, 0, 1.0),
                      vb.VEKLabels.create_unlabeled(6))
    (tmp_path / "text.h5vek").write_text("no HDF5 here")
    loops = looping_scan(tmp_path / "loops.h5vek")
    verdicts = isolation.check_files([good, tmp_path / "text.h5vek", loops, tmp_path / "missing.h5vek"], timeout=1)
    assert [(v.path, v.status) for v in verdicts] == [(str(good), "readable"), (str(tmp_path / "text.h5vek"), "refused"),
                                                     (str(loops), "damaged"), (str(tmp_path / "missing.h5vek"),
                                                                               "refused")]
    assert verdicts[0].identity == vb.io.RowReader(str(good)).identity
    assert re.fullmatch(r"the HDF5 library failed reading it: it did not finish within (1 s of processor time|5 s)",
                        verdicts[2].detail)
    assert verdicts[3].detail == "no such file"


# The readers of many files, told to check them first, given a file the HDF5
# library loops on: each raises Damaged naming it, and the process goes on.
CHECKED_READERS = textwrap.dedent("""
    import sys
    import vekbase
    from vekbase import isolation
    from vekbase.training import TrainingSet
    good, loops, out, reader = sys.argv[1:]
    read = {"TrainingSet": lambda: TrainingSet([good, loops], check=1),
            "Dataset.from_scans": lambda: vekbase.Dataset.from_scans([good, loops], check=1),
            "Dataset.from_files": lambda: vekbase.Dataset.from_files([good, loops], out, check=1),
            "io.convert": lambda: vekbase.io.convert([good, loops], out, check=1)}[reader]
    try:
        read()
    except isolation.Damaged as e:
        print(e.path)
    assert len(TrainingSet([good], check=True)) == 6  # a readable file reads as without the check
""")


@pytest.mark.parametrize("reader", ["TrainingSet", "Dataset.from_scans", "Dataset.from_files", "io.convert"])
def test_readers_that_check_first_refuse_a_damaged_file(tmp_path, reader):
    from malformed_files import looping_scan

    good = tmp_path / "good.h5vek"
    vb.io.write_h5vek(str(good), np.ones((6, 8), np.int8), vb.VEKHeader(3, 2, 8, 1.0, 0, 1.0),
                      vb.VEKLabels.create_unlabeled(6))
    loops = looping_scan(tmp_path / "loops.h5vek")
    out = subprocess.run([sys.executable, "-c", CHECKED_READERS, str(good), str(loops), str(tmp_path / "o.h5vekd"),
                          reader], capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stdout, out.stderr) == (0, f"{loops}\n", "")
    assert not (tmp_path / "o.h5vekd").exists()


# A child that writes a line of its own to the standard error, leaves another
# open, and dies in the C library's heap checks (which print their message).
DYING_LOUDLY = textwrap.dedent("""
    import ctypes, sys
    from vekbase import isolation

    def dies():
        print("a warning of the child's", file=sys.stderr)
        sys.stderr.write("a progress bar: 40%")
        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        libc.free(ctypes.c_void_p(libc.malloc(64) + 16))

    try:
        isolation.run(dies, path="x.h5vek")
    except isolation.Damaged as e:
        print(f"caller: {e.how}", file=sys.stderr)
        print(repr(e.output))
""")


def test_what_the_library_prints_while_it_dies_stays_out_of_the_callers_output():
    out = subprocess.run([sys.executable, "-c", DYING_LOUDLY], capture_output=True, text=True, timeout=120)
    assert out.stderr == "a warning of the child's\na progress bar: 40%\ncaller: it crashed with SIGABRT\n"
    assert "free" in out.stdout or "AddressSanitizer" in out.stdout  # glibc's message, or the sanitizer's report
