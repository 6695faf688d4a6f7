"""Realistic synthetic parts (tilted surface, thickness step, delamination) for
the models' tests, labelled on their upper half only, as an annotator who
labelled half a part leaves it; the lower half is what the model predicts."""

import numpy as np

import vekbase
from vekbase import synthetic

SEED = 20261215
CLASSES = ["healthy", "delamination", "thick layer"]
GRID = (48, 64)
SCANLEN = 300
TZERO = 1500
# The gates of the feature inputs: the front surface, the bonded interface 150-400 ns
# behind its peak, the die's back wall behind that.
GATES = ((-20.0, 80.0, "interface"), (150.0, 400.0, 0), (30.0, 150.0, 1))
FOLLOW = 0.5


def truth_values(acq):
    """Class values of the truth, one grid step along each region's edge unlabeled."""
    delaminated = acq.truth.delaminated
    thick = acq.truth.thickness_um > acq.truth.thickness_um.min()
    values = np.zeros(delaminated.shape, np.int8)
    values[thick] = 2
    values[delaminated] = 1
    for region in (delaminated, thick):
        grown = region.copy()
        grown[1:] |= region[:-1]
        grown[:-1] |= region[1:]
        grown[:, 1:] |= region[:, :-1]
        grown[:, :-1] |= region[:, 1:]
        values[grown & ~region] = -1
    return values


def write_part(path, seed=SEED, grid=GRID, scanlen=SCANLEN, samplerate=250.0, labelled_lines=None):
    """A part labelled on its first `labelled_lines` lines (default: the upper half)."""
    nlines, cols = grid
    acq = synthetic.acquisition(nlines, cols, scanlen, tzero=TZERO, seed=seed, samplerate=samplerate)
    values = truth_values(acq)
    values[nlines // 2 if labelled_lines is None else labelled_lines:] = -1
    h = acq.header
    header = vekbase.Header(nlines=nlines, cols=cols, scanlen=scanlen, samplerate=samplerate, tzero=h["tzero"],
                            resolution=h["resolution"])
    vekbase.Scan.from_array(acq.data, header, vekbase.Labels(values.ravel(), CLASSES)).save(path)
    return acq


def iou(predicted, truth):
    return float((predicted & truth).sum() / (predicted | truth).sum())
