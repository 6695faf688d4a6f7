"""How many threads the library's parallel loops run on.

Reading and writing large matrices, C-scan images, spectra, filters and the
dataset's preprocessing split their rows over OpenMP threads, each call on as
many as its work pays for: a small call runs on one, and on a machine whose
cores are busy with other processes (where a woken thread may wait
milliseconds for a core) each thread is given at least as much work as recent
threads took to start.  How many a call may use:

- ``vekbase.set_threads(n)`` (or :func:`limited` for a stretch of code), else the
  environment variable ``VEKBASE_NUM_THREADS``: that many, as given;
- otherwise the CPUs this process may use when vekbase is imported (its CPU
  affinity, as ``taskset`` or a cluster's scheduler sets it, within a cgroup's
  CPU quota, as a container sets it), or ``OMP_NUM_THREADS`` when it is set;
  OpenMP's own setting caps this default, so
  ``threadpoolctl.threadpool_limits`` limits the library too.

Workers that share the cores run on their share: a PyTorch DataLoader's workers
(:mod:`vekbase.torch`) and the tasks of :mod:`vekbase.distributed` divide the
CPUs among themselves, and any other pool can do the same::

    import vekbase
    vekbase.set_threads(1)                # in each worker
    with vekbase.threads.limited(2):      # or for a stretch of code
        ...
    vekbase.threads()                     # how many the next call may use

Idle threads sleep: unless ``OMP_WAIT_POLICY`` or ``GOMP_SPINCOUNT`` is set, the
OpenMP runtime is loaded with the passive wait policy, so between calls the
library's threads take no CPU time from other processes (a spinning thread
holds its core for milliseconds after every call).  Each call then wakes its
threads once; bench/wait_policy.py measures this as fast as a short spin, and
far faster than OpenMP's default spin on a loaded machine.

A process forked after the library's parallel loops had run in its parent
always runs them on one thread: GNU OpenMP's threads do not survive fork, and
entering a parallel region there would wait forever for them.  Processes
started by ``spawn`` or ``forkserver``, and processes forked before any
parallel loop ran, keep every thread.

The module itself is callable: ``vekbase.threads()`` is :func:`threads`.
"""

from __future__ import annotations

import contextlib
import importlib
import math
import os
import sys
import types
import warnings
from typing import Callable, Iterator

__all__ = ["threads", "set_threads", "limited", "usable_cpus", "cpu_quota", "share"]

#: The environment variable that fixes the library's thread count.
ENVIRONMENT_VARIABLE = "VEKBASE_NUM_THREADS"
# The largest count the module accepts (OpenMP aborts when it cannot start the
# threads asked for).
_MAX_THREADS = 1024


