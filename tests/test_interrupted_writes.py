"""A writer killed with SIGKILL at a random moment while it overwrites an
existing file: the old file stays byte-identical and opens (or, when the kill
came after the new file was renamed into place, the new file is complete), and
the writer leaves at most its one temporary file beside the target, a hidden
name carrying the target's, which no reader takes for data.

VEKBASE_KILL_RUNS sets the number of kills per format (`make fuzz`: 100)."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from vekbase import _vekbase as vb

RUNS = int(os.environ.get("VEKBASE_KILL_RUNS", "0")) or 3

WRITER = textwrap.dedent("""
    import sys
    import numpy as np
    from vekbase import _vekbase as vb

    target, seed = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(seed)
    # Echoes and noise, so that compressing them takes a while.
    t = np.arange(2048, dtype=np.float32)
    d = t - rng.uniform(500, 900, (3000, 1)).astype(np.float32)
    data = np.clip(100 * np.exp(-0.5 * (d / 3) ** 2) * np.cos(0.7 * d) + rng.normal(0, 4, d.shape), -128, 127)
    data = data.astype(np.int8)
    header = vb.VEKHeader(60, 50, 2048, 100.0, 0, 1.0, cellid=f"new-{seed}")
    labels = vb.VEKLabels.create_unlabeled(3000)
    print("ready", flush=True)
    sys.stdin.readline()
    vb.io.write_h5vek(target, data, header, labels, list(range(3000)))
    print("done", flush=True)
""")


def old_file(path):
    data = np.arange(6 * 50, dtype=np.int64).reshape(6, 50).astype(np.int8)
    vb.io.write_h5vek(str(path), data, vb.VEKHeader(3, 2, 50, 100.0, 0, 1.0, cellid="old"),
                      vb.VEKLabels([0, 1, 0, -1, 0, 1], ["healthy", "crack"]), None)
    return path.read_bytes()


def start_writer(path, seed):
    p = subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(seed)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    return p


def full_write_time(path):
    p = start_writer(path, 0)
    start = time.monotonic()
    p.stdin.write("go\n")
    p.stdin.flush()
    assert p.stdout.readline().strip() == "done"
    elapsed = time.monotonic() - start
    p.wait()
    p.stdin.close()
    p.stdout.close()
    return elapsed


def leftovers(folder, name):
    return sorted(set(os.listdir(folder)) - {name})


def test_killed_writers_keep_the_old_file(tmp_path):
    target = tmp_path / "scan.h5vek"
    duration = full_write_time(target)
    rng = np.random.default_rng(11)
    kept, replaced, temporaries = 0, 0, 0
    for run in range(RUNS):
        before = old_file(target)
        writer = start_writer(target, run + 1)
        writer.stdin.write("go\n")
        writer.stdin.flush()
        time.sleep(rng.uniform(0.0, 0.9 * duration))
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdout.close()
        writer.stdin.close()

        extra = leftovers(tmp_path, target.name)
        assert len(extra) <= 1, extra
        temporaries += len(extra)
        for name in extra:
            assert re.fullmatch(r"\.scan\.h5vek\.[0-9a-f]{16}\.tmp", name), name
            temporary = str(tmp_path / name)
            for read in [vb.io.read_h5vek, vb.VEKScan, lambda p: vb.VEKScan(p, mmap=True)]:
                with pytest.raises(ValueError):
                    read(temporary)
            os.unlink(temporary)

        after = target.read_bytes()
        if after == before:
            kept += 1
            assert vb.VEKScan(str(target)).header.cellid == "old"
        else:  # killed after the rename: the new file is whole
            replaced += 1
            s = vb.VEKScan(str(target))
            assert s.header.cellid == f"new-{run + 1}" and s.data.shape == (3000, 2048)
    print(f"\n{RUNS} kills within a write of {duration:.2f} s: old file kept {kept}, new file complete {replaced}, "
          f"temporary file left {temporaries}")
    assert kept + replaced == RUNS
