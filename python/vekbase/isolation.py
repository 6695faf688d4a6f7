"""Reading files that may be damaged, in a child process, so that the HDF5
library failing on them cannot take the caller down.

The HDF5 library can crash, or loop forever, on files with crafted or damaged
metadata (the README lists where); no Python code can catch that.  Here the
work that reads such a file runs in a child process: its result or its Python
exception comes back to the caller, and a child killed by a signal, or still
running when its time is up, becomes :class:`Damaged` naming the file.  The
command line (``vekbase check`` and every command that reads a file) and the
viewer read through this module::

    value = run(read_something, path, path=path, timeout=time_limit([path]))
    running = start(read_something, path, path=path)  # the caller goes on meanwhile ...
    value = running.result()                           # ... and takes the value when it needs it
    verdicts = check_files(paths)  # readable / refused (why) / damaged (how), per file
    for index, value, error in run_many(read_one, paths, jobs=8, path=str):
        ...                        # each file in a child of its own, 8 at a time

A time limit counts the processor time of the child's reading thread (the one
that calls the HDF5 library, where the library loops), not the time it waits
for a processor, nor what the threads of the library's parallel loops add: a
loop is stopped after the same work on an idle machine and on a busy one, on
one core or on many.  A child that waits without computing is stopped after
five times the limit.  The child never outlives its caller: it
is killed when the process that started it ends, however that ends (a signal,
``kill -9``, ``subprocess.run(..., timeout=...)``).  What the library itself
writes to the standard error while it fails (glibc's ``free(): invalid
pointer``, say) is kept from the caller's terminal (it travels with
:class:`Damaged` as ``output``); what the child's Python code writes there
(progress bars, warnings) passes, and a line it left open is ended before the
caller goes on.

Children are forked by default (quick, and the function may be any callable),
or started by ``method="forkserver"`` or ``"spawn"`` (then the function and its
arguments must pickle) where forking is unwelcome, for example in a process
running threads of its own.  A forked child runs the library's parallel loops
on one thread once the parent has run any (see ``vekbase.threads``).
"""

from __future__ import annotations

import ctypes
import dataclasses
import faulthandler
import io
import math
import mmap
import multiprocessing
import os
import pickle
import re
import resource
import signal
import sys
import tempfile
import time
from multiprocessing.connection import wait
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence, cast

__all__ = ["Damaged", "Verdict", "run", "start", "Running", "run_many", "reading", "check", "check_files", "time_limit", "DAMAGED",
           "TIME_LIMIT", "TIME_PER_GIB"]

# What a command says about a file the library failed on.
DAMAGED = "the file is damaged: the HDF5 library failed reading it"

#: Processor seconds allowed for reading any file, and on top of that per GiB
#: of the files read (see time_limit): several times what the slowest command
#: (psd, about 60 s per GiB of compressed file on the reading thread) takes.
TIME_LIMIT = 60.0
TIME_PER_GIB = 300.0

# A child that waits without computing is stopped after this many times its
# limit (at least a second) in wall time.
WAITING = 5

# Bytes of what the library wrote to the standard error that travel with Damaged.
OUTPUT_KEPT = 1 << 16


class Damaged(Exception):
    """The HDF5 library crashed (`signal` set) or did not finish (`timeout` set)
    while a child process read `path`; `output` holds what the library wrote
    to the standard error meanwhile (not shown)."""

    def __init__(self, path: Optional[str], how: str, signal: Optional[int] = None,
                 timeout: Optional[float] = None, output: str = ""):
        super().__init__(f"{path}: {DAMAGED} ({how})" if path else f"{DAMAGED} ({how})")
        self.path = path
        self.how = how
        self.signal = signal
        self.timeout = timeout
        self.output = output

    def __reduce__(self):
        return (type(self), (self.path, self.how, self.signal, self.timeout, self.output))


