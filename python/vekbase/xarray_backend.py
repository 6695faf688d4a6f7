"""The xarray backend: ``xarray.open_dataset(path, engine="vekbase")`` opens a
scan file (.h5vek) or a dataset file (.h5vekd) as the lazy Dataset of
:func:`vekbase.arrays.open_file`, whose layout :mod:`vekbase.arrays`
describes.

This module imports xarray; the backend is registered as an entry point of the
package, which names it without importing it.  The functions that make
Datasets of scans, files and maps live in :mod:`vekbase.arrays` and keep
their names here.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any

import xarray as xr
from xarray.backends import BackendEntrypoint

from .arrays import FileMatrix, file_kind, map_to_xarray, maps_to_xarray, open_file, scan_to_xarray, xarray_to_scan

__all__ = ["VekbaseBackendEntrypoint", "open_file", "scan_to_xarray", "maps_to_xarray", "map_to_xarray",
           "xarray_to_scan", "FileMatrix"]


class VekbaseBackendEntrypoint(BackendEntrypoint):
    """xarray's backend for scan files (.h5vek) and dataset files (.h5vekd):
    ``xarray.open_dataset(path, engine="vekbase")``."""

    description = "Scanning-acoustic-microscopy scan (.h5vek) and dataset (.h5vekd) files of vekbase"
    open_dataset_parameters = ("filename_or_obj", "drop_variables")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: str | Iterable[str] | None = None
                     ) -> xr.Dataset:
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            raise TypeError(f"the vekbase engine opens files by path, not {type(filename_or_obj).__name__}")
        return open_file(filename_or_obj, drop_variables)

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            return False
        return file_kind(os.fsdecode(os.fspath(filename_or_obj))) is not None


def __dir__() -> list[str]:
    return list(__all__)
