"""The installed package ships type stubs that a type checker can use."""

import pathlib
import subprocess
import sys

import pytest

import vekbase
from conftest import UNDER_ASAN

EXAMPLE = pathlib.Path(__file__).with_name("typing_example.py")

# The stubs are made when the package is installed; the sanitizer build runs the
# suite against a module that was built but never installed.
pytestmark = pytest.mark.skipif(UNDER_ASAN,
                                reason="the sanitizer build has no installed stubs")


def run_mypy(path, cache):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), str(path)],
                          capture_output=True, text=True)


def test_stubs_and_marker_are_installed():
    folder = pathlib.Path(vekbase.__file__).parent
    assert (folder / "py.typed").exists()
    for name in ("__init__", "io", "utils", "preprocessing"):
        assert (folder / "_vekbase" / f"{name}.pyi").exists()


def test_mypy_accepts_the_example_and_catches_mistakes(tmp_path):
    ok = run_mypy(EXAMPLE, tmp_path / "cache")
    assert ok.returncode == 0, ok.stdout + ok.stderr
    broken = tmp_path / "broken.py"
    broken.write_text(EXAMPLE.read_text() + "\n\nvb.io.read_h5vek(3)\nVEKScan.from_data(np.zeros(3), 'header')\n")
    bad = run_mypy(broken, tmp_path / "cache")
    assert bad.returncode == 1
    assert 'Argument 1 to "read_h5vek" has incompatible type "int"' in bad.stdout
    assert 'Argument 2 to "from_data" of "VEKScan" has incompatible type "str"' in bad.stdout
