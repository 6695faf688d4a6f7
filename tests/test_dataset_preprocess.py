"""VEKDataset._preprocess: each strategy equals the matching preprocessing
function on X, checks its parameters, and installs its result safely."""

import gc
import re

import numpy as np
import pytest

from vekbase import _vekbase as vb

P = vb.preprocessing


@pytest.fixture
def ds():
    rng = np.random.default_rng(3)
    scans = []
    for k, scanlen in enumerate((512, 400)):
        data = rng.integers(-100, 100, size=(12, scanlen), dtype=np.int8)
        scans.append(vb.VEKScan.from_data(data, vb.VEKHeader(4, 3, scanlen, 100.0, 0, 10.0),
                                          veklabels=vb.VEKLabels([k] * 12)))
    d = vb.VEKDataset(scans, pad_value=0.5)
    d.Z = np.ones((24, 2), np.float32)
    return d


STRATEGIES = [
    (dict(strategy="lp", cutoff=10.0, fs=100.0), lambda x: P.lp(x, 10.0, 100.0)),
    (dict(strategy="bp", cutoff_low=1.0, cutoff_high=10.0, fs=100.0, window=0), lambda x: P.bp(x, 1.0, 10.0, 100.0)),
    (dict(strategy="normalize"), lambda x: P.normalize(x, "minmax")),
    (dict(strategy="normalize", mode="zscore"), lambda x: P.normalize(x, "zscore")),
    (dict(strategy="savgol", window_length=7, polyorder=3), lambda x: P.savgol(x, 7, 3)),
    (dict(strategy="medfilt", kernel_size=5), lambda x: P.medfilt(x, 5)),
    (dict(strategy="detrend"), lambda x: P.detrend(x)),
    (dict(strategy="envelope"), lambda x: P.envelope(x)),
    (dict(strategy="moving_average", window=4), lambda x: P.moving_average(x, 4)),
    (dict(strategy="gate", start=10, end=110), lambda x: P.gate(x, 10, 110)),
]


@pytest.mark.parametrize("kwargs, reference", STRATEGIES, ids=[s[0]["strategy"] for s in STRATEGIES])
def test_strategy_equals_the_function(ds, kwargs, reference):
    x = ds.X.copy()
    labels, shapes, z = ds.labels.labels.copy(), ds.cube_shapes, ds.Z.copy()
    ds._preprocess(**kwargs)
    np.testing.assert_array_equal(ds.X, reference(x))
    assert ds.maxlen == ds.X.shape[1] and ds.num_samples == 24
    # Nothing else changes.
    np.testing.assert_array_equal(ds.labels.labels, labels)
    np.testing.assert_array_equal(ds.Z, z)
    assert ds.cube_shapes == shapes and ds.scanlens == [512, 400] and ds.pad_value == 0.5


def test_gate_narrows_x(ds):
    ds._preprocess("gate", start=10, end=110)
    assert ds.maxlen == 100 and ds.scanlens == [512, 400]


def test_calls_compose(ds):
    expected = P.normalize(P.detrend(ds.X))
    ds._preprocess("detrend")
    ds._preprocess("normalize")
    np.testing.assert_array_equal(ds.X, expected)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(strategy="lp", cutoff=5.0), "'cutoff' and 'fs' are required for 'lp'."),
        (dict(strategy="lp", cutoff=0.0, fs=100.0), "'cutoff' and 'fs' are required for 'lp'."),
        (dict(strategy="bp", cutoff_low=-1.0, cutoff_high=5.0, fs=100.0),
         "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'."),
        (dict(strategy="LP", cutoff=5.0, fs=100.0), "Unknown preprocess strategy: LP"),
        (dict(strategy="normalize", mode="l2"), "Unknown normalization mode: l2"),
        (dict(strategy="lp", cutoff=60.0, fs=100.0), "butter_lowpass: cutoff must be in (0, fs/2)"),
        (dict(strategy="gate", start=0, end=600), "Invalid gate range [0:600] for signal length 512."),
        (dict(strategy="medfilt", kernel_size=4), "kernel_size must be odd"),
    ],
)
def test_failures_leave_x(ds, kwargs, message):
    x = ds.X.copy()
    with pytest.raises(ValueError, match=re.escape(message)):
        ds._preprocess(**kwargs)
    np.testing.assert_array_equal(ds.X, x)


def test_empty_rows_are_refused_for_savgol_and_envelope():
    scan = vb.VEKScan.from_data(np.zeros((2, 0), np.int8), vb.VEKHeader(2, 1, 0, 1.0, 0, 1.0),
                                veklabels=vb.VEKLabels([0, 0]))
    d = vb.VEKDataset([scan])
    for strategy in ("savgol", "envelope"):
        with pytest.raises(ValueError, match=re.escape("preprocessing: empty signal rows")):
            d._preprocess(strategy)


def test_negative_integer_parameters_do_not_convert(ds):
    with pytest.raises(TypeError):
        ds._preprocess("medfilt", kernel_size=-3)


def test_views_taken_before_stay_valid(ds):
    view = ds.X
    ds._preprocess("detrend")
    np.testing.assert_array_equal(view, ds.X)  # same shape: the view shows the new matrix
    before = ds.X.copy()
    ds._preprocess("gate", start=0, end=64)
    gc.collect()
    filler = [np.full(view.shape, 9.0, np.float32) for _ in range(4)]
    np.testing.assert_array_equal(view, before)  # new shape: the view keeps the old matrix
    del filler
