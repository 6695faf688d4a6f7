"""Writers killed with SIGKILL at random moments while they overwrite a file.

Run as a script (``python killed_writers.py KIND FOLDER RUNS SEED``) it writes
the old file, then RUNS times forks a child that overwrites it with the new one
and kills the child after a random share of the time a whole write takes.  After
each kill it looks at the folder before anything else writes there: the target
must be the old file byte for byte, or the whole new one (the kill came after
the rename), and what else lies in the folder must be a temporary no live
writer holds.  The next write (the old file put back) starts by removing those.
At the end one write runs to completion, and nothing but the target may be left.
It prints one JSON line of counts.

Forking keeps a kill cheap (the interpreter and the module are loaded once), so
a run makes hundreds of kills in seconds.
"""

from __future__ import annotations

import json
import os
import signal
import sys
import time

import numpy as np

# Every writer of the library, by the public function it serves (a map export
# stands for the writers that hand a temporary's name to another library).
KINDS = ("scan", "write_scan", "labels", "viewer", "dataset", "split", "conversion", "shard", "manifest", "map")
TARGETS = {"scan": "scan.h5vek", "write_scan": "scan.h5vek", "labels": "scan.h5vek", "viewer": "scan.h5vek",
           "dataset": "data.h5vekd", "split": "split.h5vekd", "conversion": "converted.h5vekd",
           "shard": "shard-00000.h5vekd", "manifest": "shards.json", "map": "map.npy"}
SCAN_TARGETS = ("scan", "write_scan", "labels", "viewer")


def new_scan(vb, rows: int, scanlen: int, seed: int):
    rng = np.random.default_rng(seed)
    # Echoes and noise, so that compressing them takes a while.
    t = np.arange(scanlen, dtype=np.float32)
    d = t - rng.uniform(scanlen / 4, scanlen / 2, (rows, 1)).astype(np.float32)
    data = np.clip(100 * np.exp(-0.5 * (d / 3) ** 2) * np.cos(0.7 * d) + rng.normal(0, 4, d.shape), -128, 127)
    return vb.VEKScan.from_data(data.astype(np.int8), vb.VEKHeader(rows // 50, 50, scanlen, 100.0, 0, 1.0,
                                                                   cellid="new"),
                                list(range(rows)), vb.VEKLabels(np.arange(rows) % 2, ["healthy", "crack"]))


