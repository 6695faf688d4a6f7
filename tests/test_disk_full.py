"""Writes that run out of disk space fail cleanly: an error, the old file intact,
no temporary left, and an interpreter that still exits normally."""

import shutil
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import os, sys
    import numpy as np
    from vekbase import _vekbase as vb

    folder = sys.argv[1]
    rng = np.random.default_rng(0)
    big = rng.integers(-128, 128, (4000, 512), dtype=np.int8)  # 2 MB of noise on a 1 MB disk

    def scan(n):
        return vb.VEKScan.from_data(big[:n], vb.VEKHeader(n, 1, 512, 1.0, 0, 1.0))

    small_scan = os.path.join(folder, "scan.h5vek")
    scan(10).to_h5vek(small_scan)
    small_set = os.path.join(folder, "set.h5vekd")
    vb.VEKDataset([scan(10)], unsupervised=True).save(small_set)
    before = {p: open(p, "rb").read() for p in (small_scan, small_set)}

    attempts = [
        ("write_h5vek", lambda: scan(4000).to_h5vek(small_scan)),
        ("write_h5vekd", lambda: vb.VEKDataset([scan(4000)], unsupervised=True).save(small_set)),
        ("convert_h5vek_to_h5vekd", lambda: vb.io.convert_h5vek_to_h5vekd([small_scan] * 400, small_set)),
    ]
    for operation, attempt in attempts:
        try:
            attempt()
        except RuntimeError as e:
            assert str(e).startswith(operation + "("), e
        else:
            raise AssertionError(operation + " did not fail")
        assert sorted(os.listdir(folder)) == ["scan.h5vek", "set.h5vekd"], os.listdir(folder)
        assert all(open(p, "rb").read() == b for p, b in before.items())
    print("ok")
""")


def test_writes_on_a_full_disk(tmp_path):
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare to mount a small file system")
    probe = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=64k", "none", str(tmp_path)],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot mount a small file system here")
    script = tmp_path / "full.py"
    script.write_text(SCRIPT)
    disk = tmp_path / "disk"
    disk.mkdir()
    # A private mount namespace: the 1 MiB file system exists for this child only.
    out = subprocess.run(["unshare", "-m", "sh", "-c",
                          f'mount -t tmpfs -o size=1m none "{disk}" && exec "{sys.executable}" "{script}" "{disk}"'],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == "ok" and out.stderr == ""
