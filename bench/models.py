#!/usr/bin/env python3
"""The baseline models: accuracy and training time on the realistic parts,
prediction over a 1 GB scan against the training reader's rate, its memory,
and one data-parallel epoch on two ranks counted row by row.

    accuracy     the CNN and the feature baseline trained on the labelled upper
                 half of a 48 x 64 realistic part (tilted surface, thickness
                 step, delamination; two seeds), intersection over union of
                 the predicted delamination with the truth on the lower half
                 (targets 0.9 and 0.8), with the training time
    prediction   the CNN over a 1 GB scan (a realistic 128 x 512 part tiled to
                 6,528 lines of 512 A-scans of 300 samples), chunk by chunk,
                 in a fresh process (torch's OpenMP threads sleeping while they
                 wait, as `vekbase predict` runs them, and spinning, OpenMP's
                 default): A-scans per second against the training
                 reader's (TrainingSet.batches over the same file, in order and
                 shuffled; target: at least half the faster), and the peak
                 resident size above the process holding torch and the model
                 (target: 300 MiB)
    DDP          one shuffled epoch of ChunkedBatches over the 1 GB scan on two
                 gloo ranks on 127.0.0.1: how often each row was read (once)

    python bench/models.py [--scale 1.0]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from model_parts import CLASSES, FOLLOW, GATES, SEED, iou, write_part  # noqa: E402

import vekbase  # noqa: E402
from vekbase import synthetic  # noqa: E402
from vekbase.models import FeatureSpec, predict, train  # noqa: E402
from vekbase.training import TrainingSet  # noqa: E402

MIB = 2**20


def accuracy(folder: Path) -> Path:
    """Trains both baselines on both parts; returns the first part's CNN model file."""
    saved = folder / "cnn.safetensors"
    for seed in (SEED, SEED + 7):
        path = folder / f"part{seed}.h5vek"
        acq = write_part(path, seed)
        lower = acq.truth.delaminated.shape[0] // 2
        for kind in ("cnn", "features"):
            features = FeatureSpec(gates=GATES, follow=FOLLOW) if kind == "features" else None
            start = time.perf_counter()
            model, report = train(path, kind=kind, features=features, seed=1)
            seconds = time.perf_counter() - start
            found = predict(path, model).predicted[lower:] == CLASSES.index("delamination")
            score = iou(found, acq.truth.delaminated[lower:])
            target = 0.9 if kind == "cnn" else 0.8
            print(f"seed {seed} {kind:<8}: IoU of the delamination on the lower half {score:.3f} (target "
                  f"{target}{'' if score >= target else ', BELOW'}); held-out accuracy {report.accuracy:.3f}; "
                  f"trained in {seconds:.1f} s ({len(report.history)} epochs, {report.train_rows} signals, "
                  f"1 thread)")
            if kind == "cnn" and seed == SEED:
                model.save(saved)
    return saved


def big_scan(path: Path, scale: float) -> None:
    tile = synthetic.acquisition(128, 512, 300, tzero=1500, seed=3)
    copies = max(1, round(51 * scale))
    data = np.tile(tile.data, (copies, 1))
    h = tile.header
    header = vekbase.Header(nlines=128 * copies, cols=512, scanlen=300, samplerate=h["samplerate"], tzero=h["tzero"],
                            resolution=h["resolution"])
    vekbase.io.write_scan(path, data, header)


def reader_rate(path: Path, shuffle: bool) -> float:
    rows = TrainingSet(path)
    start = time.perf_counter()
    n = sum(len(b.rows) for b in rows.batches(4096, shuffle=shuffle, seed=0))
    return n / (time.perf_counter() - start)


PREDICT = """
import json, sys, time
def status(field):
    for line in open('/proc/self/status'):
        if line.startswith(field):
            return int(line.split()[1]) * 1024
from vekbase.models import load_model, predict
model = load_model(sys.argv[1])
base = status('VmRSS')
start = time.perf_counter()
p = predict(sys.argv[2], model, save=sys.argv[3])
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak": status('VmHWM'), "base": base, "rows": int(p.probabilities.shape[0] *
                  p.probabilities.shape[1]), "threads": p.settings["threads"]}))
"""


