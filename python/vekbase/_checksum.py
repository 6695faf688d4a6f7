"""The SHA-256 that names a file's exact bytes.  Also a script of the standard
library alone (``python -I _checksum.py FILE`` prints it), so that a helper
process can hash a file beside work that holds the interpreter lock."""

from __future__ import annotations

import hashlib
import os
import sys
from typing import BinaryIO, Union

__all__ = ["file_checksum", "file_digest"]


def file_checksum(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]) -> str:
    """SHA-256 of a file's bytes, as hex (what a shard manifest and a report record)."""
    with open(os.fspath(path), "rb") as f:
        return file_digest(f)


def file_digest(f: BinaryIO) -> str:
    """SHA-256 of the bytes of the open file `f` from where it stands, as hex."""
    digest = hashlib.sha256()
    for block in iter(lambda: f.read(1 << 20), b""):
        digest.update(block)
    return digest.hexdigest()


if __name__ == "__main__":
    print(file_checksum(sys.argv[1]))
