"""vekbase: scanning-acoustic-microscopy data (scans, labels and datasets).

Open a scan with :func:`open_scan`, build one with :meth:`Scan.from_array`,
measure the echoes in time windows with :meth:`Scan.gate_maps` (:class:`Gate`),
pool scans into a :class:`Dataset` for machine learning; signal processing is in
:mod:`vekbase.preprocessing` and :mod:`vekbase.utils`, files in
:mod:`vekbase.io`.  The work is done by the compiled module
:mod:`vekbase._vekbase`, which every public object reaches as ``.native``.
"""

__version__ = "0.1.0"

# First: it loads the compiled module with the OpenMP settings of the library.
from . import threads
from . import _vekbase
from ._errors import FileChangedError, PoolingError, PoolingWarning, VekbaseWarning
from ._vekbase import VEKDataset, VEKHeader, VEKLabels, VEKScan, merge_labels
from .dataset import Dataset, LeakageReport
from .gates import Gate, GateMaps
from .header import Header
from .labels import Labels
from .scan import Scan, open_scan
from .threads import set_threads
from . import gates, io, preprocessing, utils  # noqa: E402  (after the classes they use)
from .isolation import check_files  # noqa: E402

__all__ = [
    "__version__",
    "open_scan", "Scan", "Header", "Labels", "Dataset", "LeakageReport", "Gate", "GateMaps",
    "VekbaseWarning", "PoolingWarning", "PoolingError", "FileChangedError",
    "gates", "io", "preprocessing", "utils", "check_files", "threads", "set_threads",
    # The compiled module's classes, for code written against them.
    "VEKHeader", "VEKLabels", "VEKScan", "VEKDataset", "merge_labels",
]
