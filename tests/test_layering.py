"""Dependencies point one way: the public layer never imports the command line,
the viewer, the PyTorch adapter, the models, the Dask helpers or the xarray
backend, not even inside a function (a call-time import is a cycle all the same)."""

import ast
import importlib
import importlib.util
import pathlib

import pytest

import vekbase

PUBLIC = ["vekbase", "vekbase.scan", "vekbase.dataset", "vekbase.io", "vekbase.gates", "vekbase.header",
          "vekbase.labels", "vekbase.pooling", "vekbase.training", "vekbase.preprocessing", "vekbase.utils",
          "vekbase.isolation", "vekbase.labelled", "vekbase.exports", "vekbase.arrays", "vekbase.zarr_store",
          "vekbase.threads", "vekbase.synthetic", "vekbase._errors", "vekbase._display", "vekbase._arguments",
          "vekbase.predictions", "vekbase._replace", "vekbase._checksum", "vekbase.inspection",
          "vekbase.inspection.regions", "vekbase.inspection.conditions", "vekbase.inspection.measurement",
          "vekbase.inspection.rules", "vekbase.inspection.part", "vekbase.inspection.sections",
          "vekbase.inspection.pictures", "vekbase.inspection.report"]
ABOVE = ["vekbase.cli", "vekbase.viewer", "vekbase.torch", "vekbase.models", "vekbase.distributed",
         "vekbase.xarray_backend", "vekbase.__main__"]


def imported(module):
    """Every module an import statement of `module` names, wherever it stands."""
    tree = ast.parse(pathlib.Path(module.__file__).read_text(encoding="utf-8"))
    package = module.__name__ if module.__file__.endswith("__init__.py") else module.__package__
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = importlib.util.resolve_name("." * node.level + (node.module or ""), package)
            yield base
            yield from (f"{base}.{alias.name}" for alias in node.names)  # `from . import cli` names a module


@pytest.mark.parametrize("name", PUBLIC)
def test_the_public_layer_imports_nothing_above_it(name):
    found = sorted({m for m in imported(importlib.import_module(name))
                    if any(m == a or m.startswith(a + ".") for a in ABOVE)})
    assert found == []


def test_every_module_of_the_package_is_placed():
    folder = pathlib.Path(vekbase.__file__).parent
    names = {"vekbase"} | {f"vekbase.{p.stem if p.suffix else p.name}" for p in folder.iterdir()
                           if (p.suffix == ".py" and p.stem != "__init__") or (p / "__init__.py").exists()}
    assert names - set(PUBLIC) - set(ABOVE) == set()
