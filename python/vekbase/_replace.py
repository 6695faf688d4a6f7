"""Files written over an existing one go through a temporary beside it and a
rename, so a reader sees the old file or the new one, never half of one."""

from __future__ import annotations

import contextlib
import os
import tempfile
from typing import Iterator

from ._errors import StrPath, writable


@contextlib.contextmanager
def replacing(path: StrPath) -> Iterator[str]:
    """The path of a hidden temporary beside ``path`` to write; renamed over
    ``path`` when the block ends without an error, removed when it fails."""
    target = writable(path)
    folder, name = os.path.split(os.path.abspath(target))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=".tmp")
    os.close(fd)
    try:
        yield temporary
        with open(temporary, "rb") as f:
            os.fsync(f.fileno())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
