"""Signal preprocessing on (n_signals, scanlen) float32 arrays.

Every function returns a new float32 array of the same shape as ``data``
(``gate`` keeps only its columns) and leaves ``data`` unchanged.  They are the
compiled module's own functions: calling them here costs nothing extra.
"""

from ._vekbase.preprocessing import bp, detrend, envelope, gate, lp, medfilt, moving_average, normalize, savgol

__all__ = ["lp", "bp", "normalize", "savgol", "medfilt", "gate", "detrend", "envelope", "moving_average"]
