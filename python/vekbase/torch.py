"""PyTorch's view of a :class:`vekbase.training.TrainingSet` (extra ``torch``).

:class:`ChunkedBatches` is an ``IterableDataset`` of whole batches: the epoch's
chunks are split among the DataLoader's workers without overlap, each worker
reads its chunks once and shuffles their rows in its buffer, and every row
comes once per epoch.  Give it to a DataLoader with ``batch_size=None``::

    from torch.utils.data import DataLoader
    from vekbase.torch import ChunkedBatches

    batches = ChunkedBatches("pooled.h5vekd", batch_size=256, shuffle=True, seed=0)
    for epoch in range(10):
        batches.set_epoch(epoch)
        for x, y in DataLoader(batches, batch_size=None, num_workers=2):
            ...

:class:`RowDataset` is the map-style form (one ``(x, y)`` per index, or a
whole list at once through ``__getitems__``), for samplers of one's own; with
:class:`ChunkSampler` its batches keep to a few chunks each.

Under ``torch.distributed`` (data-parallel training), an epoch is split among
the ranks as well: rank ``r`` of ``R``, each with ``W`` DataLoader workers,
reads share ``r * W + w`` of ``R * W``, so the ranks together read each row
once per epoch.  Every rank must then shuffle alike: give ``seed``.  Shares
differ by up to a buffer of chunks, so ranks may get different numbers of
batches (``torch.distributed.algorithms.Join`` lets them finish unevenly).

Inside a DataLoader worker the library's parallel loops run on the worker's
share of the CPUs (the usable CPUs divided by the number of workers, at least
one), so the workers do not oversubscribe the cores; a worker forked after the
main process ran parallel loops runs them on one thread (GNU OpenMP's threads
do not survive fork).  Tensors share the memory of the arrays read (no copy).
"""

from __future__ import annotations

from typing import Any, Iterator, Sequence

import numpy as np
import torch
from torch.utils.data import Dataset, IterableDataset, Sampler, get_worker_info

from . import threads
from .training import Batch, Source, TrainingSet

__all__ = ["ChunkedBatches", "RowDataset", "ChunkSampler"]


def _set(source: Source | TrainingSet, options: dict[str, Any]) -> TrainingSet:
    return source if isinstance(source, TrainingSet) else TrainingSet(source, **options)


def _in_worker() -> Any:
    """The DataLoader worker this process is, after limiting it to its share of the CPUs."""
    info = get_worker_info()
    if info is not None:
        count = threads.share(info.num_workers)
        if threads.threads() != count:
            threads.set_threads(count)
    return info


def _shared_rows(shape: tuple[int, int]) -> np.ndarray:
    """A float32 array in shared memory: a worker's batch gathered there goes
    to the main process without the copy into shared memory torch makes."""
    # Made in shared memory directly: share_memory_() of a new tensor would
    # allocate ordinary memory first and copy it over.
    try:
        storage: Any = torch.UntypedStorage._new_shared(shape[0] * shape[1] * 4)  # type: ignore[no-untyped-call]
    except AttributeError:  # a torch without it: torch copies the batch into shared memory itself
        return np.empty(shape, np.float32)
    rows: np.ndarray = torch.empty(0, dtype=torch.float32).set_(storage, 0, shape, (shape[1], 1)).numpy()
    return rows


def _tensor(a: np.ndarray) -> torch.Tensor:
    base = a.base
    if isinstance(base, torch.Tensor) and base.is_shared() and tuple(base.shape) == a.shape:
        return base  # the shared tensor the rows were gathered into
    return torch.from_numpy(a)


def _tensors(batch: Batch, rows: bool) -> tuple[torch.Tensor, ...]:
    out = [_tensor(batch.X), torch.from_numpy(batch.labels.astype(np.int64))]
    out += [torch.from_numpy(m) for m in (batch.Z, batch.V) if m is not None]
    if rows:
        out.append(torch.from_numpy(batch.rows))
    return tuple(out)