class Writers:
    def __init__(self, kind: str, folder: str, rows: int, scanlen: int):
        from vekbase import _vekbase as vb

        self.vb, self.kind, self.rows = vb, kind, rows
        self.target = os.path.join(folder, TARGETS[kind])
        self.scan = new_scan(vb, rows, scanlen, 1)
        self.source = os.path.join(folder, "input.h5vek")  # the conversion's input, and the relabelled scan's old file
        self.scan.to_h5vek(self.source)
        self.manifest = json.dumps({"format": "vekbase-shards", "rows": rows, "padding": "x" * (rows * scanlen)})
        if kind in ("labels", "viewer"):
            self.old_labels = vb.VEKLabels(np.zeros(rows, np.int8), ["healthy"])
            self.new_labels = vb.VEKLabels(np.arange(rows) % 2, ["healthy", "new"])
        self.old = self._old_bytes()

    def _old_bytes(self) -> bytes:
        vb = self.vb
        if self.kind in ("labels", "viewer"):
            vb.io.write_h5vek_labels(self.source, self.target, self.old_labels)
        elif self.kind in SCAN_TARGETS:
            vb.VEKScan.from_data(np.arange(300).reshape(6, 50).astype(np.int8),
                                 vb.VEKHeader(3, 2, 50, 100.0, 0, 1.0, cellid="old"), None,
                                 vb.VEKLabels([0, 1, 0, -1, 0, 1], ["healthy", "crack"])).to_h5vek(self.target)
        elif self.kind == "manifest":
            vb.io._write_file(self.target, b'{"old": true}')
        elif self.kind == "map":
            from vekbase import exports

            exports.save_map(self.target, np.zeros((3, 4), np.float32))
        else:
            small = vb.VEKScan.from_data(np.arange(300).reshape(6, 50).astype(np.int8),
                                         vb.VEKHeader(3, 2, 50, 100.0, 0, 1.0), None,
                                         vb.VEKLabels([0, 1, 0, -1, 0, 1], ["healthy", "crack"]))
            vb.VEKDataset([small]).save(self.target)
        with open(self.target, "rb") as f:
            return f.read()

    def put_back(self) -> None:
        """The old file again, written by the writer of its kind (which removes
        what stopped writers left in the folder)."""
        self.old = self._old_bytes()

    def write(self) -> None:
        vb, kind, target = self.vb, self.kind, self.target
        if kind == "scan":
            self.scan.to_h5vek(target)
        elif kind == "write_scan":
            vb.io.write_h5vek(target, self.scan.data, self.scan.header, self.scan.veklabels, self.scan.starts)
        elif kind == "labels":
            vb.io.write_h5vek_labels(target, target, self.new_labels)
        elif kind == "viewer":
            from vekbase.viewer import data

            data.begin_save()
            data.save_labels(target, np.asarray(self.new_labels.labels), list(self.new_labels.label_names))
        elif kind == "dataset":
            vb.VEKDataset([self.scan]).save(target)
        elif kind == "split":
            ds = vb.VEKDataset([self.scan])
            ds.train_indices, ds.test_indices = list(range(0, self.rows, 2)), list(range(1, self.rows, 2))
            vb.io.write_h5vekd_split(target, ds, '{"by": "random"}')
        elif kind == "conversion":
            vb.io.convert_h5vek_to_h5vekd([self.source], target)
        elif kind == "shard":
            X = np.asarray(self.scan.data, np.float32)
            vb.io._write_h5vekd_rows(target, X, np.asarray(self.scan.veklabels.labels, np.int8), ["healthy", "crack"],
                                     [(self.rows // 50, 50)], [1.0], [X.shape[1]], False)
        elif kind == "map":
            from vekbase import exports

            exports.save_map(target, np.asarray(self.scan.data, np.float32))  # the library writes it by name
        else:
            vb.io._write_file(target, self.manifest.encode())

    def is_new(self) -> bool:
        vb, kind, target = self.vb, self.kind, self.target
        if kind == "manifest":
            with open(target, "rb") as f:
                return f.read() == self.manifest.encode()
        if kind == "map":
            return np.load(target).shape == (self.rows, self.scan.scanlen)
        if kind in ("labels", "viewer"):
            return list(vb.VEKScan(target).label_names) == ["healthy", "new"]
        if kind in SCAN_TARGETS:
            s = vb.VEKScan(target)
            return s.header.cellid == "new" and s.data.shape == (self.rows, self.scan.scanlen)
        if kind == "split":
            ds, settings = vb.io.read_h5vekd_split(target)
            return ds.test_indices.size == self.rows // 2 and settings == '{"by": "random"}'
        return vb.VEKDataset.load(target).X.shape == (self.rows, self.scan.scanlen)


def others(folder: str, target: str) -> list[str]:
    """What lies in the folder besides the target and the writers' input."""
    return sorted(n for n in os.listdir(folder) if n not in (os.path.basename(target), "input.h5vek"))


def refused_by_readers(vb, path: str) -> None:
    """A stopped writer's temporary is no data: every reader refuses it (its
    extension is none of the formats')."""
    readers = [vb.io.read_h5vek, vb.VEKScan, lambda p: vb.VEKScan(p, mmap=True), vb.io.read_h5vekd,
               vb.VEKDataset.load, vb.io.read_h5vekd_split]
    for read in readers:
        try:
            read(path)
        except ValueError:
            continue
        raise AssertionError(f"{read} read the temporary {path}")


def unnamed_files(folder: str) -> bool:
    """Whether files without a name can be made in `folder` (by this process,
    through the same open() the module calls)."""
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600))
    except OSError:
        return False
    return True


def forked(writers: Writers) -> int:
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            writers.write()
        except BaseException:  # noqa: BLE001 - reported by the exit status
            code = 1
        os._exit(code)
    return pid


def main(kind: str, folder: str, runs: int, seed: int, rows: int, scanlen: int) -> dict:
    from vekbase import _vekbase as vb

    writers = Writers(kind, folder, rows, scanlen)
    durations = []
    for _ in range(2):
        start = time.monotonic()
        _, status = os.waitpid(forked(writers), 0)
        assert status == 0, f"a whole write failed (status {status})"
        durations.append(time.monotonic() - start)
        assert writers.is_new()
        writers.put_back()
    duration = min(durations)
    rng = np.random.default_rng(seed)
    counts = {"kind": kind, "kills": 0, "interrupted": 0, "completed": 0, "left": 0, "duration": duration,
              "unnamed": unnamed_files(folder)}
    for _ in range(runs):
        pid = forked(writers)
        # A random point of the write: the child is killed whatever it is doing.
        time.sleep(rng.uniform(0.0, 1.5 * duration))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        counts["kills"] += 1
        left = others(folder, writers.target)
        stale = {os.path.basename(p) for p in vb.io._stale_temporaries(folder)}
        assert len(left) <= 1 and set(left) <= stale, (left, stale)
        counts["left"] += len(left)
        for name in left:
            refused_by_readers(vb, os.path.join(folder, name))
        with open(writers.target, "rb") as f:
            unchanged = f.read() == writers.old
        if unchanged:
            counts["interrupted"] += 1
        else:
            assert writers.is_new(), "the target is neither the old file nor the whole new one"
            counts["completed"] += 1
        writers.put_back()
        assert others(folder, writers.target) == [], "the next writer left a stopped writer's temporary"
    writers.write()
    assert writers.is_new()
    counts["at_end"] = others(folder, writers.target)
    return counts


if __name__ == "__main__":
    kind, folder, runs, seed, rows, scanlen = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
    print(json.dumps(main(kind, folder, runs, seed, rows, scanlen)), flush=True)
