"""Baseline defect classifiers of A-scans (extra ``torch``): train them on
labelled scans, store them as model files, predict maps of whole scans.

    from vekbase.models import train, predict, FeatureSpec

    model, report = train("labelled.h5vek", kind="cnn", seed=0)
    model.save("delamination.safetensors")
    print(report.text())
    prediction = predict("next-part.h5vek", model, save=True)   # (nlines, cols, classes)

Two baselines: :class:`AScanCNN`, a small 1-D CNN over the A-scans (optionally
with gate-map inputs), and :class:`FeatureNet`, a small classifier of gate-map
quantities and the module's spectral features (:class:`FeatureSpec`).  Both are
fed by the training reader (:class:`vekbase.training.TrainingSet` through
:mod:`vekbase.torch`) and are deterministic for a seed and thread count.

A model file is safetensors weights with the JSON configuration in its
metadata (no pickle: loading runs no code); a model refuses A-scans of another
length or sampling rate.  Predictions are :class:`vekbase.predictions.Prediction`
layers stored beside the scan.
"""

from .features import FeatureSpec
from .files import Model, load_model
from .fit import LeakageError, TrainingSettings, train
from .networks import AScanCNN, FeatureNet
from .predict import predict
from .report import Report

__all__ = ["train", "predict", "load_model", "Model", "Report", "FeatureSpec", "TrainingSettings", "LeakageError",
           "AScanCNN", "FeatureNet"]


def __dir__() -> list[str]:
    return list(__all__)
