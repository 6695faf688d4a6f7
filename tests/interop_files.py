"""Scan files for the tests of the exports to other libraries: grids whose
file chunks span several lines, lie within one line or hold the whole scan,
with labels, class names, start indices and header extras."""

import numpy as np

import vekbase

# (nlines, cols, scanlen): chunks of 23 rows over lines of 13, chunks of 10
# rows inside lines of 13, and one chunk for everything.
LAYOUTS = {"spanning-lines": (9, 13, 45000), "within-a-line": (4, 13, 100000), "one-chunk": (7, 5, 301)}


def write_scan(path, nlines, cols, scanlen, seed=3, starts=True):
    rng = np.random.default_rng(seed)
    n = nlines * cols
    t = np.arange(scanlen, dtype=np.float32)
    depth = rng.uniform(0.2, 0.4, (n, 1)).astype(np.float32) * scanlen
    x = 100.0 * np.exp(-0.5 * ((t - depth) / 3.0) ** 2) * np.cos(0.7 * (t - depth)) + rng.normal(0, 3, (n, scanlen))
    data = np.clip(np.rint(x), -128, 127).astype(np.int8)
    header = vekbase.Header(nlines=nlines, cols=cols, scanlen=scanlen, samplerate=250.0, tzero=1500,
                            resolution=25.0, mode="echo", cellid="cell 7", extra={"operator": "ab", "gain": 12.5,
                                                                                  "steps": [1, 2]})
    labels = vekbase.Labels(rng.integers(-1, 3, n), ["healthy", "void", "delamination"])
    vekbase.Scan.from_array(data, header, labels, rng.integers(-1, 40, n) if starts else None).save(path)
    return data
