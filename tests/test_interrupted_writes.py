"""A writer killed with SIGKILL at a random moment while it overwrites an
existing file (a scan file, a dataset file with or without its split, the output
of a conversion): the old
file stays byte-identical and opens (or, when the kill came after the new file
was renamed into place, the new file is complete), and the writer leaves at most
its one temporary file beside the target, a hidden name carrying the target's,
which no reader takes for data.

VEKBASE_KILL_RUNS sets the number of kills per writer (`make fuzz`: 100)."""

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
ROWS, SCANLEN = 3000, 2048

WRITER = textwrap.dedent(f"""
    import sys
    import numpy as np
    from vekbase import _vekbase as vb

    kind, target, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = np.random.default_rng(seed)
    # Echoes and noise, so that compressing them takes a while.
    t = np.arange({SCANLEN}, dtype=np.float32)
    d = t - rng.uniform(500, 900, ({ROWS}, 1)).astype(np.float32)
    data = np.clip(100 * np.exp(-0.5 * (d / 3) ** 2) * np.cos(0.7 * d) + rng.normal(0, 4, d.shape), -128, 127)
    scan = vb.VEKScan.from_data(data.astype(np.int8), vb.VEKHeader(60, 50, {SCANLEN}, 100.0, 0, 1.0, cellid=f"new-{{seed}}"),
                                list(range({ROWS})), vb.VEKLabels(np.arange({ROWS}) % 2, ["healthy", "crack"]))
    if kind == "conversion":
        source = target + f".{{seed}}.input.h5vek"
        scan.to_h5vek(source)
    print("ready", flush=True)
    sys.stdin.readline()
    if kind == "scan":
        scan.to_h5vek(target)
    elif kind == "dataset":
        vb.VEKDataset([scan]).save(target)
    elif kind == "split":
        ds = vb.VEKDataset([scan])
        ds.train_indices, ds.test_indices = list(range(0, {ROWS}, 2)), list(range(1, {ROWS}, 2))
        vb.io.write_h5vekd_split(target, ds, '{{"by": "random"}}')
    else:
        vb.io.convert_h5vek_to_h5vekd([source], target)
    print("done", flush=True)
""")

TARGETS = {"scan": "scan.h5vek", "dataset": "data.h5vekd", "conversion": "converted.h5vekd",
           "split": "split.h5vekd"}


def write_old(kind, path):
    """The file to be overwritten: small, with "old" in it."""
    scan = vb.VEKScan.from_data(np.arange(300).reshape(6, 50).astype(np.int8),
                                vb.VEKHeader(3, 2, 50, 100.0, 0, 1.0, cellid="old"), None,
                                vb.VEKLabels([0, 1, 0, -1, 0, 1], ["healthy", "crack"]))
    if kind == "scan":
        scan.to_h5vek(str(path))
    else:
        vb.VEKDataset([scan]).save(str(path))
    return path.read_bytes()


def is_old(kind, path):
    if kind == "scan":
        return vb.VEKScan(str(path)).header.cellid == "old"
    return vb.VEKDataset.load(str(path)).X.shape == (6, 50)


def is_new(kind, path, seed):
    if kind == "scan":
        s = vb.VEKScan(str(path))
        return s.header.cellid == f"new-{seed}" and s.data.shape == (ROWS, SCANLEN)
    if kind == "split":
        ds, settings = vb.io.read_h5vekd_split(str(path))
        return ds.X.shape == (ROWS, SCANLEN) and ds.test_indices.size == ROWS // 2 and settings == '{"by": "random"}'
    return vb.VEKDataset.load(str(path)).X.shape == (ROWS, SCANLEN)


class Writer:
    def __init__(self, kind, path, seed):
        self.p = subprocess.Popen([sys.executable, "-c", WRITER, kind, str(path), str(seed)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "ready"

    def go(self):
        self.p.stdin.write("go\n")
        self.p.stdin.flush()

    def finish(self, kill_after=None):
        if kill_after is None:
            assert self.p.stdout.readline().strip() == "done"
        else:
            time.sleep(kill_after)
            self.p.send_signal(signal.SIGKILL)
        self.p.wait()
        self.p.stdin.close()
        self.p.stdout.close()


def temporaries(folder, name):
    """Files beside the target other than itself and the writers' inputs."""
    return sorted(n for n in os.listdir(folder) if n != name and not n.endswith(".input.h5vek"))


@pytest.mark.parametrize("kind", TARGETS)
def test_killed_writer_keeps_the_old_file(tmp_path, kind):
    target = tmp_path / TARGETS[kind]
    writer = Writer(kind, target, 0)
    start = time.monotonic()
    writer.go()
    writer.finish()
    duration = time.monotonic() - start

    rng = np.random.default_rng(11)
    interrupted = completed = left = 0
    # A kill that lands after the rename finds the overwrite done: that run is
    # counted apart, and runs go on until RUNS overwrites were interrupted.
    for run in range(1, 3 * RUNS + 1):
        if interrupted == RUNS:
            break
        before = write_old(kind, target)
        writer = Writer(kind, target, run)
        writer.go()
        writer.finish(kill_after=rng.uniform(0.0, 0.8 * duration))

        extra = temporaries(tmp_path, target.name)
        assert len(extra) <= 1, extra
        for name in extra:
            left += 1
            assert re.fullmatch(re.escape("." + target.name) + r"\.[0-9a-f]{16}\.tmp", name), name
            temporary = str(tmp_path / name)
            readers = [vb.io.read_h5vek, vb.VEKScan, lambda p: vb.VEKScan(p, mmap=True), vb.io.read_h5vekd,
                       vb.VEKDataset.load, vb.io.read_h5vekd_split]
            for read in readers:
                with pytest.raises(ValueError):
                    read(temporary)
            os.unlink(temporary)

        if target.read_bytes() == before:
            interrupted += 1
            assert is_old(kind, target)
        else:  # killed after the rename: the new file is whole
            completed += 1
            assert is_new(kind, target, run)
    print(f"\n{kind} (a write takes {duration:.2f} s): {interrupted} interrupted overwrites, old file kept in all "
          f"{interrupted}, a temporary file left by {left}; {completed} kills came after the overwrite was done")
    assert interrupted == RUNS
