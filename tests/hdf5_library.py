"""The HDF5 C library the module runs on, loaded with ctypes: the file it was
mapped from (whatever its soname on this system; h5py carries a copy of its own
under another name)."""

import ctypes
import os
import re

from vekbase import _vekbase  # noqa: F401 - maps the library


def path() -> str | None:
    pattern = re.compile(r"libhdf5(_serial)?\.so(\.\d+)*$")
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and pattern.search(os.path.basename(fields[5])):
                return fields[5]
    return None


def load() -> ctypes.CDLL | None:
    found = path()
    return ctypes.CDLL(found) if found else None


def version() -> tuple[int, int, int] | None:
    """(major, minor, release) of the library the module runs on."""
    lib = load()
    if lib is None:
        return None
    parts = [ctypes.c_uint() for _ in range(3)]
    if lib.H5get_libversion(*(ctypes.byref(p) for p in parts)) < 0:
        return None
    return tuple(p.value for p in parts)
