"""Sphinx configuration of the API reference (``make docs``)."""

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
