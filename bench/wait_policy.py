#!/usr/bin/env python3
"""How OpenMP's idle threads should wait: the library's default (passive: they
sleep at once), a short spin (GOMP_SPINCOUNT rounds before sleeping) and GNU
OpenMP's own default (300,000 rounds), each kernel of bench/scaling.py timed on
all threads (median of --repeats calls) in a fresh process per policy, on the
machine as it is and beside one busy process per usable CPU.  The CPU time the
process used per call is shown too: spinning threads burn it while they wait.

    python bench/wait_policy.py [--repeats 5] [-k psd]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

import machine
import vekbase

POLICIES = {
    "passive": {},
    "spin 10k": {"GOMP_SPINCOUNT": "10000"},
    "spin 300k": {"OMP_WAIT_POLICY": "active", "GOMP_SPINCOUNT": "300000"},
}

CHILD = """
import json, os, statistics, sys, time
sys.path.insert(0, {bench!r})
import scaling
out = {{}}
for name, (_, fn) in scaling.kernels().items():
    if {k!r} not in name:
        continue
    fn()
    walls, cpus = [], []
    for _ in range({repeats}):
        c, w = time.process_time(), time.perf_counter()
        fn()
        walls.append(time.perf_counter() - w)
        cpus.append(time.process_time() - c)
    out[name] = (statistics.median(walls), statistics.median(cpus))
print(json.dumps(out))
"""


def run(env: dict[str, str], repeats: int, k: str) -> dict[str, list[float]]:
    full = {key: v for key, v in os.environ.items() if key not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    full.update(env)
    code = CHILD.format(bench=os.path.dirname(os.path.abspath(__file__)), k=k, repeats=repeats)
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.splitlines()[-1])


def table(title: str, repeats: int, k: str) -> None:
    print(f"\n{title}; load average {machine.load_average()}  (wall ms / CPU ms per call)", flush=True)
    results = {policy: run(env, repeats, k) for policy, env in POLICIES.items()}
    names = list(next(iter(results.values())))
    width = max(len(n) for n in names) + 2
    print(f"{'kernel':<{width}}" + "".join(f"{p:>22}" for p in POLICIES), flush=True)
    for name in names:
        cells = "".join(f"{results[p][name][0] * 1e3:11.2f} /{results[p][name][1] * 1e3:9.1f}" for p in POLICIES)
        print(f"{name:<{width}}{cells}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("-k", default="", help="only kernels whose name contains this text")
    args = parser.parse_args()
    print(machine.describe(), flush=True)
    table("As the machine is", args.repeats, args.k)
    with machine.busy_processes(vekbase.threads.usable_cpus()):
        table(f"Beside {vekbase.threads.usable_cpus()} busy processes", args.repeats, args.k)
    return 0


if __name__ == "__main__":
    sys.exit(main())