class ChunkedBatches(IterableDataset):  # type: ignore[type-arg]
    """Batches of ``(X, labels[, Z][, V][, rows])`` tensors (float32, int64...)
    of a training set, chunk-aware shuffled and split among workers.

    Parameters
    ----------
    source : str, os.PathLike, a sequence of them, or TrainingSet
        What :class:`~vekbase.training.TrainingSet` opens (options go to it).
    batch_size, shuffle, seed, drop_last
        As :meth:`TrainingSet.batches`; ``seed=None`` takes each epoch's seed
        from torch's random generator (so ``torch.manual_seed`` repeats it).
        With a seed, the same seed, epoch and worker count give the same
        batches.
    rows : sequence of int, optional
        Only these rows (a training split).
    with_rows : bool
        Append each batch's row indices (int64) to the tuple.
    rank, world_size : int, optional
        This process's share of the epoch among ``world_size`` data-parallel
        ranks; by default those of ``torch.distributed`` when it is
        initialised (looked up when the batches are made and at each
        :meth:`set_epoch`), else one rank.
    """

    def __init__(self, source: Source | TrainingSet, batch_size: int, shuffle: bool = False,
                 seed: int | None = None, drop_last: bool = False, *, rows: Sequence[int] | None = None,
                 with_rows: bool = False, rank: int | None = None, world_size: int | None = None,
                 **options: Any) -> None:
        self.set = _set(source, options)
        self.batch_size = int(batch_size)
        if self.batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        self.shuffle, self.seed, self.drop_last = shuffle, seed, drop_last
        self.rows = None if rows is None else np.asarray(rows, dtype=np.int64)
        self.with_rows = with_rows
        self.epoch = 0
        self._given = (rank, world_size)
        self._ranks()

    def _ranks(self) -> None:
        rank, world = self._given
        if rank is None or world is None:
            distributed = torch.distributed.is_available() and torch.distributed.is_initialized()
            if rank is None:
                rank = torch.distributed.get_rank() if distributed else 0
            if world is None:
                world = torch.distributed.get_world_size() if distributed else 1
        if not 0 <= int(rank) < int(world):
            raise ValueError(f"rank must lie in 0 to world_size - 1, not {rank} of {world}")
        if int(world) > 1 and self.shuffle and self.seed is None:
            raise ValueError("shuffled batches over several ranks need a seed: every rank must draw the same order")
        self.rank, self.world_size = int(rank), int(world)

    def set_epoch(self, epoch: int) -> None:
        """The epoch whose order the next iteration follows (with a seed)."""
        self.epoch = int(epoch)
        self._ranks()

    def __iter__(self) -> Iterator[tuple[torch.Tensor, ...]]:
        info = _in_worker()
        workers, worker = (1, 0) if info is None else (info.num_workers, info.id)
        share = (self.rank * workers + worker, self.world_size * workers)
        seed = self.seed
        if self.shuffle and seed is None:
            # One seed for all workers of this epoch: the loader's base seed,
            # drawn from torch's generator in the main process.
            seed = (info.seed - info.id) if info is not None else int(torch.empty((), dtype=torch.int64).random_())
        for batch in self.set.batches(self.batch_size, self.shuffle, seed, self.drop_last, epoch=self.epoch,
                                      rows=self.rows, share=share, alloc=None if info is None else _shared_rows):
            yield _tensors(batch, self.with_rows)


class RowDataset(Dataset):  # type: ignore[type-arg]
    """Map-style: ``dataset[i]`` is ``(x, y)`` (float32 row, int64 label);
    ``__getitems__`` reads a whole batch of indices at once (each chunk once)
    and the default collation stacks it."""

    def __init__(self, source: Source | TrainingSet, **options: Any) -> None:
        self.set = _set(source, options)

    def __len__(self) -> int:
        return len(self.set)

    def __getitem__(self, index: int) -> tuple[torch.Tensor, torch.Tensor]:
        _in_worker()
        b = self.set[int(index)]
        return torch.from_numpy(b.X), torch.tensor(int(b.labels), dtype=torch.int64)

    def __getitems__(self, indices: Sequence[int]) -> list[tuple[torch.Tensor, torch.Tensor]]:
        _in_worker()
        b = self.set.rows(np.asarray(indices, dtype=np.int64))
        X, y = torch.from_numpy(b.X), torch.from_numpy(b.labels.astype(np.int64))
        return list(zip(X.unbind(0), y.unbind(0)))


class ChunkSampler(Sampler[list[int]]):
    """A batch sampler whose batches keep to the chunks of one shuffle buffer:
    the chunk-aware order of :meth:`TrainingSet.batches`, as index lists (give
    it to a DataLoader as ``batch_sampler``).  ``set_epoch`` changes the order."""

    def __init__(self, dataset: RowDataset | TrainingSet, batch_size: int, shuffle: bool = True,
                 seed: int | None = None, drop_last: bool = False) -> None:
        self.set = dataset.set if isinstance(dataset, RowDataset) else dataset
        self.batch_size, self.shuffle, self.seed, self.drop_last = int(batch_size), shuffle, seed, drop_last
        self.epoch = 0

    def set_epoch(self, epoch: int) -> None:
        self.epoch = int(epoch)

    def __len__(self) -> int:
        n = len(self.set)
        return n // self.batch_size if self.drop_last else -(-n // self.batch_size)

    def __iter__(self) -> Iterator[list[int]]:
        seed = self.seed if self.seed is not None else int(torch.empty((), dtype=torch.int64).random_())
        yield from self.set.batch_rows(self.batch_size, self.shuffle, seed, self.drop_last, epoch=self.epoch)


def __dir__() -> list[str]:
    return list(__all__)
