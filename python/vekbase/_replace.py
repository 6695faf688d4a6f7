"""Files written over an existing one go through a temporary beside it and a
rename, so a reader sees the old file or the new one, never half of one.

The temporaries are the module's own (the writers of scan and dataset files use
the same): locked for as long as their writer lives, so that the next writer
into the folder removes those of writers that were stopped, and `vekbase check`
reports them.
"""

from __future__ import annotations

import contextlib
from typing import Iterator

from ._errors import StrPath, writable
from ._vekbase import io as _io


@contextlib.contextmanager
def replacing(path: StrPath) -> Iterator[str]:
    """The path of a hidden temporary beside ``path`` to write, for writers that
    open their file by name; renamed over ``path`` (synced, with the replaced
    file's permissions) when the block ends without an error, removed when it
    fails."""
    with _io._Temporary(writable(path)) as temporary:
        yield temporary.path
        temporary.commit()


def replace_with(path: StrPath, content: str | bytes) -> str:
    """Writes `content` (text as UTF-8) to `path` through an unnamed temporary
    where the file system has them; returns the path as ``str``."""
    target = writable(path)
    _io._write_file(target, content.encode("utf-8") if isinstance(content, str) else content)
    return target