def time_limit(paths: Sequence[str] = (), seconds: Optional[float] = None) -> float:
    """Processor seconds for reading `paths`: `seconds` when given, else
    TIME_LIMIT plus TIME_PER_GIB per GiB of their sizes (a large file takes
    longer to read, a damaged small one is caught soon)."""
    if seconds is not None:
        return float(seconds)
    size = 0
    for p in paths:
        try:
            size += os.path.getsize(p)
        except OSError:
            pass
    return TIME_LIMIT + TIME_PER_GIB * size / 2**30


# The connection to the parent, in a child started by run(); None elsewhere.
_channel = None


def reading(path: Optional[str]) -> None:
    """Tells the parent which file the child reads from now on (so that a crash
    names it); does nothing outside a child of run()."""
    if _channel is not None:
        _channel.send(("reading", path))


def _portable(error: BaseException) -> BaseException:
    """`error` if it survives pickling, else a RuntimeError with its text."""
    try:
        return pickle.loads(pickle.dumps(error))
    except Exception:  # noqa: BLE001 - any failure to round-trip
        return RuntimeError(f"{type(error).__name__}: {error}")


class _LineEnds(io.TextIOBase):
    """The child's sys.stderr: the caller's standard error, noting in a byte
    shared with the caller whether the last text written ended its line."""

    def __init__(self, stream: Any, mark: mmap.mmap):
        self._stream, self._mark = stream, mark

    def write(self, text: str) -> int:
        n = self._stream.write(text)
        if text:
            self._mark[0] = 1 if text.endswith(("\n", "\r\n")) else 0
        return n

    def flush(self) -> None:
        self._stream.flush()

    def isatty(self) -> bool:
        return self._stream.isatty()

    def fileno(self) -> int:
        return self._stream.fileno()

    @property
    def encoding(self) -> str:  # type: ignore[override]
        return self._stream.encoding


_PR_SET_PDEATHSIG = 1


def _die_with(parent: Optional[int]) -> None:
    """Asks the kernel to kill this child when the process that started it
    ends, then makes sure that process has not already ended (the child was
    then adopted, and nobody waits for its answer)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
    except (OSError, AttributeError):  # not Linux: the checks of the parent alone
        pass
    if parent is not None and os.getppid() != parent:
        os._exit(1)


def _child(channel, function: Callable[..., Any], args: tuple, kwargs: dict, parent: Optional[int],
           limit: Optional[float], streams: Optional[tuple[int, mmap.mmap]]) -> None:
    global _channel
    _die_with(parent)
    _channel = channel
    # A crash here is reported by the parent, in one line; not also as a
    # Python traceback dump on stderr.
    faulthandler.disable()
    if limit is not None:
        # The parent watches the reading thread; should it not be able to,
        # the whole child's processor time (its threads together) ends it at
        # the limit for every processor (SIGXCPU, then SIGKILL).  No core file.
        processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
        seconds = max(1, math.ceil(limit * processors))
        resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds + 5))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if streams is not None:
        # The library's own writes to the standard error go to the caller's
        # capture file; Python's go on to the caller's standard error.
        capture, mark = streams
        caller = os.dup(2)
        os.dup2(capture, 2)
        os.close(capture)
        encoding = getattr(sys.stderr, "encoding", None) or "utf-8"
        # Unbuffered: what was written has reached the caller when the child dies.
        stream = io.TextIOWrapper(open(caller, "wb", buffering=0), encoding=encoding, errors="backslashreplace",
                                  write_through=True)
        sys.stderr = _LineEnds(stream, mark)
    try:
        message = ("result", function(*args, **kwargs))
    except BaseException as e:  # noqa: BLE001 - every outcome goes to the parent
        message = ("error", _portable(e))
    try:
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    try:
        channel.send(message)
    except Exception as e:  # noqa: BLE001 - an unpicklable result
        channel.send(("error", RuntimeError(f"the result cannot be passed back: {e}")))
    channel.close()
    # No interpreter shutdown: the HDF5 library's own clean-up at exit could
    # meet the state a damaged file left behind.
    os._exit(0)


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


_TICKS = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


def _reading_time(pid: int) -> Optional[float]:
    """Processor seconds the main thread of process `pid` has used (None where
    /proc does not say)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / _TICKS  # utime and stime
    except (OSError, ValueError, IndexError):
        return None


