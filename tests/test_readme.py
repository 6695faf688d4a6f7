"""The Python examples of the README and of docs/formats.md run, in order, on
generated files, so the documentation cannot go stale; they and the demo use
public names only."""

import importlib.util
import pathlib
import re

import numpy as np
import pytest

import vekbase
from synthetic import echoes

ROOT = pathlib.Path(__file__).resolve().parent.parent


def python_blocks(path):
    return re.findall(r"^```python\n(.*?)^```", path.read_text(), flags=re.S | re.M)


def acquisition(path, seed, nlines, cols, names):
    """Echo signals at 250 MHz from 1500 ns, with a class in the middle of the grid."""
    rng = np.random.default_rng(seed)
    lines, columns = np.mgrid[0:nlines, 0:cols]
    inside = ((lines - nlines // 2) ** 2 + (columns - cols // 2) ** 2 <= (min(nlines, cols) // 4) ** 2).ravel()
    header = vekbase.Header(nlines=nlines, cols=cols, scanlen=512, samplerate=250.0, tzero=1500, resolution=25.0)
    labels = vekbase.Labels(inside.astype(int), names)
    vekbase.Scan.from_array(echoes(rng, nlines * cols, 512), header, labels).save(path)


@pytest.fixture
def folder(tmp_path, monkeypatch):
    acquisition(tmp_path / "acquisition.h5vek", 1, 48, 64, ["healthy", "void"])
    acquisition(tmp_path / "other.h5vek", 2, 48, 64, ["Healthy", "Void"])
    acquisition(tmp_path / "a.h5vek", 3, 12, 16, ["healthy", "crack"])
    acquisition(tmp_path / "b.h5vek", 4, 10, 20, ["healthy", "void"])
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_readme_and_format_examples_run(folder, capsys):
    blocks = python_blocks(ROOT / "README.md")
    assert len(blocks) >= 4
    namespace = {}
    for block in blocks:
        if "torch" in block and importlib.util.find_spec("torch") is None:
            continue  # PyTorch's extra is not installed: its example cannot run
        exec(compile(block, "README.md", "exec"), namespace)
    printed = capsys.readouterr().out
    assert "the signals span 1500 to 1752 ns" in printed and "collides with the header field 'mode'" in printed
    assert (folder / "pooled.h5vekd").exists()
    assert "6536 rows in 3 shards" in printed
    for block in python_blocks(ROOT / "docs" / "formats.md"):
        exec(compile(block, "formats.md", "exec"), {})


@pytest.mark.parametrize("name", ["README.md", "examples/demo.py"])
def test_examples_use_public_names_only(name):
    path = ROOT / name
    code = "\n".join(python_blocks(path)) if path.suffix == ".md" else path.read_text()
    assert "_vekbase" not in code
    private = re.findall(r"(?:(?<=\.)|(?<!\w))_[A-Za-z]\w*", code)  # _name and obj._name; dunders pass
    assert not private, private
