"""Work over many scan files on a Dask cluster.

Each task opens one file inside a worker, computes there and sends back only a
small result (a C-scan image or a record of summary numbers): scans never travel,
only paths out and NumPy arrays and plain records back.  Every function takes a
``dask.distributed.Client``; without one it starts a local cluster for the call.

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

__all__ = ["cscan_image", "spectral_summary", "cscan_images", "spectral_summaries", "map_files", "local_client"]


# --- the per-file work (plain functions: also usable without Dask) -------------------


def cscan_image(path: str, mode: str = "absmax", window: tuple[float, float] | None = None) -> np.ndarray:
    """The C-scan image of one .h5vek file, optionally of a time window in ns."""
    from . import _vekbase as vb

    scan = vb.VEKScan(path, mmap=True)
    if window is not None:
        scan = scan._time_range_select(float(window[0]), float(window[1]))
    return scan.image(mode)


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

    scan = vb.VEKScan(path, mmap=True)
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

    # The scheduler's HTTP server (metrics, even without a dashboard) would take
    # port 8787, and warn when another cluster has it: it takes a free port.
    with LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker, processes=True,
                      host="127.0.0.1", dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}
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
    futures = client.map(_named_call, paths, function=function, kwargs=kwargs, pure=False)
    try:
        return client.gather(futures)
    finally:
        for f in futures:
            f.release()


def _named_call(path: str, function: Callable[..., Any], kwargs: dict[str, Any]) -> Any:
    try:
        return function(path, **kwargs)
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