def prediction(model: Path, path: Path) -> None:
    size = path.stat().st_size
    rows = len(vekbase.open_scan(path))
    reader_rate(path, False)  # the page cache warm for both
    print(f"1 GB scan: {rows:,} A-scans of 300 samples, file {size / MIB:.0f} MiB")
    # As `vekbase predict` runs it (torch's threads sleep while they wait), and
    # with OpenMP's default (they spin), which the library leaves as it finds it.
    for policy in ("PASSIVE", "default"):
        env = {k: v for k, v in os.environ.items() if k != "OMP_WAIT_POLICY"}
        if policy != "default":
            env["OMP_WAIT_POLICY"] = policy
        # The reader timed just before and after, so that a load that comes
        # and goes (a shared machine) weighs on both sides alike.
        before = reader_rate(path, False)
        done = subprocess.run([sys.executable, "-c", PREDICT, str(model), str(path), str(path) + ".layer"],
                              capture_output=True, text=True, check=True, env=env)
        m = json.loads(done.stdout.splitlines()[-1])
        rate = m["rows"] / m["seconds"]
        ordered = (before + reader_rate(path, False)) / 2
        shuffled = reader_rate(path, True)
        reference = max(ordered, shuffled)
        print(f"training reader: {ordered:,.0f} A-scans/s in order, {shuffled:,.0f} shuffled "
              f"({ordered * 300 / 1e6:.0f} and {shuffled * 300 / 1e6:.0f} MB/s of samples)")
        print(f"CNN prediction, OMP_WAIT_POLICY {policy}: {rate:,.0f} A-scans/s ({rate * 300 / 1e6:.0f} MB/s) on "
              f"{m['threads']} torch threads, {m['seconds']:.1f} s: {rate / reference:.0%} of the reader's faster "
              f"rate (target 50%)")
        print(f"   peak resident size {m['peak'] / MIB:.0f} MiB, {(m['peak'] - m['base']) / MIB:.0f} MiB above torch "
              f"and the model ({m['base'] / MIB:.0f} MiB; target 300 MiB above it)")


def ddp_rank(rank: int, port: int, path: str, out: str) -> None:
    from datetime import timedelta

    import torch.distributed as dist

    from vekbase.torch import ChunkedBatches

    os.environ["GLOO_SOCKET_IFNAME"] = "lo"
    store = dist.TCPStore("127.0.0.1", port, 2, is_master=rank == 0, timeout=timedelta(seconds=300),
                          wait_for_workers=False)
    dist.init_process_group("gloo", store=store, rank=rank, world_size=2)
    batches = ChunkedBatches(path, 4096, shuffle=True, seed=0, with_rows=True)
    counts = torch.zeros(len(batches.set), dtype=torch.int32)
    start = time.perf_counter()
    for b in batches:
        counts[b[2]] += 1
    seconds = time.perf_counter() - start
    mine = int(counts.sum())
    dist.all_reduce(counts)
    if rank == 0:
        Path(out).write_text(json.dumps({"seconds": seconds, "rank0": mine, "once": int((counts == 1).sum()),
                                         "rows": int(counts.numel()), "max": int(counts.max())}))
    dist.destroy_process_group()


def ddp(path: Path, folder: Path) -> None:
    import socket

    with socket.socket() as s:  # a free port for the ranks' store
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    out = folder / "ddp.json"
    code = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r}); import models; models.ddp_rank(int(sys.argv[1]), {port}, {str(path)!r}, {str(out)!r})"
    ranks = [subprocess.Popen([sys.executable, "-c", code, str(r)]) for r in range(2)]
    for p in ranks:
        p.wait(timeout=600)
    m = json.loads(out.read_text())
    print(f"DDP epoch on 2 gloo ranks: {m['rows']:,} rows, {m['once']:,} read exactly once (most reads of one row: "
          f"{m['max']}); rank 0 read {m['rank0']:,} in {m['seconds']:.1f} s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="size of the big scan (1.0: 1 GB)")
    args = parser.parse_args()
    print(f"{os.cpu_count()} CPUs; torch {torch.__version__} with {torch.get_num_threads()} threads; "
          f"machine shared with other work, rates are noisy")
    with tempfile.TemporaryDirectory(prefix="vekbase-bench-models-") as tmp:
        folder = Path(tmp)
        model = accuracy(folder)
        big = folder / "big.h5vek"
        big_scan(big, args.scale)
        prediction(model, big)
        ddp(big, folder)


if __name__ == "__main__":
    main()
