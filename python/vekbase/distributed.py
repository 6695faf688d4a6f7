"""Work over many scan files on a Dask cluster, and over the chunks of one
scan's Dask array.

Each task opens one file inside a worker, computes there and sends back only a
small result (a C-scan image or a record of summary numbers): scans never travel,
only paths out and NumPy arrays and plain records back.  Every function takes a
``dask.distributed.Client``; without one it starts a local cluster for the call.

:func:`map_chunks` runs a function over the chunks of a scan's Dask array
(:func:`vekbase.arrays.scan_array`, ``Scan.to_dask()``, also reachable here as
``scan_array``) on the cluster: each task reads its rows through the library's
partial reader in the worker that runs it.

A task runs the library's parallel loops on its share of its host's CPUs: the
CPUs the worker may use divided by the tasks the cluster runs at once on that
host (the threads of all its workers there), so workers side by side do not
oversubscribe the cores.

    from dask.distributed import Client
    from vekbase.distributed import cscan_images, spectral_summaries

    client = Client("tcp://scheduler.example.org:8786")
    images = cscan_images(paths, mode="absmax", window=(2000.0, 2500.0), client=client)
    table = spectral_summaries(paths, client=client)
"""

from __future__ import annotations

import contextlib
from typing import Any, Callable, Iterator, Sequence

import numpy as np

from .arrays import scan_array  # the Dask array of a scan; map_chunks runs over its chunks

__all__ = ["cscan_image", "spectral_summary", "cscan_images", "spectral_summaries", "map_files", "local_client",
           "scan_outline", "write_shard", "convert_shards", "scan_array", "map_chunks"]


# --- the per-file work (plain functions: also usable without Dask) -------------------


def cscan_image(path: str, mode: str = "absmax", window: tuple[float, float] | None = None) -> np.ndarray:
    """The C-scan image of one .h5vek file, optionally of a time window in ns
    (computed chunk by chunk: a worker holds the image plus a few chunks)."""
    from . import _vekbase as vb

    return vb.io.cscan(path, mode, None if window is None else (float(window[0]), float(window[1])))


def _stats(values: np.ndarray) -> dict[str, float]:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return {"mean": float("nan"), "std": float("nan"), "p10": float("nan"), "p50": float("nan"),
                "p90": float("nan")}
    p10, p50, p90 = np.percentile(finite, [10, 50, 90])
    return {"mean": float(finite.mean()), "std": float(finite.std()), "p10": float(p10), "p50": float(p50),
            "p90": float(p90)}


def spectral_summary(path: str, nperseg: int = 256, critical_freq_mhz: float | None = None) -> dict[str, Any]:
    """Spectral features of every signal of one .h5vek file, summarised.

    The record holds the path, the signal count, the frequency axis (Hz) and mean
    PSD, and for each feature (centroid in Hz, flatness, entropy in bits and the
    high-to-low energy ratio around ``critical_freq_mhz``, by default a quarter of
    the sampling rate) its mean, standard deviation and 10th/50th/90th percentiles.
    """
    from . import _vekbase as vb
    from .scan import open_scan

    # Read chunk by chunk: a worker holds the spectra, never the file's signals.
    scan = open_scan(path)
    freqs, psd = scan.psd(nperseg, nperseg // 2)
    critical = (critical_freq_mhz if critical_freq_mhz is not None else scan.samplerate / 4.0) * 1e6
    u = vb.utils
    features = {
        "centroid_hz": u.spectral_centroid(freqs, psd),
        "flatness": u.spectral_flatness(psd),
        "entropy_bits": u.spectral_entropy(psd, 2.0),
        "energy_ratio": u.spectral_energy_ratio(freqs, psd, critical),
    }
    record: dict[str, Any] = {
        "path": path,
        "n_signals": int(psd.shape[0]),
        "freqs_hz": freqs,
        "mean_psd": psd.mean(axis=0) if psd.shape[0] else np.zeros_like(freqs),
    }
    for name, values in features.items():
        record[name] = _stats(values)
    return record


# --- mapping over a cluster ---------------------------------------------------------------


@contextlib.contextmanager
def local_client(n_workers: int | None = None, threads_per_worker: int = 1) -> Iterator[Any]:
    """A client of a local cluster of worker processes on 127.0.0.1, closed on exit."""
    from dask.distributed import Client, LocalCluster

    # The scheduler serves its health and metrics routes over HTTP even without a
    # dashboard, by default on port 8787 of the host: with another cluster there it
    # warns and moves.  A free loopback port, and no dashboard.
    with LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker, processes=True,
                      host="127.0.0.1", dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False}
                      ) as cluster, Client(cluster) as client:
        yield client


