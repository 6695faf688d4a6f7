"""Small files written whole (manifests, reports, region lists): through a
temporary beside the target, renamed over it once complete, so a reader never
meets half a file and an interrupted write leaves the old one in place."""

from __future__ import annotations

import os
import secrets
from typing import Union

from ._errors import StrPath, writable

__all__ = ["replace_with"]


def replace_with(path: StrPath, content: Union[str, bytes]) -> str:
    """Writes `content` (text as UTF-8) to `path`, replacing any file there only
    once the new one is complete; returns the path as ``str``."""
    target = writable(path)
    folder, name = os.path.split(os.path.abspath(target))
    temporary = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
    data = content.encode("utf-8") if isinstance(content, str) else content
    # Created with the permissions the process gives new files (its umask), as
    # writing the target directly would.
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return target
