"""Sphinx configuration of the API reference (``make docs``)."""

import importlib.util

import vekbase

project = "vekbase"
release = version = vekbase.__version__
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
# NumPy-style docstrings (Parameters, Returns, Raises sections).
napoleon_google_docstring = False
napoleon_numpy_docstring = True
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "undoc-members": False}
html_theme = "alabaster"
html_static_path: list[str] = []
# vekbase.torch imports PyTorch (its extra); without it the module is read
# with PyTorch mocked, so the reference builds on every machine.
autodoc_mock_imports = [] if importlib.util.find_spec("torch") else ["torch"]


# Signatures show the package's type aliases by name, not the unions they stand
# for (a path would read "str | bytes | PathLike[str] | PathLike[bytes]", an
# array-like argument a dozen lines of NumPy's protocols); the aliases are
# listed in the reference with what they stand for.  NumPy's NDArray cannot be
# kept unevaluated, so annotations that use it are shown as written.
autodoc_type_aliases = {"npt.NDArray": "numpy.typing.NDArray", "IndexArray": "vekbase.dataset.IndexArray"}
TYPE_ALIASES = {
    "vekbase.training.Source": "vekbase.training.Source",
    "vekbase.labels.LabelsLike": "vekbase.labels.LabelsLike",
    "vekbase.gates.GateLike": "vekbase.gates.GateLike",
    "vekbase.gates.MapRequest": "vekbase.gates.MapRequest",
    "vekbase.pooling.Progress": "vekbase.pooling.Progress",
    "vekbase._errors.StrPath": "vekbase.io.StrPath",
    "numpy.typing.ArrayLike": "numpy.typing.ArrayLike",
}


def setup(app):  # noqa: ANN001, ANN201
    import importlib
    import re
    import types
    import typing

    from sphinx.util.typing import stringify_annotation

    expansions = []
    for path, shown in TYPE_ALIASES.items():
        module_name, _, name = path.rpartition(".")
        module = importlib.import_module(module_name)
        # As Sphinx shows an annotation: its forward references evaluated.
        holder = types.SimpleNamespace(__annotations__={"x": getattr(module, name)})
        hint = typing.get_type_hints(holder, globalns=vars(module))["x"]
        expansions.append((stringify_annotation(hint, "smart"), f"~{shown}"))
    expansions.sort(key=lambda e: -len(e[0]))  # the longest first: some unions hold others

    def named(text):  # noqa: ANN001, ANN202
        if not text:
            return text
        for expanded, alias in expansions:
            text = text.replace(expanded, alias)
        # An alias kept unevaluated inside a generic shows as its placeholder's repr.
        return re.sub(r"TypeAliasForwardRef\('([\w.]+)'\)", r"~\1", text)

    def show(app, what, name, obj, options, signature, return_annotation):  # noqa: ANN001, ANN202
        return named(signature), named(return_annotation)

    app.connect("autodoc-process-signature", show)
