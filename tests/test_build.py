"""How the package is built and installed: make and pip keep separate build
folders, and an extra is added to an installed package without building it."""

import fnmatch
import os
import shlex
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_make_and_pip_build_in_separate_folders():
    # An isolated `pip install .` configures its folder from scratch on every run
    # (its build environment moves), so a folder shared with make's incremental
    # builds would be rebuilt completely by each side in turn.
    # make itself is not built with the sanitizer the suite may run under.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    dry = subprocess.run(["make", "-n", "-W", "pyproject.toml", ".venv/.installed"], cwd=ROOT, capture_output=True,
                         text=True, check=True, env=env)
    install = [shlex.split(line) for line in dry.stdout.splitlines() if "--no-build-isolation" in line]
    assert len(install) == 1, dry.stdout
    settings = [a.split("=", 1)[1] for a in install[0] if a.startswith("build-dir=")]
    assert len(settings) == 1, install[0]
    pip_folder = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]["build-dir"]
    assert "{wheel_tag}" in pip_folder
    # A wheel tag reads interpreter-abi-platform (cp311-cp311-linux_x86_64).
    assert not fnmatch.fnmatch(os.path.normpath(settings[0]), pip_folder.replace("{wheel_tag}", "*-*-*"))


@pytest.mark.parametrize("extra", ["cli", "distributed"])
def test_an_extra_is_added_without_building_the_package(extra):
    # By name, pip takes the extra's requirements from the installed package.
    out = subprocess.run([sys.executable, "-m", "pip", "install", "--dry-run", "--no-index", f"vekbase[{extra}]"],
                         capture_output=True, text=True, env={**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert out.returncode == 0, out.stderr
    assert "Requirement already satisfied: vekbase" in out.stdout
    assert "Building wheel" not in out.stdout + out.stderr and "Would install" not in out.stdout