class _Child:
    """One child process running a function, and what the parent knows of it:
    the file it reads now, its limits, and what the library wrote to its
    standard error (a forked child's only)."""

    def __init__(self, method: str, function: Callable[..., Any], args: tuple, kwargs: dict,
                 path: Optional[str], timeout: Optional[float]) -> None:
        context = multiprocessing.get_context(method)
        self.receiver, sender = context.Pipe(duplex=False)
        self.capture: Any = None
        self.mark: Optional[mmap.mmap] = None
        streams = None
        if method == "fork":
            self.capture = tempfile.TemporaryFile()
            self.mark = mmap.mmap(-1, 1)
            self.mark[0] = 1
            streams = (os.dup(self.capture.fileno()), self.mark)
        # The forkserver, not this process, is the parent of its children: they go
        # when it goes, which it does when this process ends.
        parent = os.getpid() if method != "forkserver" else None
        self.process = context.Process(target=_child, args=(sender, function, args, kwargs, parent, timeout, streams),
                                       daemon=True)
        try:
            self.process.start()
        finally:
            if streams is not None:
                os.close(streams[0])
            sender.close()
        self.current = path
        self.timeout = timeout
        self.waited = None if timeout is None else WAITING * max(1.0, timeout)
        # How often the limits are looked at while the child says nothing.
        self.step = None if timeout is None else min(1.0, max(0.05, timeout / 20))
        self.since = time.monotonic()

    @property
    def handles(self) -> list[Any]:
        """What becomes ready when the child says something or ends."""
        return [self.receiver, self.process.sentinel]

    def check_limits(self) -> None:
        """Kills the child and raises Damaged once its reading thread has used
        its processor time, or it has waited without computing for too long."""
        if self.timeout is None:
            return
        used = _reading_time(cast(int, self.process.pid))
        if used is not None and used >= self.timeout:
            how = f"it did not finish within {self.timeout:g} s of processor time"
        elif time.monotonic() - self.since >= cast(float, self.waited):
            how = f"it did not finish within {self.waited:g} s"
        else:
            return
        self.stop()
        raise Damaged(self.current, how, timeout=self.timeout, output=self.output())

    def answer(self) -> tuple[bool, Any]:
        """Reads what the child said once one of its handles is ready: (True,
        its value) when it has finished; (False, None) after a note of the file
        it reads.  Raises its exception, or Damaged when it died without one."""
        kind, value = "died", None
        if self.receiver.poll():
            try:
                kind, value = self.receiver.recv()
            except (EOFError, OSError):
                kind, value = "died", None
        if kind == "reading":
            self.current, self.since = value, time.monotonic()
            return False, None
        self.process.join()
        if kind == "died":
            code = self.process.exitcode
            if self.timeout is not None and code is not None and -code in (signal.SIGXCPU, signal.SIGKILL):
                how = f"it did not finish within {self.timeout:g} s of processor time"
            else:
                how = f"it crashed with {_signal_name(-code)}" if code and code < 0 else f"it died (status {code})"
            raise Damaged(self.current, how, signal=-code if code and code < 0 else None,
                          timeout=self.timeout if "did not finish" in how else None, output=self.output())
        if kind == "error":
            raise value
        return True, value

    def stop(self) -> None:
        if self.process.is_alive():
            self.process.kill()
            self.process.join()

    def output(self) -> str:
        """The tail of what the library wrote to the child's standard error."""
        if self.capture is None:
            return ""
        self.capture.seek(0, os.SEEK_END)
        self.capture.seek(max(0, self.capture.tell() - OUTPUT_KEPT))
        return self.capture.read().decode(errors="replace")

    def close(self) -> None:
        self.receiver.close()
        if self.mark is not None:
            if not self.mark[0]:
                # The child left a line of its own open (a progress bar): what
                # the caller writes next starts on a line of its own.
                sys.stderr.write("\n")
                sys.stderr.flush()
            self.mark.close()
        if self.capture is not None:
            self.capture.close()


