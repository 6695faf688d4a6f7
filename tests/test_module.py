"""The extension module as Python sees it: its names, docstrings, argument
conversion, exception translation and the ownership of returned arrays."""

import ctypes
import gc
import re
import subprocess
import sys

import numpy as np
import pytest

from vekbase import _vekbase as vb
from conftest import UNDER_ASAN


def test_module_docstring_and_names():
    assert vb.__doc__ == "vekbase: C++ (libvekbase) backend for VEK data processing"
    for name in ("VEKHeader", "VEKLabels", "merge_labels"):
        assert hasattr(vb, name)
    assert callable(vb.merge_labels)
    assert not hasattr(vb.VEKLabels, "merge_labels")


def test_import_does_not_import_numpy():
    # The compiled module alone, loaded without the package around it (whose
    # public layer works with NumPy).
    code = ("import importlib.util as u, pathlib, sys; "
            "folder = pathlib.Path(u.find_spec('vekbase').submodule_search_locations[0]); "
            "so = next(p for p in folder.iterdir() if p.name.startswith('_vekbase') and p.suffix == '.so'); "
            "found = u.spec_from_file_location('_vekbase', so); found.loader.exec_module(u.module_from_spec(found)); "
            "print('numpy' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_types_are_registered_in_the_numpy_domain():
    # nanobind keys its shared registry by ABI and domain in the interpreter's
    # state dict; extensions using the same key share class registrations.
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.restype = ctypes.py_object
    api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
    state = api.PyInterpreterState_GetDict(api.PyInterpreterState_Get())
    # ctypes takes a py_object result as a new reference, but this one is
    # borrowed: without one of our own, the interpreter's dictionary would be
    # released once too often and freed while still in use (at exit, at best).
    api.Py_IncRef.argtypes = [ctypes.py_object]
    api.Py_IncRef(state)
    keys = [k for k in state if isinstance(k, str) and k.startswith("__nb_internals_")]
    assert keys and all(k.endswith("_numpy__") for k in keys)


@pytest.mark.parametrize(
    "call",
    [
        lambda: vb.VEKHeader(2, 2, 8, 100.0, 0, 1.0, interpolated=1),  # bool takes only True/False
        lambda: vb.VEKHeader(2.0, 2, 8, 100.0, 0, 1.0),  # float for int
        lambda: vb.VEKHeader(2, 2, 8, "100", 0, 1.0),  # str for float
        lambda: vb.VEKHeader(2, 2, 8, 100.0, 0, 1.0, mode=b"echo"),  # bytes for str
        lambda: vb.VEKHeader(2, 2, 8, 100.0, 0, 1.0, 2**63),  # out of int64
        lambda: vb.VEKHeader(2, 2, 8, 100.0, 0, 1.0, colour="red"),  # unknown keyword
        lambda: vb.VEKLabels.create_unlabeled(-1),  # negative size
        lambda: vb.VEKLabels([0]).label_name_val(128),  # out of int8
    ],
)
def test_argument_mismatch_is_type_error(call):
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments\. The following argument types are supported:"):
        call()


def test_implicit_conversions_are_accepted():
    h = vb.VEKHeader(np.int64(2), 2, 8, 100, np.int32(0), 1)
    assert (h.scanspline, h.samplerate, h.resolution) == (2, 100.0, 1.0)
    assert isinstance(h.samplerate, float)


def test_out_of_range_becomes_index_error():
    with pytest.raises(IndexError, match="label index out of range"):
        vb.VEKLabels([0, 1])[2]


def test_fresh_array_owns_its_buffer():
    t = vb.VEKHeader(2, 2, 1000, 100.0, 0, 1.0).time()
    assert t.dtype == np.float64 and t.flags.c_contiguous and t.flags.writeable
    assert t.base is not None  # the capsule holding the buffer
    assert t.ctypes.data % 64 == 0  # cache-line aligned for the vector kernels
    t[:] = 1.0  # writable, and nobody else sees it
    assert vb.VEKHeader(2, 2, 1000, 100.0, 0, 1.0).time()[1] != 1.0


def test_large_fresh_array_survives_its_producer():
    # Large buffers come from a separate allocator path (mapped memory).
    h = vb.VEKHeader(1, 1, 3_000_000, 50.0, 0, 1.0)
    t = h.time()
    del h
    gc.collect()
    assert t.shape == (3_000_000,)
    # Huge-page aligned, except under the address sanitizer, which gets every
    # block from operator new so that overruns are caught.
    if not UNDER_ASAN:
        assert t.ctypes.data % (2 << 20) == 0
    assert t[-1] == pytest.approx(3_000_000 / 50.0 * 1000.0)


def test_view_array_keeps_its_owner_alive():
    lab = vb.VEKLabels([0, 1, -1], ["healthy", "a"])
    view = lab.labels
    del lab
    gc.collect()
    view[0] = 1
    assert view.tolist() == [1, 1, -1]


def test_empty_arrays_are_well_formed():
    t = vb.VEKHeader().time()
    assert t.shape == (0,) and t.dtype == np.float64
    assert vb.VEKLabels().labels.shape == (0,)
