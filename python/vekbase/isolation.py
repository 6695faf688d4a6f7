"""Reading files that may be damaged, in a child process, so that the HDF5
library failing on them cannot take the caller down.

The HDF5 library can crash, or loop forever, on files with crafted or damaged
metadata (the README lists where); no Python code can catch that.  Here the
work that reads such a file runs in a child process: its result or its Python
exception comes back to the caller, and a child killed by a signal, or still
running at the deadline, becomes :class:`Damaged` naming the file.  The
command line (``vekbase check`` and every command that reads a file) and the
viewer read through this module.

    value = run(read_something, path, path=path, timeout=60.0)
    verdict = check(path)          # readable / refused (why) / damaged (how)
    for index, value, error in run_many(read_one, paths, jobs=8, path=str):
        ...                        # each file in a child of its own, 8 at a time

Children are forked by default (quick, and the function may be any callable),
or started by ``method="forkserver"`` or ``"spawn"`` (then the function and its
arguments must pickle) where forking is unwelcome, for example in a process
running threads of its own.  A forked child runs the library's parallel loops
on one thread once the parent has run any (see ``vekbase.threads``).
"""

from __future__ import annotations

import dataclasses
import faulthandler
import multiprocessing
import multiprocessing.connection
import os
import pickle
import re
import signal
import time
from typing import Any, Callable, Iterable, Iterator, Optional

__all__ = ["Damaged", "Verdict", "run", "run_many", "reading", "check", "DAMAGED"]

# What a command says about a file the library failed on.
DAMAGED = "the file is damaged: the HDF5 library failed reading it"


class Damaged(Exception):
    """The HDF5 library crashed (`signal` set) or did not finish (`timeout` set)
    while a child process read `path`."""

    def __init__(self, path: Optional[str], how: str, signal: Optional[int] = None,
                 timeout: Optional[float] = None):
        super().__init__(f"{path}: {DAMAGED} ({how})" if path else f"{DAMAGED} ({how})")
        self.path = path
        self.how = how
        self.signal = signal
        self.timeout = timeout

    def __reduce__(self):
        return (type(self), (self.path, self.how, self.signal, self.timeout))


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


def _child(channel, function: Callable[..., Any], args: tuple, kwargs: dict) -> None:
    global _channel
    _channel = channel
    # A crash here is reported by the parent, in one line; not also as a
    # Python traceback dump on stderr.
    faulthandler.disable()
    try:
        message = ("result", function(*args, **kwargs))
    except BaseException as e:  # noqa: BLE001 - every outcome goes to the parent
        message = ("error", _portable(e))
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


class _Child:
    """One child process running a function, and what the parent knows of it."""

    def __init__(self, context: Any, function: Callable[..., Any], args: tuple, kwargs: dict,
                 path: Optional[str], timeout: Optional[float]) -> None:
        receiver, sender = context.Pipe(duplex=False)
        self.process = context.Process(target=_child, args=(sender, function, args, kwargs), daemon=True)
        self.process.start()
        sender.close()
        self.receiver = receiver
        self.current = path
        self.timeout = timeout
        self.deadline = None if timeout is None else time.monotonic() + timeout

    def remaining(self) -> Optional[float]:
        return None if self.deadline is None else max(0.0, self.deadline - time.monotonic())

    def answer(self) -> tuple[bool, Any]:
        """Reads the child's next message once one is ready: (True, its value)
        when it has finished; (False, None) after a note of the file it reads.
        Raises its exception, or Damaged when it died without an answer."""
        try:
            kind, value = self.receiver.recv()
        except (EOFError, OSError):
            self.process.join()
            code = self.process.exitcode
            how = f"it crashed with {_signal_name(-code)}" if code and code < 0 else f"it died (status {code})"
            raise Damaged(self.current, how, signal=-code if code and code < 0 else None) from None
        if kind == "reading":
            self.current = value
            return False, None
        self.process.join()
        if kind == "error":
            raise value
        return True, value

    def expire(self) -> None:
        """Kills a child still running at its deadline; raises Damaged."""
        self.stop()
        raise Damaged(self.current, f"it did not finish within {self.timeout:g} s", timeout=self.timeout)

    def stop(self) -> None:
        if self.process.is_alive():
            self.process.kill()
            self.process.join()

    def close(self) -> None:
        self.receiver.close()


