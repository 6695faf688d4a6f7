"""Label sets: merging, compaction, one-hot."""

from __future__ import annotations

import numpy as np

from harness import Case, workload
from vekbase import _vekbase as vb

_CLASS_NAMES = ["crack", "void", "delamination", "inclusion", "porosity", "Crack", "debond"]


def _random_label_set(rng: np.random.Generator, n: int) -> tuple[np.ndarray, list[str]]:
    """Sparse class values with a few holes, and names for some of them."""
    values = rng.choice(np.array([-1, 0, 1, 3, 4, 7, 9], dtype=np.int8), size=n,
                        p=[0.1, 0.6, 0.1, 0.05, 0.05, 0.05, 0.05])
    k = int(rng.integers(2, 8))
    names = ["healthy"] + list(rng.choice(_CLASS_NAMES, size=k, replace=False))
    return values, names


def _numpy_compact(values: np.ndarray) -> np.ndarray:
    """Renumber the used values to 0, 1, 2, ... keeping -1 and 0."""
    uniq, inverse = np.unique(values, return_inverse=True)
    is_class = (uniq != -1) & (uniq != 0)
    new = np.where(uniq == -1, -1, np.where(uniq == 0, 0, np.cumsum(is_class)))
    return new.astype(np.int8)[inverse]


def _numpy_merge(sets: list[tuple[np.ndarray, list[str]]]) -> np.ndarray:
    merged = {"healthy": 0}
    parts = []
    for values, names in sets:
        table = np.arange(-128, 128, dtype=np.int16)
        for v in np.unique(values).tolist():
            if v > 0:
                name = names[v] if v < len(names) else f"label{v}"
                table[v + 128] = merged.setdefault(name.lower(), len(merged))
        parts.append(table[values.astype(np.intp) + 128])
    return _numpy_compact(np.concatenate(parts).astype(np.int8))


@workload("labels.merge 20 sets x 1e5", target=1.0, reference="numpy.unique")
def _merge() -> Case:
    rng = np.random.default_rng(7)
    sets = [_random_label_set(rng, 100_000) for _ in range(20)]
    objs = [vb.VEKLabels(v, n) for v, n in sets]
    return Case(ours=lambda: vb.merge_labels(objs).labels, reference=lambda: _numpy_merge(sets))


@workload("labels.compact 1e6", target=1.0, reference="numpy.unique")
def _compact() -> Case:
    rng = np.random.default_rng(11)
    values, names = _random_label_set(rng, 1_000_000)

    def ours(lab):
        lab.clean_labels()
        return lab.labels

    return Case(
        ours=ours,
        reference=_numpy_compact,
        # Compaction works in place: every call gets a fresh, uncompacted set.
        prepare_ours=lambda: (vb.VEKLabels(values, names),),
        prepare_reference=lambda: (values,),
    )


@workload("labels.one-hot 1e6", target=1.0, reference="numpy eye indexing")
def _one_hot() -> Case:
    rng = np.random.default_rng(13)
    k = 6
    values = rng.integers(-1, k, size=1_000_000).astype(np.int8)
    lab = vb.VEKLabels(values, ["healthy"] + [f"c{i}" for i in range(1, k)])

    def reference():
        table = np.zeros((k + 1, k), dtype=np.float32)  # row k (index -1): unlabeled
        table[:k] = np.eye(k, dtype=np.float32)
        return table[values]

    return Case(ours=lambda: lab.to_one_hot(), reference=reference)
