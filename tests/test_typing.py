"""The installed package ships type stubs that a type checker can use."""

import pathlib
import subprocess
import sys

import pytest

import vekbase
from conftest import UNDER_ASAN

EXAMPLE = pathlib.Path(__file__).with_name("typing_example.py")
PUBLIC_EXAMPLE = pathlib.Path(__file__).with_name("typing_public_example.py")
# The package's own typed modules (the command line and the Dask helpers excepted).
PUBLIC_MODULES = ["vekbase", "vekbase.scan", "vekbase.dataset", "vekbase.header", "vekbase.labels", "vekbase.io",
                  "vekbase.gates", "vekbase.pooling", "vekbase._errors", "vekbase._display", "vekbase.preprocessing",
                  "vekbase.utils", "vekbase.labelled", "vekbase.exports", "vekbase.arrays", "vekbase.inspection",
                  "vekbase.inspection.regions", "vekbase.inspection.conditions", "vekbase.inspection.measurement",
                  "vekbase.inspection.rules", "vekbase.inspection.part", "vekbase.inspection.report",
                  "vekbase.inspection.pictures", "vekbase.inspection.sections", "vekbase._checksum"]

# The stubs are made when the package is installed; the sanitizer build runs the
# suite against a module that was built but never installed.
pytestmark = pytest.mark.skipif(UNDER_ASAN,
                                reason="the sanitizer build has no installed stubs")


def run_mypy(path, cache, *modules):
    targets = [str(path)] if path else [a for m in modules for a in ("-m", m)]
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), *targets],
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


def test_mypy_accepts_the_public_layer_and_a_program_using_it(tmp_path):
    own = run_mypy(None, tmp_path / "cache", *PUBLIC_MODULES)
    assert own.returncode == 0, own.stdout + own.stderr
    ok = run_mypy(PUBLIC_EXAMPLE, tmp_path / "cache")
    assert ok.returncode == 0, ok.stdout + ok.stderr
    broken = tmp_path / "broken.py"
    broken.write_text(PUBLIC_EXAMPLE.read_text() + "\n\nopen_scan(3)\nScan.from_array(np.zeros(3), 'h').rotate('90')\n"
                      "Dataset.from_scans([]).split(by='cube')\n")
    bad = run_mypy(broken, tmp_path / "cache")
    assert bad.returncode == 1
    assert 'Argument 1 to "open_scan" has incompatible type "int"' in bad.stdout
    assert 'Argument 2 to "from_array" of "Scan" has incompatible type "str"' in bad.stdout
    assert 'Argument 1 to "rotate" of "Scan" has incompatible type "str"' in bad.stdout
    assert 'Argument "by" to "split" of "Dataset" has incompatible type' in bad.stdout