def run(function: Callable[..., Any], *args: Any, path: Optional[str] = None, timeout: Optional[float] = None,
        method: str = "fork", **kwargs: Any) -> Any:
    """``function(*args, **kwargs)`` in a child process.

    Returns its value, or raises its exception here.  Raises :class:`Damaged`,
    naming `path` (or the file the child last announced with :func:`reading`),
    when the child dies by a signal or exits without an answer, or its reading
    thread has used `timeout` seconds of processor time (None: no limit; a
    child that waits without computing is stopped after five times `timeout`),
    when it is killed.
    """
    return start(function, *args, path=path, timeout=timeout, method=method, **kwargs).result()


class Running:
    """A call :func:`start` runs in a child process.  :meth:`result` waits for
    it; :meth:`cancel` (or leaving a ``with`` block before the result) stops it."""

    def __init__(self, child: _Child) -> None:
        self._child: Optional[_Child] = child

    def result(self) -> Any:
        """The call's value, or its exception (or :class:`Damaged`) raised here, as :func:`run` returns them."""
        child = self._child
        if child is None:
            raise RuntimeError("the call's result was already taken, or the call cancelled")
        self._child = None
        try:
            while True:
                if not wait(child.handles, child.step):
                    child.check_limits()
                    continue
                done, value = child.answer()
                if done:
                    return value
        except BaseException:
            child.stop()  # interrupted here (Ctrl-C): the child goes too
            raise
        finally:
            child.close()

    def cancel(self) -> None:
        """Stops the child, if its result was not taken."""
        child, self._child = self._child, None
        if child is not None:
            child.stop()
            child.close()

    def __enter__(self) -> Running:
        return self

    def __exit__(self, *exc: object) -> None:
        self.cancel()


def start(function: Callable[..., Any], *args: Any, path: Optional[str] = None, timeout: Optional[float] = None,
          method: str = "fork", **kwargs: Any) -> Running:
    """``function(*args, **kwargs)`` started in a child process, with the
    limits of :func:`run`, while the caller goes on with other work (a forked
    child is a copy of the caller as it is now: start it before starting
    threads); its :meth:`Running.result` is what :func:`run` returns."""
    return Running(_Child(method, function, args, kwargs, path, timeout))


def run_many(function: Callable[[Any], Any], items: Iterable[Any], jobs: int,
             path: Callable[[Any], Optional[str]] = lambda item: None, timeout: Optional[float] = None,
             method: str = "fork") -> Iterator[tuple[int, Any, Optional[BaseException]]]:
    """``function(item)`` for every item, each in a child process of its own,
    at most `jobs` at a time, each with the limits of :func:`run`.

    Yields ``(index, value, None)`` as each call returns, or ``(index, None,
    error)`` with its exception or the :class:`Damaged` naming ``path(item)``
    (or the file its child announced last), in the order they finish; `timeout`
    limits each call.  The children are started from the calling thread only,
    so forking them stays safe.  Closing the generator (or an exception in the
    loop that consumes it) kills the children still running.
    """
    if jobs < 1:
        raise ValueError(f"run_many: jobs must be at least 1, not {jobs}")
    waiting = list(enumerate(items))[::-1]
    running: dict[_Child, int] = {}
    try:
        while waiting or running:
            while waiting and len(running) < jobs:
                index, item = waiting.pop()
                running[_Child(method, function, (item,), {}, path(item), timeout)] = index
            steps = [c.step for c in running if c.step is not None]
            ready = set(wait([h for c in running for h in c.handles], timeout=min(steps) if steps else None))
            for child, index in list(running.items()):
                try:
                    if ready.intersection(child.handles):
                        done, value = child.answer()
                    else:
                        child.check_limits()
                        continue
                except Exception as e:  # noqa: BLE001 - the call's failure, whatever it is, is its outcome
                    done, value, error = True, None, e
                else:
                    error = None
                if done:
                    del running[child]
                    child.close()
                    yield index, value, error
    finally:
        for child in running:
            child.stop()
            child.close()


