"""What the commands share: their errors, the guard around the library's calls
on a file, optional modules, argparse types, and the PNG pictures' pyplot."""

from __future__ import annotations

import argparse
import importlib
import os
from types import ModuleType
from typing import Any, Callable, TypeVar

from .. import isolation

PROG = "vekbase"

T = TypeVar("T")

# Failures of the library and the file system that are the input's fault, not ours.
FILE_ERRORS = (ValueError, RuntimeError, OSError, IndexError, OverflowError, MemoryError, KeyError)


class CommandError(Exception):
    """A problem with one file, reported on one line that names the file (the
    library's own messages often do already)."""

    def __init__(self, path: str, message: str):
        message = " ".join(message.split())
        super().__init__(message if path in message else f"{path}: {message}")


class MissingExtra(Exception):
    """A module of an extra (by default ``cli``) is not installed."""

    def __init__(self, module: str, extra: str = "cli"):
        super().__init__(f"this command needs {module}, which is not installed: pip install 'vekbase[{extra}]'")


def extra(module: str, group: str = "cli") -> ModuleType:
    """The module, or MissingExtra naming the extra `group` that installs it."""
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as e:
        raise MissingExtra(e.name or module, group) from e


def passive_torch_threads() -> None:
    """(Before torch is imported) torch's OpenMP threads sleep rather than spin
    while they wait for work, unless OMP_WAIT_POLICY says otherwise: on a
    machine whose cores other work shares, spinning threads take the cores
    from the threads with work (a CNN's prediction ran 20 times slower)."""
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")


def require_file(path: str) -> None:
    if not os.path.exists(path):
        raise CommandError(path, "no such file")


def guard(path: str, action: Callable[[], T]) -> T:
    """Runs the library calls of `action`, turning their failures into a problem with `path`.

    Only library calls belong in `action`: an error of the command's own code must
    surface as what it is, not as a fault of the user's file.
    """
    try:
        return action()
    except isolation.Damaged as e:
        raise CommandError(e.path or path, isolation.DAMAGED) from e
    except FILE_ERRORS as e:
        message = str(e) or type(e).__name__
        if isinstance(e, KeyError) and e.args:
            message = str(e.args[0])
        raise CommandError(path, message) from e


def isolated(args: argparse.Namespace, path: str, function: Callable[..., T], *arguments: Any,
             paths: list[str] | None = None) -> T:
    """``function(*arguments)`` in a reading child (vekbase.isolation), with the
    command's time limit for reading `paths` (by default `path`): a file that
    crashes the library or is still being read then is damaged; every failure
    is a problem with `path`."""
    with started(args, path, function, *arguments, paths=paths) as running:
        return guard(path, running.result)


def started(args: argparse.Namespace, path: str, function: Callable[..., Any], *arguments: Any,
            paths: list[str] | None = None) -> isolation.Running:
    """:func:`isolated` started now, while the command goes on: take its
    value with ``guard(path, running.result)``; leaving a ``with`` block on
    it before then stops the child."""
    limit = isolation.time_limit(paths or [path], getattr(args, "timeout", None))
    return isolation.start(function, *arguments, path=path, timeout=limit)


def add_timeout(p: argparse.ArgumentParser) -> None:
    p.add_argument("--timeout", type=seconds, metavar="SECONDS",
                   help=f"processor time allowed for reading each file (default {isolation.TIME_LIMIT:g} s, and "
                        f"{isolation.TIME_PER_GIB:g} s more per GiB of it); a file still being read then is damaged")


def write_isolated(args: argparse.Namespace, work: Callable[[], None], reading: list[str], output: str) -> None:
    """Runs `work`, which writes `output` from the files `reading`, in the
    reading child, with the command's time limit for reading them all; its
    failures become a problem with a file, and the temporaries of a child that
    died or was stopped are removed."""
    before = temporaries(output)
    try:
        isolation.run(work, path=reading[0], timeout=isolation.time_limit(reading, getattr(args, "timeout", None)))
    except KeyboardInterrupt:
        # The child was stopped before it could remove its temporary output.
        remove_temporaries(output, before)
        raise
    except isolation.Damaged as e:
        # The child died before it could remove its temporary output.
        remove_temporaries(output, before)
        raise CommandError(e.path or output, isolation.DAMAGED) from e
    except OSError as e:
        # The file system's errors name the path they concern.
        raise CommandError(e.filename or output, e.strerror or str(e)) from e
    except FILE_ERRORS as e:
        # Reading errors name their input file; the others concern the output.
        raise CommandError(output, str(e) or type(e).__name__) from e


def temporaries(output: str) -> set[str]:
    """The hidden temporaries (files or folders) a writer of `output` makes beside it."""
    folder = os.path.dirname(os.path.abspath(output))
    prefix = "." + os.path.basename(output) + "."
    try:
        return {os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(prefix) and n.endswith(".tmp")}
    except OSError:
        return set()


def remove_temporaries(output: str, before: set[str]) -> None:
    """Removes the temporaries of `output` made since `before` was taken: those
    of a writer stopped before it could remove them itself."""
    import shutil

    for leftover in temporaries(output) - before:
        try:
            if os.path.isdir(leftover) and not os.path.islink(leftover):
                shutil.rmtree(leftover)
            else:
                os.unlink(leftover)
        except OSError:
            pass


def is_dataset_file(path: str) -> bool:
    return path.endswith(".h5vekd")


# --- argparse types ---------------------------------------------------------------------


def checked(convert: Callable[[str], Any], accept: Callable[[Any], bool], what: str) -> Callable[[str], Any]:
    """An argparse type: ``convert(text)`` when the value is accepted, else the usage error 'not <what>'."""

    def parse(text: str) -> Any:
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None or not accept(value):
            raise argparse.ArgumentTypeError(f"not {what}: {text!r}")
        return value

    return parse


# A time on the scan's time axis (--window, --gate).
nanoseconds = checked(float, lambda v: True, "a time in ns")
# A time limit (--timeout).
seconds = checked(float, lambda v: v > 0, "a positive number of seconds")


# --- pictures ---------------------------------------------------------------------------


def pyplot() -> ModuleType:
    matplotlib = extra("matplotlib")
    matplotlib.use("Agg")  # files only: no display is needed or wanted
    return extra("matplotlib.pyplot")


def save(fig: Any, path: str, dpi: float = 120) -> None:
    guard(path, lambda: fig.savefig(path, dpi=dpi, bbox_inches="tight"))
