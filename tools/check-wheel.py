#!/usr/bin/env python3
"""Checks the wheel `pip wheel .` built (in an isolated build environment, as a
user's `pip install .` builds it): it holds the compiled module, every Python
file of the package, the type stubs of the module and its submodules and the
`py.typed` marker; installed into a new virtual environment of its own, it
imports and a type checker accepts a program using it.

    tools/check-wheel.py FOLDER      (the folder holding the one wheel; make wheel)
"""

from __future__ import annotations

import subprocess
import sys
import venv
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STUBS = ["vekbase/py.typed"] + [f"vekbase/_vekbase/{name}.pyi" for name in ("__init__", "io", "utils",
                                                                            "preprocessing")]


def fail(message: str) -> None:
    print(f"check-wheel: {message}", file=sys.stderr)
    sys.exit(1)


def main() -> None:
    folder = Path(sys.argv[1]).resolve()
    wheels = sorted(folder.glob("vekbase-*.whl"))
    if len(wheels) != 1:
        fail(f"expected one vekbase wheel in {folder}, found {[w.name for w in wheels]}")
    wheel = wheels[0]
    names = set(zipfile.ZipFile(wheel).namelist())
    sources = {f"vekbase/{p.relative_to(ROOT / 'python' / 'vekbase').as_posix()}"
               for p in (ROOT / "python" / "vekbase").rglob("*.py")}
    missing = sorted((set(STUBS) | sources) - names)
    if not any(n.startswith("vekbase/_vekbase.") and n.endswith(".so") for n in names):
        missing.append("vekbase/_vekbase.*.so")
    if missing:
        fail(f"{wheel.name} lacks {', '.join(missing)}")

    env = folder / "venv"
    venv.create(env, with_pip=True, clear=True)
    python = str(env / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", str(wheel)], check=True)
    # Run from the wheel's folder: the source tree's python/ must not stand in for the installed package.
    imported = subprocess.run([python, "-c", "import vekbase, numpy as np; "
                               "s = vekbase.Scan.from_array(np.zeros((2, 8), np.int8), vekbase.Header(nlines=1, "
                               "cols=2, scanlen=8, samplerate=100.0, resolution=25.0)); print(vekbase.__file__, s.image().shape)"],
                              cwd=folder, capture_output=True, text=True)
    if imported.returncode != 0 or "site-packages" not in imported.stdout:
        fail(f"the installed wheel does not import: {imported.stdout}{imported.stderr}")
    typed = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--python-executable", python,
                            "--cache-dir", str(folder / "mypy-cache"),
                            str(ROOT / "tests" / "typing_public_example.py")],
                           cwd=folder, capture_output=True, text=True)
    if typed.returncode != 0:
        fail(f"mypy rejects a program using the installed wheel:\n{typed.stdout}{typed.stderr}")
    print(f"check-wheel: {wheel.name}: the module, {len(sources)} Python files and the stubs "
          f"({', '.join(STUBS)}); installed, it imports and type-checks")


if __name__ == "__main__":
    main()
