#!/usr/bin/env python3
"""Speed of vekbase against the NumPy/SciPy/h5py way of doing the same work.

The harness (harness.py) times each workload against its reference in this
process and prints the ratio reference / vekbase (above 1: vekbase is faster)
next to the target; the workloads live in workloads/, one module per subsystem,
each registering its rows with @workload.

    python bench/run.py                 # everything
    python bench/run.py -k labels       # workloads whose name contains "labels"
"""

import importlib
import sys

import harness
import workloads

for module in workloads.MODULES:
    importlib.import_module(f"workloads.{module}")

if __name__ == "__main__":
    sys.exit(harness.main(description=__doc__.splitlines()[0]))