def run(function: Callable[..., Any], *args: Any, path: Optional[str] = None, timeout: Optional[float] = None,
        method: str = "fork", **kwargs: Any) -> Any:
    """``function(*args, **kwargs)`` in a child process.

    Returns its value, or raises its exception here.  Raises :class:`Damaged`,
    naming `path` (or the file the child last announced with :func:`reading`),
    when the child dies by a signal or exits without an answer, or is still
    running after `timeout` seconds (None: no limit), when it is killed.
    """
    child = _Child(multiprocessing.get_context(method), function, args, kwargs, path, timeout)
    try:
        while True:
            if not child.receiver.poll(child.remaining()):
                child.expire()
            done, value = child.answer()
            if done:
                return value
    except BaseException:
        child.stop()  # interrupted here (Ctrl-C): the child goes too
        raise
    finally:
        child.close()


def run_many(function: Callable[[Any], Any], items: Iterable[Any], jobs: int,
             path: Callable[[Any], Optional[str]] = lambda item: None, timeout: Optional[float] = None,
             method: str = "fork") -> Iterator[tuple[int, Any, Optional[BaseException]]]:
    """``function(item)`` for every item, each in a child process of its own,
    at most `jobs` at a time.

    Yields ``(index, value, None)`` as each call returns, or ``(index, None,
    error)`` with its exception or the :class:`Damaged` naming ``path(item)``
    (or the file its child announced last), in the order they finish; `timeout`
    limits each call.  The children are started from the calling thread only,
    so forking them stays safe.  Closing the generator (or an exception in the
    loop that consumes it) kills the children still running.
    """
    if jobs < 1:
        raise ValueError(f"run_many: jobs must be at least 1, not {jobs}")
    context = multiprocessing.get_context(method)
    waiting = list(enumerate(items))[::-1]
    running: dict[Any, tuple[int, _Child]] = {}
    try:
        while waiting or running:
            while waiting and len(running) < jobs:
                index, item = waiting.pop()
                child = _Child(context, function, (item,), {}, path(item), timeout)
                running[child.receiver] = (index, child)
            times = [c.remaining() for _, c in running.values() if c.deadline is not None]
            ready = multiprocessing.connection.wait(list(running), timeout=min(times) if times else None)
            for receiver, (index, child) in list(running.items()):
                try:
                    if receiver in ready:
                        done, value = child.answer()
                    elif child.remaining() == 0.0:
                        child.expire()
                    else:
                        continue
                except Exception as e:  # noqa: BLE001 - the call's failure, whatever it is, is its outcome
                    done, value, error = True, None, e
                else:
                    error = None
                if done:
                    del running[receiver]
                    child.close()
                    yield index, value, error
    finally:
        for _, child in running.values():
            child.stop()
            child.close()


# --- checking files -------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Verdict:
    """What reading one file came to: ``readable`` (`detail` says what it holds),
    ``refused`` (`detail` is the library's reason) or ``damaged`` (`detail` says
    how the library failed)."""

    path: str
    status: str
    detail: str

    def __str__(self) -> str:
        return f"{self.path}: {self.status}: {self.detail}"


def _read_eagerly(path: str) -> str:
    """Reads all of a scan or dataset file as the library's eager readers do."""
    from . import _vekbase as vb

    if path.endswith(".h5vekd"):
        d = vb.VEKDataset.load(path)
        rows, cols = d.X.shape
        return f"dataset file, {rows} signals x {cols} samples"
    scan = vb.VEKScan(path)
    return f"scan file, {scan.nlines} x {scan.cols} signals of {scan.scanlen} samples"


def _read_otherwise(path: str) -> None:
    """The other road into a file: a scan opened deferred (labels before the
    samples) and then loaded, or a dataset file's outline."""
    from . import _vekbase as vb

    if path.endswith(".h5vekd"):
        vb.io._h5vekd_info(path)
    else:
        vb.VEKScan(path, mmap=True).load()


def _reason(path: str, error: BaseException) -> str:
    message = " ".join(str(error).split()) or type(error).__name__
    # The library's messages start with the operation and the path, which the
    # verdict names already.
    return re.sub(r"^\w+\(" + re.escape(path) + r"\): ", "", message)


def check(path: str, timeout: float = 60.0, method: str = "fork") -> Verdict:
    """Reads all of `path`, by each of the library's roads into a file, each in a
    child process of its own with a time limit, and says how it went.  (The
    roads meet the file's objects in different orders: a file refused by one
    may still crash the library on another.)"""
    path = os.fspath(path)
    described, refusal = "", None
    for reader in (_read_eagerly, _read_otherwise):
        try:
            described = run(reader, path, path=path, timeout=timeout, method=method) or described
        except Damaged as e:
            return Verdict(path, "damaged", f"the HDF5 library failed reading it: {e.how}")
        except Exception as e:  # noqa: BLE001 - the library's refusal, whatever its type
            refusal = refusal or e
    if refusal is not None:
        return Verdict(path, "refused", _reason(path, refusal))
    return Verdict(path, "readable", described)


def __dir__() -> list[str]:
    return list(__all__)
