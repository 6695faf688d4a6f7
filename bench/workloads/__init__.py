"""One module of workloads per subsystem, imported in this order by bench/run.py."""

MODULES = ["header", "labels", "dsp", "scan", "dataset", "io", "distributed"]
