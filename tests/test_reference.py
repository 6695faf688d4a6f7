"""The public modules as a reader of the package meets them: each in the API
reference (``make docs`` builds it with warnings as errors), each showing only
its public names, and the one-way dependencies between the public records."""

import ast
import importlib
import pathlib
import pkgutil
import types

import pytest

import vekbase

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "vekbase"
# The modules a user imports: the package's own modules and its two
# sub-packages (their inner modules are the commands and the viewer's views).
PUBLIC = sorted(f"vekbase.{m.name}" for m in pkgutil.iter_modules([str(PACKAGE)])
                if not m.name.startswith("_"))


def test_the_modules_are_the_expected_ones():
    assert {"vekbase.torch", "vekbase.distributed", "vekbase.synthetic", "vekbase.threads", "vekbase.isolation",
            "vekbase.cli", "vekbase.viewer", "vekbase.scan", "vekbase.gates"} <= set(PUBLIC)


@pytest.mark.parametrize("name", ["vekbase", *PUBLIC])
def test_every_public_module_is_in_the_reference(name):
    reference = (ROOT / "docs" / "api" / "index.rst").read_text()
    assert f".. automodule:: {name}\n" in reference


@pytest.mark.parametrize("name", PUBLIC)
def test_modules_show_only_their_public_names(name):
    if name == "vekbase.torch":
        pytest.importorskip("torch")
    module = importlib.import_module(name)
    shown = {n for n in dir(module) if not n.startswith("_")}
    stray = {n for n in shown - set(module.__all__) if not isinstance(getattr(module, n), types.ModuleType)}
    assert not stray, f"{name} shows {sorted(stray)}"
    assert set(module.__all__) <= shown


def test_the_package_shows_its_names_and_modules():
    shown = {n for n in dir(vekbase) if not n.startswith("_")}
    assert all(isinstance(getattr(vekbase, n), types.ModuleType) for n in shown - set(vekbase.__all__))


def imported_modules(path):
    """The package's modules a file imports, as '.name' (at any place in the file)."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            found |= {f".{node.module}"} if node.module else {f".{a.name}" for a in node.names}
    return found


def test_gates_never_import_the_scan_module():
    """scan.py composes gates.py; gates.py works on the native scan, so the two
    do not import each other (not even for type checking)."""
    assert ".scan" not in imported_modules(PACKAGE / "gates.py")
    assert ".gates" in imported_modules(PACKAGE / "scan.py")
