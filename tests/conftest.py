"""Fixtures and helpers shared by the test files."""

import os
import re
import signal
import subprocess
import time

import numpy as np
import pytest

from sandbox import UNDER_ASAN, Sandbox

__all__ = ["AWKWARD_ROWS", "AWKWARD_SHAPES", "UNDER_ASAN", "awkward_cases", "close", "mismatch", "preload_library",
           "shared_library"]

# Rows around the lane width (8) and the parallel threshold (more than 8 rows), and
# lengths that are not multiples of the vector width: the shapes whose tail loops
# and padded row groups the comparisons with SciPy and NumPy must reach.
AWKWARD_ROWS = (1, 7, 8, 9, 17)
AWKWARD_LENGTHS = (2, 7, 9, 401)
AWKWARD_SHAPES = [(rows, n) for rows in AWKWARD_ROWS for n in AWKWARD_LENGTHS]


def pytest_configure(config):
    # A suite started in the background of a non-interactive shell (`make test &`
    # in a script, nohup, some CI runners) inherits SIGINT ignored, and Python
    # then never raises KeyboardInterrupt: the tests of Ctrl-C handling would
    # fail, and commands the tests stop with SIGINT would not stop.  Ctrl-C is
    # given back the meaning a terminal gives it, here and in every child.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def shared_library(source, output, *flags, stands_for="a shared library"):
    """`source` (C) built into the shared object `output`; the test is skipped,
    saying what the library stands for, where no C compiler is found."""
    cc = os.environ.get("CC", "cc")
    try:
        subprocess.run([cc, "-shared", "-fPIC", "-o", str(output), str(source), *flags], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        pytest.skip(f"no C compiler to build {stands_for}")
    return output


def preload_library(tmp_path_factory, name, code, stands_for):
    """The C `code` of a library to preload into a command (a stand-in for a
    failing library or file system), built in a folder of its own."""
    folder = tmp_path_factory.mktemp(name)
    (folder / f"{name}.c").write_text(code)
    return shared_library(folder / f"{name}.c", folder / f"lib{name}.so", "-ldl", stands_for=stands_for)


def until(condition, what, limit=120.0):
    """Waits for `condition()`, failing the test with `what` after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def shape_id(shape):
    return f"{shape[0]}x{shape[1]}"


def awkward_cases(params=((),), fits=lambda shape, *p: True):
    """pytest.param(shape, *p) for every awkward shape and parameter tuple p that
    `fits` it (a window no longer than the rows, say)."""
    return [pytest.param(shape, *p, id="-".join([shape_id(shape), *map(str, p)]))
            for shape in AWKWARD_SHAPES for p in params if fits(shape, *p)]


@pytest.fixture(params=AWKWARD_SHAPES, ids=shape_id)
def awkward_shape(request):
    return request.param


def mismatch(function):
    """The binding's refusal of arguments that match no signature of `function`."""
    return re.escape(f"{function}(): incompatible function arguments.")


def close(ours, reference, rtol=2e-6, scale=None):
    """Agreement within float32 rounding of `scale` (by default the result's)."""
    reference = np.asarray(reference)
    assert ours.shape == reference.shape
    if scale is None:
        scale = max(float(np.max(np.abs(reference))), 1e-30) if reference.size else 1.0
    np.testing.assert_allclose(ours, reference, rtol=0, atol=rtol * scale)


@pytest.fixture(scope="session")
def sandbox():
    """A worker that runs tasks in forked children with memory and time limits."""
    with Sandbox(timeout=60) as s:
        yield s


@pytest.fixture(scope="module")
def own_environment():
    """Dask's nanny sets its workers' variables (OMP_NUM_THREADS=1,
    MALLOC_TRIM_THRESHOLD_, ...) in this process's environment; they must not
    reach the tests after a module that starts workers, whose children inherit them."""
    saved = dict(os.environ)
    yield
    os.environ.clear()
    os.environ.update(saved)