def _load_module() -> types.ModuleType:
    """The compiled module, its OpenMP runtime loaded with idle threads sleeping.

    GNU OpenMP reads its wait policy once, when it is loaded: a worker waiting
    for the next parallel region spins on its core for about 300,000 rounds
    before it sleeps (several milliseconds), which on a busy machine takes cores
    from other processes and makes every region wait for threads the system
    has descheduled.  The variable is set only while the module loads, so
    neither other libraries nor child processes inherit it.
    """
    chosen = not any(name in os.environ for name in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT"))
    if chosen:
        os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    try:
        from . import _vekbase
    finally:
        if chosen:
            del os.environ["OMP_WAIT_POLICY"]
    return _vekbase


_vekbase = _load_module()


def threads() -> int:
    """Threads the library's next parallel call may run on."""
    return _vekbase._threads()


def set_threads(count: int) -> None:
    """Run the library's parallel loops on at most `count` threads (1 to 1024),
    used as given; 0 goes back to the default (the CPUs this process may use,
    or ``OMP_NUM_THREADS``, within OpenMP's own setting)."""
    _vekbase._set_threads(count)


@contextlib.contextmanager
def limited(count: int) -> Iterator[None]:
    """The limit `count` for the duration of a ``with`` block, then the one before."""
    previous = _vekbase._set_threads(count)
    try:
        yield
    finally:
        _vekbase._set_threads(previous)


def share(workers: int) -> int:
    """Threads for each of `workers` processes or tasks that share this
    machine's usable CPUs: their even share, at least one."""
    return max(1, usable_cpus() // max(1, int(workers)))


def usable_cpus() -> int:
    """The CPUs this process may use: those of its affinity mask, at most its
    cgroup's CPU quota (rounded up)."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    quota = cpu_quota()
    if quota is not None:
        cpus = min(cpus, max(1, math.ceil(quota)))
    return max(1, cpus)


def cpu_quota(proc: str = "/proc/self") -> float | None:
    """The CPU time per second this process's control groups allow it (a
    container's CPU limit), or None without a limit: the tightest ``cpu.max``
    of the cgroup v2 hierarchy, or ``cpu.cfs_quota_us`` / ``cpu.cfs_period_us``
    of the v1 ``cpu`` controller, over the process's group and its parents."""
    try:
        with open(os.path.join(proc, "cgroup")) as f:
            groups = [line.rstrip("\n").split(":", 2) for line in f if line.count(":") >= 2]
        with open(os.path.join(proc, "mountinfo")) as f:
            mounts = [line.split() for line in f]
    except OSError:
        return None
    limits: list[float] = []
    for fields in mounts:
        if "-" not in fields:
            continue
        dash = fields.index("-")
        if dash < 5 or len(fields) < dash + 3:
            continue
        root, point, fstype, options = fields[3], fields[4], fields[dash + 1], fields[dash + 3]
        read: Callable[[str], float | None]
        if fstype == "cgroup2":
            paths = [path for hid, _, path in groups if hid == "0"]
            read = _read_cpu_max
        elif fstype == "cgroup" and "cpu" in options.split(","):
            paths = [path for _, names, path in groups if "cpu" in names.split(",")]
            read = _read_cfs_quota
        else:
            continue
        for path in paths:
            limit = _tightest(point, root, path, read)
            if limit is not None:
                limits.append(limit)
    return min(limits) if limits else None


def _tightest(point: str, root: str, path: str, read: Callable[[str], float | None]) -> float | None:
    """The smallest limit `read` finds in the group `path` and its parents,
    within the hierarchy mounted at `point` (whose own root is `root`)."""
    if root != "/" and (path == root or path.startswith(root.rstrip("/") + "/")):
        path = path[len(root.rstrip("/")):] or "/"
    elif root != "/":
        return None  # the group lies outside what this mount shows
    parts = [p for p in path.split("/") if p]
    found: list[float] = []
    for depth in range(len(parts), -1, -1):
        limit = read(os.path.join(point, *parts[:depth]))
        if limit is not None:
            found.append(limit)
    return min(found) if found else None


def _read_cpu_max(folder: str) -> float | None:
    try:
        with open(os.path.join(folder, "cpu.max")) as f:
            quota, period = (f.read().split() + ["100000"])[:2]
    except OSError:
        return None
    if quota == "max":
        return None
    try:
        q, p = int(quota), int(period)
    except ValueError:
        return None
    return q / p if q > 0 and p > 0 else None


def _read_cfs_quota(folder: str) -> float | None:
    try:
        with open(os.path.join(folder, "cpu.cfs_quota_us")) as f:
            q = int(f.read())
        with open(os.path.join(folder, "cpu.cfs_period_us")) as f:
            p = int(f.read())
    except (OSError, ValueError):
        return None
    return q / p if q > 0 and p > 0 else None


def _configure() -> None:
    """The counts at import: the usable CPUs as the default (unless
    OMP_NUM_THREADS says how many), VEKBASE_NUM_THREADS as a limit."""
    if "OMP_NUM_THREADS" not in os.environ:
        _vekbase._set_default_threads(min(usable_cpus(), _MAX_THREADS))
    text = os.environ.get(ENVIRONMENT_VARIABLE, "").strip()
    if not text:
        return
    try:
        count = int(text)
        if not 1 <= count <= _MAX_THREADS:
            raise ValueError
    except ValueError:
        from ._errors import VekbaseWarning

        warnings.warn(f"{ENVIRONMENT_VARIABLE}={text!r} is not a thread count from 1 to {_MAX_THREADS}; ignored",
                      VekbaseWarning, stacklevel=3)
    else:
        _vekbase._set_threads(count)


class _CallableModule(types.ModuleType):
    """This module, callable as its own :func:`threads`."""

    def __call__(self) -> int:
        return threads()

    def __reduce__(self) -> tuple[Callable[[str], types.ModuleType], tuple[str]]:
        # Pickled by name, as modules are (a function that uses it travels to
        # Dask's workers with it).
        return importlib.import_module, (self.__name__,)


def __dir__() -> list[str]:
    return list(__all__)


_configure()
sys.modules[__name__].__class__ = _CallableModule
