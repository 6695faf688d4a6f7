"""Class probabilities of every A-scan of a scan, chunk by chunk.

A scan still on disk is read a block of whole chunks at a time (a few MiB of
samples), each block classified before the next is read: memory is the
model, one block and its activations, and the (nlines, cols, classes) maps,
whatever the file's size.  A scan in memory is classified block by block the
same way.

Torch runs its threads through OpenMP, whose waiting threads spin by default:
on a machine whose cores other work shares, they take the cores from the
threads with work, and a prediction can run many times slower.  ``vekbase
predict`` sets ``OMP_WAIT_POLICY=PASSIVE`` before it imports torch (unless it
is set); a program of one's own can do the same before its first ``import
torch``.
"""

from __future__ import annotations

import time
from concurrent.futures import ThreadPoolExecutor
from typing import Callable

import numpy as np
import numpy.typing as npt
import torch

from .._errors import StrPath, fspath
from ..io import RowReader
from ..predictions import Prediction, layer_path
from ..scan import Scan, open_scan
from .files import Model, load_model

__all__ = ["predict"]

#: Samples classified together (int8 bytes): the block's float32 copy and the
#: CNN's activations are a few times that.
BLOCK_SAMPLES = 4 << 20


def predict(scan: Scan | StrPath, model: Model | StrPath, *, save: bool | StrPath = False,
            threads: int | None = None, block_samples: int = BLOCK_SAMPLES,
            progress: Callable[[int, int], None] | None = None) -> Prediction:
    """The class probabilities of every A-scan of ``scan`` by ``model``.

    Parameters
    ----------
    scan : Scan, str or os.PathLike
        The scan, or the path of a scan file; a scan still on disk is read
        chunk by chunk, never whole.
    model : Model, str or os.PathLike
        The model, or the path of a model file.
    save : bool, str or os.PathLike
        True: store the probabilities as the scan file's prediction layer
        (:func:`vekbase.predictions.layer_path`); a path: store them there.
    threads : int, optional
        Torch's threads while classifying (default: as torch is set).
    block_samples : int
        About how many samples are read and classified at once.
    progress : callable, optional
        ``progress(done, total)`` in A-scans, after every block.

    Returns
    -------
    Prediction
        ``probabilities`` of shape (nlines, cols, classes) with the model's
        name and SHA-256.

    Raises
    ------
    ValueError
        A scan whose A-scans are of another length or sampling rate than the
        model takes (both named), or ``save=True`` for a scan without a file.
    """
    m = model if isinstance(model, Model) else load_model(model)
    s = scan if isinstance(scan, Scan) else open_scan(scan)
    path = s.path
    m.check(s.scanlen, s.samplerate, str(path) if path is not None else "the scan")
    target = None
    if save is True:
        if path is None:
            raise ValueError("the scan has no file to store its prediction layer beside: give save a path")
        target = layer_path(path)
    elif save:
        target = fspath(save)
    n = len(s)
    reader = RowReader(path) if path is not None and not s.loaded else None
    step = max(1, int(block_samples) // max(s.scanlen, 1))
    if reader is not None:  # whole chunks: each inflated once
        step = max(1, step // reader.chunk_rows) * reader.chunk_rows
    out = np.empty((n, len(m.classes)), np.float32)
    before = torch.get_num_threads()
    started = time.perf_counter()
    try:
        if threads is not None:
            torch.set_num_threads(int(threads))
        def read(a: int) -> npt.NDArray[np.int8]:
            b = min(n, a + step)
            return reader.read(a, b) if reader is not None else s.rows(a, b)

        # The next block is read while this one is classified (torch lets go
        # of the interpreter while it computes): two blocks in memory at most.
        with ThreadPoolExecutor(max_workers=1, thread_name_prefix="vekbase-predict") as ahead:
            pending = ahead.submit(read, 0) if n else None
            for a in range(0, n, step):
                assert pending is not None
                rows = pending.result()
                pending = ahead.submit(read, a + step) if a + step < n else None
                b = a + len(rows)
                out[a:b] = m.probabilities(rows, s.tzero)
                if progress is not None:
                    progress(b, n)
    finally:
        torch.set_num_threads(before)
        if reader is not None:
            reader.close()
    seconds = time.perf_counter() - started
    prediction = Prediction(out.reshape(s.nlines, s.cols, len(m.classes)), m.classes, m.name, m.sha256,
                            s.header.stable_hash(),
                            {"seconds": round(seconds, 3), "block_rows": step, "threads": threads or before})
    if target is not None:
        prediction.save(target)
    return prediction
