"""Work that may crash, hang or allocate without bound (reading hostile files,
calls with hostile arguments), run where it cannot take the test run down.

A worker process (a fresh interpreter, so no OpenMP pool or open HDF5 state is
inherited from the caller) imports the module once and forks one child per task.
The child limits its address space, sends its stdout and stderr to files, runs
the task and reports the result or the Python exception through a pipe; the
worker kills it when its time is up and classifies how it ended:

    ok       the task returned (its value is a small summary)
    error    a Python exception (type and message)
    crash    killed by a signal or exited without reporting
    timeout  still running when its processor time was up
    oom      died for memory: std::bad_alloc escaping, a sanitizer's
             out-of-memory report, or the kernel's kill

AddressSanitizer reserves terabytes of shadow memory, which no address-space
limit admits; under it (LD_PRELOAD names libasan) the sanitizer's largest
allocation stands in for the limit instead.

Tasks are named "module:function" and must live in modules that import only
vekbase and NumPy: this one (`read`), or fuzz_calls.py.  The worker is this file
run as a script.
"""

from __future__ import annotations

import dataclasses
import math
import os
import pickle
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Budget of address space above what the worker already maps (its child starts
# with the same mappings).
DEFAULT_MEMORY = 2 << 30


@dataclasses.dataclass
class Outcome:
    status: str  # ok, error, crash, timeout, oom
    value: Any = None
    error_type: str = ""
    message: str = ""
    signal: int | None = None
    output: str = ""  # what the child wrote to stderr
    stdout: str = ""
    core: str = ""  # a crashed child's core file, where one was asked for and written (the caller removes it)

    def describe(self) -> str:
        if self.status == "ok":
            return f"ok: {self.value!r}"
        if self.status == "error":
            return f"{self.error_type}: {self.message}"
        sig = f" (signal {signal.Signals(self.signal).name})" if self.signal else ""
        tail = "\n".join(self.output.splitlines()[-40:])
        return f"{self.status}{sig}\n{tail}"


# std::bad_alloc escaping to std::terminate, and the sanitizer's reports.
OOM_MARKERS = ("std::bad_alloc", "out-of-memory", "allocation-size-too-big")


def classify_death(status: int, output: str, killed_for_time: bool) -> tuple[str, int | None]:
    if killed_for_time:
        return "timeout", signal.SIGKILL
    sig = os.WTERMSIG(status) if os.WIFSIGNALED(status) else None
    if sig == signal.SIGXCPU:  # its processor time was up
        return "timeout", sig
    if any(marker in output for marker in OOM_MARKERS):
        return "oom", sig
    if sig == signal.SIGKILL:  # not ours: the kernel's out-of-memory killer
        return "oom", sig
    return "crash", sig


def cores_possible() -> bool:
    """Whether a crashing child can leave a core file where the worker finds it:
    the kernel writes cores to a file named relative to the crashing process's
    folder (not to a program, nor an absolute place it may not share)."""
    try:
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
    except OSError:
        return False
    return bool(pattern) and not pattern.startswith(("|", "/")) and not UNDER_ASAN


class Sandbox:
    """Runs tasks in children of one worker process; restarts the worker if it dies.

    With `cores`, a child that crashes leaves its core file (Outcome.core,
    where the system allows it): the native stack of the crash itself, as it
    happened, which a replay of the task may not reproduce (a fault that
    depends on where the heap lies)."""

    def __init__(self, timeout: float = 20.0, memory: int = DEFAULT_MEMORY, cores: bool = False):
        self.timeout = timeout
        self.memory = memory
        self.cores = cores and cores_possible()
        self.proc: subprocess.Popen | None = None

    def _start(self) -> None:
        env = dict(os.environ)
        env["OPENBLAS_NUM_THREADS"] = "1"
        env["PYTHONPATH"] = os.pathsep.join(p for p in [HERE, env.get("PYTHONPATH", "")] if p)
        if "libasan" in env.get("LD_PRELOAD", ""):
            # malloc then fails as it would under the limit (the HDF5 library
            # copes); operator new still aborts where it would throw.
            mb = max(1, self.memory >> 20)
            options = [env.get("ASAN_OPTIONS", ""), f"max_allocation_size_mb={mb}", "allocator_may_return_null=1"]
            env["ASAN_OPTIONS"] = ":".join(o for o in options if o)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "sandbox.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)

    def run(self, task: str, *args: Any) -> Outcome:
        if self.proc is None or self.proc.poll() is not None:
            self._start()
        request = (task, args, self.timeout, self.memory, self.cores)
        try:
            _send(self.proc.stdin, request)
            reply = _receive(self.proc.stdout)
        except (BrokenPipeError, EOFError):
            reply = None
        if reply is None:
            self.close()
            raise RuntimeError("the sandbox worker died")
        return Outcome(**reply)

    def close(self) -> None:
        if self.proc is not None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None

    def __enter__(self) -> Sandbox:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _send(stream, obj: Any) -> None:
    data = pickle.dumps(obj)
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def _read_exactly(stream, n: int) -> bytes:
    chunks = []
    while n:
        b = stream.read(n)
        if not b:
            raise EOFError
        chunks.append(b)
        n -= len(b)
    return b"".join(chunks)


def _receive(stream) -> Any:
    (n,) = struct.unpack("<Q", _read_exactly(stream, 8))
    return pickle.loads(_read_exactly(stream, n))


# --- tasks ------------------------------------------------------------------------


def summarize(value: Any) -> Any:
    """A small picklable picture of a task's result."""
    import numpy as np

    if isinstance(value, np.ndarray):
        return ("ndarray", str(value.dtype), value.shape)
    if type(value) in (tuple, list):
        return type(value)(summarize(v) for v in value[:64])
    if value is None or isinstance(value, (bool, int, float)):
        return value
    if isinstance(value, str):
        return value[:4000]
    return type(value).__name__


def _scan_deferred(path):
    from vekbase import _vekbase as vb

    s = vb.VEKScan(path, mmap=True)
    s.load()
    return s


def _corner_rows(path):
    """A partial read by a reader kept open: the first 64 values of the matrix's
    first two rows and of its last row (files may declare rows of any length)."""
    from vekbase import _vekbase as vb

    with vb.io.RowReader(path) as r:
        width = min(r.cols, 64)
        return r.read(0, min(r.rows, 2), 0, width), r.read(max(r.rows - 1, 0), r.rows, 0, width)


def _deferred_rows(path):
    """A partial read of a deferred scan: its first and last signals."""
    from vekbase import _vekbase as vb

    s = vb.VEKScan(path, mmap=True)
    return s._take_rows([0, -1] if len(s) else [])


def _reader(name):
    from vekbase import _vekbase as vb

    return {
        "io.RowReader": _corner_rows,
        "VEKScan(mmap=True)._take_rows": _deferred_rows,
        "io.cscan": vb.io.cscan,
        "io.read_h5vek": vb.io.read_h5vek,
        "VEKScan": vb.VEKScan,
        "VEKScan(mmap=True).load": _scan_deferred,
        "io.read_h5vekd": vb.io.read_h5vekd,
        "VEKDataset.load": vb.VEKDataset.load,
        "io._h5vekd_info": vb.io._h5vekd_info,
        "io.read_h5vekd_split": vb.io.read_h5vekd_split,
    }[name]


def read_every_way(readers: tuple, path: str) -> list:
    """`read` with each reader in turn: ("ok", None) or ("error", type, message) each."""
    results = []
    for reader in readers:
        try:
            read(reader, path)
            results.append(("ok", None))
        except Exception as e:  # noqa: BLE001 - every exception is a result here
            results.append(("error", type(e).__name__, str(e)))
    return results


def read(reader: str, path: str) -> Any:
    """Reads `path` with one of the readers named above and touches what came back
    (strings and arrays), so a bad value fails here rather than in the caller."""
    result = _reader(reader)(path)
    items = result if isinstance(result, tuple) else (result,)
    for item in items:
        str(item)  # the header and label set as text: every string must decode
        for attribute in ("label_names", "labels", "data", "starts", "X", "Z", "V"):
            if hasattr(item, attribute):
                getattr(item, attribute)
    return result


# --- the worker -----------------------------------------------------------------------


def _run_child(task: str, args: tuple, cpu_limit: float, memory: int, cores: bool, report_fd: int,
               output_path: str, scratch: str) -> None:
    """In the forked child: never returns."""
    status = 0
    try:
        # Temporary files of the task go where the worker removes them, also
        # when the child dies before it could.
        tempfile.tempdir = scratch
        for fd, suffix in ((2, ""), (1, ".out")):
            f = os.open(output_path + suffix, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(f, fd)
            os.close(f)
        import resource

        if memory and not UNDER_ASAN:
            resource.setrlimit(resource.RLIMIT_AS, (_mapped_bytes() + memory,) * 2)
        # The time limit counts the processor time the task spends, not the time
        # it waits for a processor: a loop is caught after the same work on an
        # idle machine and on one busy with other jobs (SIGXCPU ends it).
        resource.setrlimit(resource.RLIMIT_CPU, (max(1, math.ceil(cpu_limit)), resource.RLIM_INFINITY))
        if cores:
            # The core goes into the scratch folder, which the worker looks into.
            os.chdir(scratch)
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        else:
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        module_name, function_name = task.split(":")
        function = getattr(__import__(module_name), function_name)
        try:
            result: tuple = ("ok", summarize(function(*args)))
        except BaseException as e:  # noqa: BLE001 - every exception is a result here
            result = ("error", type(e).__name__, str(e))
        data = pickle.dumps(result)
        view = memoryview(data)
        while view:
            view = view[os.write(report_fd, view):]
    except BaseException:  # noqa: BLE001
        status = 3
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)


def _mapped_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


# The signals a crash ends with (those a timeout or the kernel's killer send are others).
CRASH_SIGNALS = (signal.SIGSEGV, signal.SIGBUS, signal.SIGABRT, signal.SIGFPE, signal.SIGILL)


def _keep_core(scratch: str, status: int) -> str:
    """The core file a crashed child left in `scratch`, moved out of it."""
    if not (os.WIFSIGNALED(status) and os.WTERMSIG(status) in CRASH_SIGNALS):
        return ""
    for name in os.listdir(scratch):
        if name == "core" or name.startswith("core."):
            fd, kept = tempfile.mkstemp(prefix="vekbase-sandbox-core-")
            os.close(fd)
            shutil.move(os.path.join(scratch, name), kept)
            return kept
    return ""


def _run_task(task: str, args: tuple, timeout: float, memory: int, cores: bool) -> Outcome:
    read_fd, write_fd = os.pipe()
    out_fd, output_path = tempfile.mkstemp(prefix="vekbase-sandbox-")
    os.close(out_fd)
    scratch = tempfile.mkdtemp(prefix="vekbase-sandbox-")
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        _run_child(task, args, timeout, memory, cores, write_fd, output_path, scratch)
    os.close(write_fd)
    # Only a task that is stuck without using the processor (waiting on
    # something that never comes) reaches this backstop.
    deadline = time.monotonic() + max(10 * timeout, timeout + 120)
    chunks = []
    killed_for_time = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, signal.SIGKILL)
            killed_for_time = True
            break
        ready, _, _ = select.select([read_fd], [], [], left)
        if ready:
            b = os.read(read_fd, 1 << 16)
            if not b:
                break
            chunks.append(b)
    os.close(read_fd)
    _, status = os.waitpid(pid, 0)
    core = _keep_core(scratch, status) if cores else ""
    shutil.rmtree(scratch, ignore_errors=True)
    texts = []
    for suffix in ("", ".out"):
        try:
            with open(output_path + suffix, errors="replace") as f:
                texts.append(f.read())
            os.unlink(output_path + suffix)
        except FileNotFoundError:
            texts.append("")
    output, stdout = texts
    data = b"".join(chunks)
    if not killed_for_time and data and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
        result = pickle.loads(data)
        if result[0] == "ok":
            return Outcome("ok", value=result[1], output=output, stdout=stdout)
        return Outcome("error", error_type=result[1], message=result[2], output=output, stdout=stdout)
    kind, sig = classify_death(status, output, killed_for_time)
    return Outcome(kind, signal=sig, output=output, stdout=stdout, core=core)


def worker_main() -> None:
    requests = sys.stdin.buffer
    replies = os.fdopen(os.dup(1), "wb")
    # Stray output of the worker itself must not land in the reply stream.
    os.dup2(2, 1)
    import numpy  # noqa: F401 - imported once here rather than in every child

    from vekbase import _vekbase  # noqa: F401

    while True:
        try:
            task, args, timeout, memory, cores = _receive(requests)
        except EOFError:
            return
        # Imported here once, so that every child inherits the module.
        __import__(task.split(":")[0])
        # A plain dict: the worker runs this file as __main__, the caller imports it.
        _send(replies, dataclasses.asdict(_run_task(task, args, timeout, memory, cores)))


if __name__ == "__main__":
    worker_main()

