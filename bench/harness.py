"""The benchmark harness: workloads register themselves with @workload, and
`main` times the selected ones against their references and prints the ratios.

Every workload times our call and its reference on the same data in this
process: one warm-up call of each (whose results must agree), then `--repeats`
timed calls of each, alternating, with any per-call preparation left untimed and
a short pause before each of our calls where the reference calls BLAS (see
SETTLE_SECONDS).  One line per workload gives both medians and the ratio
reference / vekbase (above 1: vekbase is faster) next to the target ratio.
"""

from __future__ import annotations

import argparse
import statistics
import time
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

import machine


@dataclass
class Case:
    ours: Callable[..., Any]
    reference: Callable[..., Any]
    # Build fresh arguments before every call (untimed), for in-place operations.
    prepare_ours: Callable[[], tuple] = tuple
    prepare_reference: Callable[[], tuple] = tuple
    # Asserts that the two results agree.
    check: Callable[[Any, Any], None] = lambda a, b: np.testing.assert_array_equal(a, b)


@dataclass
class Workload:
    name: str
    target: float
    build: Callable[[], Case]
    reference_name: str = "numpy"
    # Data volume of one call, for a throughput column.
    megabytes: float = 0.0
    # Slow references (seconds per call) are timed fewer times.
    max_repeats: int | None = None
    # The reference calls BLAS, whose spinning threads would slow our next call.
    settle: bool = False


WORKLOADS: list[Workload] = []


def workload(name: str, target: float = 1.0, reference: str = "numpy", megabytes: float = 0.0,
             max_repeats: int | None = None, settle: bool = False):
    def register(build: Callable[[], Case]) -> Callable[[], Case]:
        WORKLOADS.append(Workload(name, target, build, reference, megabytes, max_repeats, settle))
        return build

    return register


# OpenBLAS keeps its worker threads spinning for about a tenth of a second
# after a call; on a machine with few cores they take a core from our call when
# it is timed right after a reference that called BLAS. Workloads marked
# `settle` wait that out before each of our calls. Not the default: after a
# pause the cores are idle and cold, which costs a call of a few milliseconds
# more than the interference it avoids.
SETTLE_SECONDS = 0.15


def _time_call(fn: Callable[..., Any], args: tuple) -> float:
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def run(w: Workload, repeats: int) -> tuple[float, float]:
    if w.max_repeats is not None:
        repeats = min(repeats, w.max_repeats)
    case = w.build()
    case.check(case.ours(*case.prepare_ours()), case.reference(*case.prepare_reference()))
    ours, ref = [], []
    for _ in range(repeats):
        args = case.prepare_ours()
        if w.settle:
            time.sleep(SETTLE_SECONDS)
        ours.append(_time_call(case.ours, args))
        ref.append(_time_call(case.reference, case.prepare_reference()))
    return statistics.median(ours), statistics.median(ref)


def main(argv: list[str] | None = None, description: str = "") -> int:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("-k", default="", help="run only workloads whose name contains this text")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args(argv)

    selected = [w for w in WORKLOADS if args.k in w.name]
    width = max((len(w.name) for w in selected), default=10)
    print(machine.describe(), flush=True)
    print(f"{'workload':<{width}}  {'vekbase':>10}  {'reference':>10}  {'ratio':>7}  {'target':>6}  reference")
    for w in selected:
        ours, ref = run(w, args.repeats)
        ratio = ref / ours
        flag = "" if ratio >= w.target else "  (below target)"
        print(f"{w.name:<{width}}  {ours * 1e3:8.2f}ms  {ref * 1e3:8.2f}ms  {ratio:7.2f}  {w.target:6.2f}  "
              f"{w.reference_name}{flag}", flush=True)
        if w.megabytes:
            print(f"    throughput: vekbase {w.megabytes / ours:.0f} MB/s, reference {w.megabytes / ref:.0f} MB/s",
                  flush=True)
    return 0