def map_files(function: Callable[..., Any], paths: Sequence[str], client: Any = None, **kwargs: Any) -> list[Any]:
    """``function(path, **kwargs)`` for every path on the cluster, results in path order.

    The first failure is raised here, with the path it concerns in its message.
    """
    paths = [str(p) for p in paths]
    if client is None:
        with local_client() as own:
            return map_files(function, paths, own, **kwargs)
    # pure=False: a file may change between calls, so results are never reused by key.
    futures = client.map(_named_call, paths, function=function, kwargs=kwargs, tasks=_tasks_per_host(client),
                         pure=False)
    try:
        return client.gather(futures)
    finally:
        for f in futures:
            f.release()


def _tasks_per_host(client: Any) -> dict[str, int]:
    """How many tasks the cluster runs at once on each host: the threads of its workers there."""
    from urllib.parse import urlsplit

    try:
        workers = client.scheduler_info(n_workers=-1)["workers"]
    except TypeError:  # a Dask that lists every worker without being asked
        workers = client.scheduler_info()["workers"]
    tasks: dict[str, int] = {}
    for address, worker in workers.items():
        host = urlsplit(address).hostname or address
        tasks[host] = tasks.get(host, 0) + int(worker.get("nthreads", 1))
    return tasks


def _in_share(tasks: dict[str, int] | None, function: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """``function(*args, **kwargs)`` with the library's threads limited to this
    task's share of its host's CPUs (as it is when called outside a worker)."""
    from urllib.parse import urlsplit

    from dask.distributed import get_worker

    from . import threads

    try:
        worker = get_worker()
    except ValueError:  # not on a worker
        return function(*args, **kwargs)
    host = urlsplit(worker.address).hostname or worker.address
    count = (tasks or {}).get(host) or worker.state.nthreads
    with threads.limited(threads.share(count)):
        return function(*args, **kwargs)


def _named_call(path: str, function: Callable[..., Any], kwargs: dict[str, Any],
                tasks: dict[str, int] | None = None) -> Any:
    try:
        return _in_share(tasks, function, path, **kwargs)
    except Exception as e:
        if path in str(e):
            raise
        raise _naming(e, path) from e


def _naming(error: Exception, path: str) -> Exception:
    """An exception like `error` whose message names `path`: of the same type where
    that type is built from a message (an OSError with an errno keeps it and takes
    the path as its file name), a RuntimeError otherwise."""
    message = f"{path}: {error}"
    if isinstance(error, OSError) and error.errno is not None:
        args: tuple[Any, ...] = (error.errno, error.strerror, path)
    else:
        args = (message,)
    try:
        named = type(error)(*args)
    except TypeError:  # a constructor that wants other arguments
        return RuntimeError(message)
    return named if path in str(named) else RuntimeError(message)


def cscan_images(paths: Sequence[str], mode: str = "absmax", window: tuple[float, float] | None = None,
                 client: Any = None) -> list[np.ndarray]:
    """The C-scan image of every file (see :func:`cscan_image`), in path order."""
    return map_files(cscan_image, paths, client, mode=mode, window=window)


def spectral_summaries(paths: Sequence[str], nperseg: int = 256, critical_freq_mhz: float | None = None,
                       client: Any = None) -> list[dict[str, Any]]:
    """The spectral summary of every file (see :func:`spectral_summary`), in path order."""
    return map_files(spectral_summary, paths, client, nperseg=nperseg, critical_freq_mhz=critical_freq_mhz)


# --- sharded datasets ---------------------------------------------------------------------


def scan_outline(path: str) -> dict[str, Any]:
    """What pooling needs to know about one .h5vek file, read without its
    samples: rows and length of its signals, grid, resolution, sampling rate,
    time origin, labels, the file's identity and the version these were read
    from (the shard that pools the file reads its rows from that version)."""
    from . import pooling
    from .io import RowReader

    source, labels = pooling.outline_file(path)
    header = source.header
    with RowReader(path) as data:
        if data.identity != source.version:
            raise _changed(path)
        rows, length = data.shape
    return {"path": path, "rows": rows, "length": length, "grid": (int(header.nlines), int(header.scanspline)),
            "resolution": float(header.resolution), "samplerate": float(header.samplerate),
            "tzero": int(header.tzero), "labels": np.array(labels.labels, np.int8),
            "label_names": list(labels.label_names), "identity": source.identity, "version": source.version}


def _changed(path: str) -> Exception:
    from ._errors import FileChangedError

    return FileChangedError(f"{path} changed during the conversion (it was replaced or rewritten): its rows would "
                            "not belong to the labels read before; convert again")


def write_shard(output: str, paths: Sequence[str], labels: np.ndarray | None, label_names: Sequence[str],
                maxlen: int, pad_value: float, unsupervised: bool,
                versions: Sequence[tuple[int, ...]] | None = None) -> dict[str, Any]:
    """Pool the files ``paths`` into the dataset file ``output`` with labels
    agreed beforehand (one per signal, values of ``label_names``) and rows
    padded to ``maxlen``; returns its manifest entry.  The file is written
    through a temporary and renamed into place.  ``versions`` (of
    :func:`scan_outline`) are the versions of the files the labels were read
    from: a file that is no longer that version is refused
    (:class:`vekbase.FileChangedError`)."""
    import os

    from . import pooling
    from ._vekbase import io as _io
    from .io import RowReader
    from .training import file_checksum

    blocks, shapes, resolutions, lengths = [], [], [], []
    for k, p in enumerate(paths):
        source, _ = pooling.outline_file(p)
        with RowReader(p) as data:
            if versions is not None and not source.version == data.identity == tuple(versions[k]):
                raise _changed(p)
            signals = data.read(0, len(data))
        header = source.header
        block = np.full((signals.shape[0], maxlen), pad_value, np.float32)
        block[:, :signals.shape[1]] = signals
        blocks.append(block)
        shapes.append((int(header.nlines), int(header.scanspline)))
        resolutions.append(float(header.resolution))
        lengths.append(int(signals.shape[1]))
    X = np.concatenate(blocks) if blocks else np.empty((0, maxlen), np.float32)
    del blocks
    _io._write_h5vekd_rows(output, X, labels, list(label_names), shapes, resolutions, lengths, unsupervised)
    return {"path": os.path.basename(output), "rows": int(X.shape[0]), "files": list(paths),
            "sha256": file_checksum(output)}


def _shard_bounds(rows: Sequence[int], shards: int) -> list[int]:
    """File indices where shards begin and end: contiguous runs of files, about
    equal in rows, none empty."""
    shards = max(1, min(shards, len(rows)))
    total = np.cumsum(rows)
    bounds = [0]
    for k in range(1, shards):
        target = total[-1] * k / shards
        cut = int(np.searchsorted(total, target)) + 1
        cut = min(max(cut, bounds[-1] + 1), len(rows) - (shards - k))
        bounds.append(cut)
    return bounds + [len(rows)]


def convert_shards(paths: Sequence[str], folder: str, shards: int, *, client: Any = None, pad_value: float = 0.0,
                   unsupervised: bool | None = None, strict: bool = False, allow_mixed: bool = False,
                   prefix: str = "shard") -> str:
    """Pool .h5vek files into ``shards`` dataset files on the cluster, and a
    manifest that :class:`vekbase.training.TrainingSet` opens as one dataset.

    Phase 1 reads every file's outline on the workers and agrees, before any
    shard is written, on one class mapping (labels merged by name as
    :func:`vekbase.io.convert` merges them), the supervision and the row length
    (the longest signal); the pooling checks of :func:`vekbase.io.convert`
    apply.  Phase 2 writes each shard (a run of consecutive files, about equal
    in rows) on a worker, atomically.  The shards one after another hold what
    the single-file conversion of the same files holds: ``X``, labels and
    provenance.  Returns the path of the manifest, ``folder/<prefix>s.json``:
    shard files and row counts, label names, supervision, row length and each
    shard's SHA-256.
    """
    import json
    import os

    from . import pooling
    from ._errors import readable, writable
    from ._replace import replace_with
    from ._vekbase import VEKHeader, VEKLabels

    inputs = [readable(p) for p in paths]
    if not inputs:
        raise ValueError("At least one input path is required.")
    os.makedirs(folder, exist_ok=True)
    manifest = writable(os.path.join(folder, f"{prefix}s.json"))
    if client is None:
        with local_client() as own:
            return convert_shards(inputs, folder, shards, client=own, pad_value=pad_value, unsupervised=unsupervised,
                                  strict=strict, allow_mixed=allow_mixed, prefix=prefix)
    outlines = map_files(scan_outline, inputs, client)
    labels = [VEKLabels(o["labels"], o["label_names"]) for o in outlines]
    sources = []
    for o, file_labels in zip(outlines, labels):
        header = VEKHeader(o["grid"][1], o["grid"][0], o["length"], o["samplerate"], o["tzero"], o["resolution"])
        sources.append(pooling.Source(o["path"], header, file_labels.is_labeled(), o["identity"], file=True))
    pooling.check(sources, unsupervised, strict, allow_mixed, stacklevel=2)
    merged, unsup = pooling.pooled_labels(labels, unsupervised)
    values = np.asarray(merged.labels, np.int8)
    names = list(merged.label_names)
    maxlen = max(o["length"] for o in outlines)
    rows = [o["rows"] for o in outlines]
    offsets = np.concatenate([[0], np.cumsum(rows)])
    bounds = _shard_bounds(rows, shards)
    tasks = _tasks_per_host(client)
    futures = []
    for k in range(len(bounds) - 1):
        a, b = bounds[k], bounds[k + 1]
        output = os.path.join(folder, f"{prefix}-{k:05d}.h5vekd")
        futures.append(client.submit(_in_share, tasks, write_shard, output, inputs[a:b],
                                     values[offsets[a]:offsets[b]], names, maxlen, float(pad_value), unsup,
                                     [o["version"] for o in outlines[a:b]], pure=False))
    try:
        entries = client.gather(futures)
    finally:
        for f in futures:
            f.release()
    record = {"format": "vekbase-shards", "version": 1, "shards": entries, "rows": int(offsets[-1]),
              "maxlen": int(maxlen), "label_names": names, "unsupervised": unsup, "pad_value": float(pad_value)}
    replace_with(manifest, json.dumps(record, indent=1))
    return manifest


# --- the chunks of one scan's Dask array -------------------------------------------------


def map_chunks(function: Callable[..., Any], signals: Any, client: Any = None, **kwargs: Any) -> list[Any]:
    """``function(block, **kwargs)`` for every chunk of a Dask array of signals
    (:func:`vekbase.arrays.scan_array`, ``Scan.to_dask()``) on the cluster,
    results in chunk order; each block is a NumPy (rows, scanlen) array read in
    its worker, and only the results come back.

    The first failure is raised here, naming the chunk's first row."""
    import dask

    if client is None:
        with local_client() as own:
            return map_chunks(function, signals, own, **kwargs)
    firsts = np.concatenate([[0], np.cumsum(signals.chunks[0])[:-1]]).astype(int)
    blocks = signals.to_delayed().ravel()
    shares = _tasks_per_host(client)
    tasks = [dask.delayed(_chunk_call, pure=False)(block, int(first), function, kwargs, shares)
             for block, first in zip(blocks, firsts)]
    futures = client.compute(tasks)
    try:
        return client.gather(futures)
    finally:
        for f in futures:
            f.release()


def _chunk_call(block: np.ndarray, first: int, function: Callable[..., Any], kwargs: dict[str, Any],
                tasks: dict[str, int] | None = None) -> Any:
    try:
        return _in_share(tasks, function, block, **kwargs)
    except Exception as e:
        raise _naming(e, f"the chunk from signal {first}") from e


def __dir__() -> list[str]:
    return list(__all__)
