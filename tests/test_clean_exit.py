"""The interpreter exits with status 0 and prints nothing when the module was only
imported, and when deferred scans with open files and NumPy views of every
kind are still alive at exit: in module globals, in a reference cycle, and in
the frame of a daemon thread, which the interpreter never cleans up.  And
objects let go of what they hold once Python lets go of them: the file of a
deferred scan stays open exactly as long as the scan or a view of it lives."""

import ctypes
import gc
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import hdf5_library
from vekbase import _vekbase as vb

OBJECTS = """
import numpy as np
from vekbase import _vekbase as vb

path = {path!r}
rng = np.random.default_rng(1)
vb.io.write_h5vek(path, rng.integers(-100, 100, (12, 64), dtype=np.int8), vb.VEKHeader(4, 3, 64, 100.0, 0, 1.0),
                  vb.VEKLabels(np.array([0, 1, -1, 0] * 3, np.int8), ["healthy", "crack"]), list(range(12)))
deferred = [vb.VEKScan(path, mmap=True) for _ in range(3)]  # files open, never loaded
scan = vb.VEKScan(path, mmap=True)
dataset = vb.VEKDataset([vb.VEKScan(path), vb.VEKScan(path, mmap=True)])
dataset.Z = np.ones((24, 3), np.float32)
dataset.V = np.ones((24, 2), np.float32)
views = [scan.data, scan[3], scan[2:5], scan[(1, 2)], scan.scan(4), scan.labels, scan.veklabels.labels,
         deferred[1].labels, deferred[1].veklabels, deferred[1].header, dataset.X, dataset.Z, dataset.V,
         dataset.labels, dataset.labels.labels, dataset.get_cube_X(1)]
"""


def run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("code", ["import vekbase", "from vekbase import _vekbase",
                                  "from vekbase import _vekbase as vb; vb.io; vb.VEKScan"])
def test_import_alone_exits_cleanly(code):
    out = run(code)
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")


HOLDERS = {
    "globals": "",
    "cycle": """
        holder = {"objects": [deferred, scan, dataset, views]}
        holder["self"] = holder
        del deferred, scan, dataset, views
    """,
    "daemon thread": """
        import threading, time
        started = threading.Event()
        def hold(*objects):
            started.set()
            time.sleep(600)
        threading.Thread(target=hold, args=(deferred, scan, dataset, views), daemon=True).start()
        started.wait()
        del deferred, scan, dataset, views
    """,
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_exit_with_deferred_scans_and_views_alive(tmp_path, holder):
    code = OBJECTS.format(path=str(tmp_path / "scan.h5vek")) + textwrap.dedent(HOLDERS[holder])
    out = run(code)
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")


def open_hdf5_files():
    lib = hdf5_library.load()
    if lib is None:
        pytest.skip("the module's HDF5 library is not among this process's mappings")
    lib.H5Fget_obj_count.restype = ctypes.c_ssize_t
    lib.H5Fget_obj_count.argtypes = [ctypes.c_int64, ctypes.c_uint]
    gc.collect()
    return lib.H5Fget_obj_count(0x1F, 0x1)  # H5F_OBJ_ALL as the file: every file; H5F_OBJ_FILE


def test_a_deferred_scan_closes_its_file_when_its_last_owner_goes(tmp_path):
    path = str(tmp_path / "s.h5vek")
    vb.io.write_h5vek(path, np.zeros((4, 3), np.int8), vb.VEKHeader(2, 2, 3, 1.0, 0, 1.0), vb.VEKLabels([0, 0, 1, 0]))
    before = open_hdf5_files()
    s = vb.VEKScan(path, mmap=True)
    views = [s.labels, s.veklabels, s.header]
    assert open_hdf5_files() == before + 1
    del s
    assert open_hdf5_files() == before + 1  # the views keep the scan, and so its file
    del views
    assert open_hdf5_files() == before
    d = vb.VEKDataset([vb.VEKScan(path, mmap=True)])  # copied, so loaded: the file is closed at once
    assert open_hdf5_files() == before and d.X.shape == (4, 3)
