"""Per-signal features, spectra and helpers for signal analysis.

They are the compiled module's own functions: calling them here costs nothing
extra.
"""

from ._vekbase.utils import (fft_spec, kurt, row_hashes, spectral_centroid, spectral_energy_ratio, spectral_entropy,
                             spectral_flatness, time_index)

__all__ = ["kurt", "time_index", "fft_spec", "spectral_entropy", "spectral_flatness", "spectral_centroid",
           "spectral_energy_ratio", "row_hashes"]
