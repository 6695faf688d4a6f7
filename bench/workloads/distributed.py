"""Scale-out: per-file work on a local Dask cluster."""

from __future__ import annotations

import atexit
import os

import numpy as np

from data import file_signals, scratch_dir
from harness import Case, workload
from vekbase import _vekbase as vb

_cache: dict[str, object] = {}

_DASK_FILES = 64


def _dask_files() -> list[str]:
    if "dask_files" not in _cache:
        folder = os.path.join(scratch_dir(), "dask")
        os.makedirs(folder, exist_ok=True)
        data = file_signals(4000, 1024)
        header = vb.VEKHeader(80, 50, 1024, 250.0, 0, 25.0)
        paths = []
        for k in range(_DASK_FILES):
            path = os.path.join(folder, f"f{k:02d}.h5vek")
            vb.io.write_h5vek(path, np.roll(data, k, axis=0), header, vb.VEKLabels.create_unlabeled(4000))
            paths.append(path)
        _cache["dask_files"] = paths
    return _cache["dask_files"]


@workload("distributed.spectral_summaries 64 files, 2 workers", target=1.3, reference="1 worker",
          max_repeats=3)
def _dask_summaries() -> Case:
    from vekbase import distributed as vd

    paths = _dask_files()
    clients = {}

    def on(n: int):
        if n not in clients:
            context = vd.local_client(n_workers=n)
            clients[n] = (context, context.__enter__())  # the context owns the cluster: keep it
            atexit.register(context.__exit__, None, None, None)
        return vd.spectral_summaries(paths, client=clients[n][1])

    def check(a, b):
        assert [r["centroid_hz"] for r in a] == [r["centroid_hz"] for r in b]

    return Case(ours=lambda: on(2), reference=lambda: on(1), check=check)
