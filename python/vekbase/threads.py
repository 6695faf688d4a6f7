"""How many threads the library's parallel loops run on.

Reading and writing large matrices, C-scan images, spectra, filters and the
dataset's preprocessing split their rows over OpenMP threads (one per core by
default, or ``OMP_NUM_THREADS``).  Processes that share the cores, such as the
workers of a ``multiprocessing.Pool`` or of a PyTorch DataLoader, run best with
one thread each::

    import vekbase.threads
    vekbase.threads.set_threads(1)        # in each worker
    with vekbase.threads.limited(1):      # or for a stretch of code
        ...

A process forked after the library's parallel loops had run in its parent
always runs them on one thread: GNU OpenMP's threads do not survive fork, and
entering a parallel region there would wait forever for them.  Processes
started by ``spawn`` or ``forkserver``, and processes forked before any
parallel loop ran, keep every thread.
"""

from __future__ import annotations

import contextlib
from typing import Iterator

from . import _vekbase

__all__ = ["threads", "set_threads", "limited"]


def threads() -> int:
    """Threads the library's next parallel loop runs on."""
    return _vekbase._threads()


def set_threads(count: int) -> None:
    """Limit the library's parallel loops to `count` threads (1 to 1024); 0 lifts the limit."""
    _vekbase._set_threads(count)


@contextlib.contextmanager
def limited(count: int) -> Iterator[None]:
    """The limit `count` for the duration of a ``with`` block, then the one before."""
    previous = _vekbase._set_threads(count)
    try:
        yield
    finally:
        _vekbase._set_threads(previous)


def __dir__() -> list[str]:
    return list(__all__)
