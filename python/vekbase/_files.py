"""Files written whole (exports, manifests, reports, region lists): into a
temporary beside the target, renamed over it once complete, so a reader never
meets half a file and an interrupted write leaves the old one in place."""

from __future__ import annotations

import contextlib
import os
import secrets
from typing import Iterator, Union

from ._errors import StrPath, writable

__all__ = ["replacing", "replace_with"]


@contextlib.contextmanager
def replacing(path: StrPath) -> Iterator[str]:
    """A new, empty temporary path beside `path` (``.<name>.<random>.tmp``) to
    write into, renamed over `path` once the block completes; removed otherwise."""
    target = writable(path)
    folder, name = os.path.split(os.path.abspath(target))
    temporary = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
    # Created with the permissions the process gives new files (its umask), as
    # writing the target directly would.
    os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    try:
        yield temporary
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def replace_with(path: StrPath, content: Union[str, bytes]) -> str:
    """Writes `content` (text as UTF-8) to `path` through :func:`replacing`;
    returns the path as ``str``."""
    target = writable(path)
    data = content.encode("utf-8") if isinstance(content, str) else content
    with replacing(target) as temporary:
        with open(temporary, "wb") as f:
            f.write(data)
    return target
