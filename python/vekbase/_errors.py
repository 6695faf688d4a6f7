"""How the package reports problems: Python's own exceptions for files that are
missing, are folders or may not be read or written (each naming the path), and
the warning categories of the package.

The compiled module reports every file problem as a ``RuntimeError`` carrying
the file library's text; the public layer looks at the path first, so the
causes users handle by type (a typo in a name, a folder given for a file, a
file they may not read) arrive as the exceptions Python uses for them.
"""

from __future__ import annotations

import errno
import os
from typing import Union

from . import _vekbase

__all__ = ["VekbaseWarning", "PoolingWarning", "PoolingError", "FileChangedError", "StrPath", "fspath", "readable",
           "writable"]

#: A file-system path: ``str``, ``bytes`` or any ``os.PathLike``.
StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class VekbaseWarning(UserWarning):
    """Base category of every warning vekbase issues (filter them all with it)."""


class PoolingWarning(VekbaseWarning):
    """Scans pooled into one dataset in a way that drops information, such as
    labelled scans pooled with unlabeled ones (whose labels are then dropped)."""


class PoolingError(ValueError):
    """Scans that cannot be pooled as asked: the same file twice, different
    sampling rates or time origins, or (with ``strict=True``) labelled scans
    mixed with unlabeled ones."""


# A file that is no longer the version a reader or writer started from (a
# RuntimeError); the module raises it too, so it is the module's class.
FileChangedError = _vekbase.FileChangedError


def fspath(path: StrPath) -> str:
    """``path`` as the ``str`` the compiled module takes."""
    if isinstance(path, (str, bytes, os.PathLike)):
        return os.fsdecode(os.fspath(path))
    raise TypeError(f"expected a path (str or os.PathLike), not {type(path).__name__}")


def _os_error(cls: type[OSError], code: int, path: str, reason: str | None = None) -> OSError:
    return cls(code, reason or os.strerror(code), path)


def readable(path: StrPath) -> str:
    """``path`` as ``str`` once it is known to be a file this process can open:
    otherwise ``FileNotFoundError``, ``IsADirectoryError`` or ``PermissionError``
    naming it."""
    p = fspath(path)
    try:
        with open(p, "rb"):
            pass
    except OSError as e:
        # Raised afresh so the traceback ends here, not inside the check.
        raise _os_error(type(e), e.errno or errno.EIO, p, e.strerror) from None
    return p


def writable(path: StrPath) -> str:
    """``path`` as ``str`` once a file can be created there: its folder exists
    and may be written (files are written to a temporary beside the target and
    renamed over it), and it is not a folder itself."""
    p = fspath(path)
    if os.path.isdir(p):
        raise _os_error(IsADirectoryError, errno.EISDIR, p)
    folder = os.path.dirname(os.path.abspath(p))
    if not os.path.exists(folder):
        raise _os_error(FileNotFoundError, errno.ENOENT, folder, f"No such folder to write {p!r} into")
    if not os.path.isdir(folder):
        raise _os_error(NotADirectoryError, errno.ENOTDIR, folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise _os_error(PermissionError, errno.EACCES, folder, "Permission denied to create files in this folder")
    return p