# --- checking files -------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Verdict:
    """What reading one file came to: ``readable`` (`detail` says what it holds),
    ``refused`` (`detail` is the library's reason) or ``damaged`` (`detail` says
    how the library failed).  `identity` is the version of the file read (see
    :attr:`vekbase.io.RowReader.identity`) when it was readable."""

    path: str
    status: str
    detail: str
    identity: Optional[tuple[int, ...]] = dataclasses.field(default=None, compare=False)

    def __str__(self) -> str:
        return f"{self.path}: {self.status}: {self.detail}"


def _read_eagerly(path: str) -> tuple[str, tuple[int, ...] | None]:
    """Reads all of a scan or dataset file as the library's eager readers do."""
    from . import _vekbase as vb

    if path.endswith(".h5vekd"):
        d = vb.VEKDataset.load(path)
        rows, cols = d.X.shape
        return f"dataset file, {rows} signals x {cols} samples", None
    scan, identity = vb.io._read_h5vek_versioned(path, False)
    return f"scan file, {scan.nlines} x {scan.cols} signals of {scan.scanlen} samples", tuple(identity)


def _read_otherwise(path: str) -> tuple[str, tuple[int, ...] | None]:
    """The other road into a file: a scan opened deferred (labels before the
    samples) and then loaded, or a dataset file's outline."""
    from . import _vekbase as vb

    if path.endswith(".h5vekd"):
        return "", tuple(vb.io._h5vekd_outline(path)["identity"])
    scan, identity = vb.io._read_h5vek_versioned(path, True)
    scan.load()
    return "", tuple(identity)


def _reason(path: str, error: BaseException) -> str:
    message = " ".join(str(error).split()) or type(error).__name__
    # The library's messages start with the operation and the path, which the
    # verdict names already.
    return re.sub(r"^\w+\(" + re.escape(path) + r"\): ", "", message)


def check(path: str, timeout: Optional[float] = None, method: str = "fork") -> Verdict:
    """Reads all of `path`, by each of the library's roads into a file, each in a
    child process of its own with a time limit (`timeout` processor seconds,
    by default :func:`time_limit` of the file), and says how it went.  (The
    roads meet the file's objects in different orders: a file refused by one
    may still crash the library on another.)"""
    path = os.fspath(path)
    limit = time_limit([path], timeout)
    described, refusal, identities = "", None, set()
    for reader in (_read_eagerly, _read_otherwise):
        try:
            text, identity = run(reader, path, path=path, timeout=limit, method=method)
            described = text or described
            if identity is not None:
                identities.add(identity)
        except Damaged as e:
            return Verdict(path, "damaged", f"the HDF5 library failed reading it: {e.how}")
        except Exception as e:  # noqa: BLE001 - the library's refusal, whatever its type
            refusal = refusal or e
    if refusal is not None:
        return Verdict(path, "refused", _reason(path, refusal))
    if len(identities) > 1:
        return Verdict(path, "refused", "it changed while it was being checked (it was replaced or rewritten)")
    return Verdict(path, "readable", described, next(iter(identities), None))


def check_files(paths: Sequence[Any], timeout: Optional[float] = None, method: str = "fork") -> list[Verdict]:
    """:func:`check` of each of `paths` (str or os.PathLike), in their order:
    one :class:`Verdict` each; a missing file is refused ("no such file")."""
    verdicts = []
    for p in paths:
        path = os.fsdecode(os.fspath(p))
        if not os.path.exists(path):
            verdicts.append(Verdict(path, "refused", "no such file"))
        else:
            verdicts.append(check(path, timeout, method))
    return verdicts


def require_undamaged(paths: Sequence[str], timeout: Optional[float] = None) -> dict[str, Optional[tuple[int, ...]]]:
    """Checks `paths` in children (readers' `check=True`): raises Damaged for
    the first the HDF5 library fails on (a refused file is left to the reader,
    whose error names it); returns the identity of each file checked as
    readable (None for the others)."""
    found = {}
    for verdict in check_files(paths, timeout):
        if verdict.status == "damaged":
            raise Damaged(verdict.path, verdict.detail.removeprefix("the HDF5 library failed reading it: "))
        found[verdict.path] = verdict.identity
    return found


def __dir__() -> list[str]:
    return list(__all__)
