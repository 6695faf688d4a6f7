"""What machine a benchmark ran on, printed at the top of its output: the CPUs
(the machine's, and those this process may use), the library's thread count,
OpenMP's wait policy and the load average; and busy processes to load it."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
from typing import Iterator

import vekbase


def load_average() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def wait_policy() -> str:
    if "OMP_WAIT_POLICY" in os.environ or "GOMP_SPINCOUNT" in os.environ:
        return ", ".join(f"{k}={os.environ[k]}" for k in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT") if k in os.environ)
    return "passive (the library's default)"


def describe() -> str:
    cpus = vekbase.threads.usable_cpus()
    quota = vekbase.threads.cpu_quota()
    limits = f", cgroup quota {quota:g} CPUs" if quota is not None else ""
    return (f"machine: {os.cpu_count()} CPUs, this process may use {cpus}{limits}; vekbase threads "
            f"{vekbase.threads()}; OpenMP wait policy {wait_policy()}; load average {load_average()}")


@contextlib.contextmanager
def busy_processes(count: int) -> Iterator[None]:
    """`count` processes that keep one CPU each busy (pure Python loops) for the
    duration of the block, on this process's CPUs; ended by their ids after it."""
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()
