"""Writes that fail for want of room cost nothing: under a file-size limit (small,
and zero, where not even a file's first bytes fit) and on a full disk, each of
200 failed writes raises the writer's error naming the file and the reason,
leaves the old file intact and no temporary behind, and leaks no memory; and
the interpreter then exits with its normal status, printing nothing.  Each
condition runs in a child process of its own."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import os, resource, sys
    import numpy as np
    from vekbase import _vekbase as vb

    folder, inputs, limit, reason = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    rng = np.random.default_rng(0)
    big = rng.integers(-128, 128, (400, 512), dtype=np.int8)  # 200 KB of noise, which does not compress

    def scan(n):
        return vb.VEKScan.from_data(big[:n], vb.VEKHeader(n, 1, 512, 1.0, 0, 1.0))

    small_scan = os.path.join(folder, "scan.h5vek")
    scan(10).to_h5vek(small_scan)
    small_set = os.path.join(folder, "set.h5vekd")
    vb.VEKDataset([scan(10)], unsupervised=True).save(small_set)
    before = {p: open(p, "rb").read() for p in (small_scan, small_set)}
    large = scan(400)
    large_input = os.path.join(inputs, "large.h5vek")  # read, never written, by the conversion
    large.to_h5vek(large_input)
    if limit >= 0:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    attempts = [
        ("write_h5vek", lambda: large.to_h5vek(small_scan)),
        ("write_h5vekd", lambda: vb.VEKDataset([large], unsupervised=True).save(small_set)),
        ("convert_h5vek_to_h5vekd", lambda: vb.io.convert_h5vek_to_h5vekd([large_input] * 2, small_set)),
    ]

    def resident_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    for i in range(200):
        operation, attempt = attempts[i % len(attempts)]
        try:
            attempt()
        except RuntimeError as e:
            assert str(e).startswith(operation + "(") and reason in str(e), e
        else:
            raise AssertionError(operation + " did not fail")
        assert sorted(os.listdir(folder)) == ["scan.h5vek", "set.h5vekd"], os.listdir(folder)
        if i == 20:
            settled = resident_kib()
    assert all(open(p, "rb").read() == b for p, b in before.items())
    grown = resident_kib() - settled
    # A leaked file (its caches) cost about 1.7 MB a failure: 300 MB over these 180.
    assert grown < 16 * 1024, f"resident size grew by {grown} KiB over 180 failed writes"
    print("ok")
""")


def run(command, **kwargs):
    # stdout is a pipe: a file-size limit does not apply to it.  Under the
    # address sanitizer, freed memory is handed back at once rather than held
    # in quarantine, which would look like growth.
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    return subprocess.run(command, capture_output=True, text=True, timeout=300, env=env, **kwargs)


@pytest.mark.parametrize("limit", [64 * 1024, 0], ids=["small", "zero"])
def test_writes_under_a_file_size_limit(tmp_path, limit):
    script = tmp_path / "limited.py"
    script.write_text(SCRIPT)
    folder = tmp_path / "out"
    folder.mkdir()
    out = run([sys.executable, str(script), str(folder), str(tmp_path), str(limit), "File too large"])
    assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")


def test_writes_on_a_full_disk(tmp_path):
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare to mount a small file system")
    probe = run(["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=64k", "none", str(tmp_path)])
    if probe.returncode != 0:
        pytest.skip("cannot mount a small file system here")
    script = tmp_path / "full.py"
    script.write_text(SCRIPT)
    disk = tmp_path / "disk"
    disk.mkdir()
    # A private mount namespace: the 128 KiB file system exists for this child only.
    out = run(["unshare", "-m", "sh", "-c", f'mount -t tmpfs -o size=128k none "{disk}" && '
               f'exec "{sys.executable}" "{script}" "{disk}" "{tmp_path}" -1 "No space left on device"'])
    assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")
