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
    try:
        # The mode a new file gets (mkstemp's temporary is the owner's alone).
        os.fchmod(fd, 0o666 & ~_umask())
    finally:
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


def _umask() -> int:
    """This process's umask, read without changing it (os.umask would, for a
    moment, under other threads' feet)."""
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022


def replace_with(path: StrPath, content: str | bytes) -> str:
    """Writes `content` (text as UTF-8) to `path` through :func:`replacing`;
    returns the path as ``str``."""
    target = writable(path)
    data = content.encode("utf-8") if isinstance(content, str) else content
    with replacing(target) as temporary, open(temporary, "wb") as f:
        f.write(data)
    return target
