"""vekbase: scanning-acoustic-microscopy data (VEK scans, labels and datasets).

The work is done by the compiled module :mod:`vekbase._vekbase`; this package
re-exports its classes and functions.
"""

from . import _vekbase
from ._vekbase import VEKHeader, VEKLabels, VEKScan, VEKDataset, merge_labels

__all__ = ["VEKHeader", "VEKLabels", "VEKScan", "VEKDataset", "merge_labels"]
