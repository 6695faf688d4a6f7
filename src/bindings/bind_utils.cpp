/*
 * Builds the `utils` submodule, exposing signal-analysis functions and a row hash to Python
 * through small lambdas that capture nothing. A call takes one path: nanobind converts the Python
 * arguments to the lambda's parameter types, matrix_view or vector_copy adapts the arrays for the
 * native routine, and fresh_array wraps its result for Python. The numeric work happens in those
 * routines, so what is decided here is argument types, names, defaults, signatures and docstrings.
 * These describe one interface in several places and must be changed together.
 */
#include <cstddef>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "common/row_hash.hpp"
#include "dsp/features.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// With the Pearson definition a normal distribution scores about 3, where the Fisher form
// subtracts 3 and gives 0.
constexpr const char* kurt_doc = R"(Kurtosis of each signal (rows of ``data``).

Pearson kurtosis (bias-corrected = False, fisher = False), matching ``scipy.stats.kurtosis(..., fisher=False)``.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).

Returns
-------
numpy.ndarray
    One float64 value per signal; NaN for constant signals.)";

constexpr const char* time_index_doc = R"(Time axis ``tzero + i * delta_t`` for ``num`` samples.

The ``num`` points run evenly from ``tzero`` to ``tzero + delta_t``, both
included (spacing ``delta_t / (num - 1)``).

Parameters
----------
tzero : float
    Time of the first sample.
delta_t : float
    Sample spacing.
num : int
    Number of samples.

Returns
-------
numpy.ndarray
    float64 array of ``num`` times.)";

// With rfft's layout, 8 samples at d = 0.5 give 8 / 2 + 1 = 5 bins at k / (8 * 0.5): 0, 0.25, 0.5,
// 0.75 and 1.
constexpr const char* fft_spec_doc = R"(Magnitude spectrum and frequencies of a single signal.

Parameters
----------
scan : numpy.ndarray
    One signal.
d : float
    Sample spacing (inverse of the sampling rate).

Returns
-------
tuple of numpy.ndarray
    ``(magnitude, freqs)``: The magnitude spectrum and its frequency bins (numpy rfft/rfftfreq parity).)";

constexpr const char* entropy_doc = R"(Spectral entropy per row of a PSD matrix.

Normalised Shannon entropy along the last axis; silent rows return 0.

Parameters
----------
psd : numpy.ndarray
    PSD of shape (n_signals, n_freqs).
base : float
    Logarithm base.

Returns
-------
numpy.ndarray
    One float64 value per row.)";

// By this definition a row holding 1 and 4 has geometric mean 2 and arithmetic mean 2.5, hence
// flatness 0.8; a row of equal positive values gives 1.
constexpr const char* flatness_doc = R"(Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.

Silent rows return 0.

Parameters
----------
psd : numpy.ndarray
    PSD of shape (n_signals, n_freqs).

Returns
-------
numpy.ndarray
    One float64 value per row.)";

// For example, bins 10 and 20 with weights 1 and 3 give (10 + 60) / 4 = 17.5.
constexpr const char* centroid_doc = R"(Weighted mean frequency per row of a PSD matrix; silent rows return 0.

Parameters
----------
freqs : numpy.ndarray
    Frequency bins (n_freqs,).
psd : numpy.ndarray
    PSD of shape (n_signals, n_freqs).

Returns
-------
numpy.ndarray
    One float64 value per row.)";

constexpr const char* energy_ratio_doc = R"(Ratio of energy below ``critical_freq`` to the total energy per row.

The value computed is the energy at or above ``critical_freq`` divided by the
energy below it.  Rows with zero below-critical energy return 0.

Parameters
----------
freqs : numpy.ndarray
    Frequency bins (n_freqs,).
psd : numpy.ndarray
    PSD of shape (n_signals, n_freqs).
critical_freq : float
    Frequency separating the two energy bands.

Returns
-------
numpy.ndarray
    One float64 value per row.)";

// The 2**-64 chance is per pair of rows: a million rows form about 5e11 pairs, which puts the
// chance of some collision near 3e-8.
constexpr const char* row_hashes_doc = R"(A 64-bit hash of the bytes of every row of ``data``.

Equal rows have equal hashes; two different rows share one with a probability
of about 2**-64, so confirm a match by comparing the rows.  Rows are hashed in
parallel.

Parameters
----------
data : numpy.ndarray
    float32 matrix of shape (n_rows, n_cols).

Returns
-------
numpy.ndarray
    One uint64 hash per row.)";

// Macros rather than constants, because the signatures below are assembled by joining adjacent
// string literals, which a `const char*` variable cannot take part in. Macros ignore the enclosing
// namespace and stay defined to the end of the file.
#define VEKBASE_F32_ARRAY "numpy.typing.NDArray[numpy.float32]"
#define VEKBASE_F64_ARRAY "numpy.typing.NDArray[numpy.float64]"

}  // namespace

void bind_utils(nb::module_& m) {
    nb::module_ utils = m.def_submodule("utils", "Utility functions for signal analysis.");

    // nb::sig replaces the signature text nanobind would generate; it does not affect conversion.
    // Which arrays are accepted depends on the lambda's parameter type, so changing one without
    // the other leaves the displayed signature wrong.
    utils.def(
        "kurt", [](const float_matrix_in& data) { return fresh_array(kurt(matrix_view(data))); }, "data"_a,
        nb::sig("def kurt(data: " VEKBASE_F32_ARRAY ") -> " VEKBASE_F64_ARRAY), kurt_doc);
    // `num` is unsigned, so a negative Python int fails argument conversion and the lambda does
    // not run.
    utils.def(
        "time_index",
        [](double tzero, double delta_t, std::size_t num) { return fresh_array(time_index(tzero, delta_t, num)); },
        "tzero"_a, "delta_t"_a, "num"_a,
        nb::sig("def time_index(tzero: float, delta_t: float, num: int) -> " VEKBASE_F64_ARRAY), time_index_doc);
    utils.def(
        "fft_spec",
        [](const float_vector_in& scan, double d) {
            // The bindings name the two parts of the returned object in order, magnitude first;
            // swapping them would silently swap the tuple Python receives.
            auto [mag, freqs] = fft_spec(vector_copy(scan), d);
            // Named bindings are lvalues, so std::move is needed to offer the results to
            // fresh_array as rvalues. make_tuple creates a Python object, so this line must run
            // with the interpreter lock held.
            return nb::make_tuple(fresh_array(std::move(mag)), fresh_array(std::move(freqs)));
        },
        "scan"_a, "d"_a = 1.0,
        nb::sig("def fft_spec(scan: " VEKBASE_F32_ARRAY ", d: float = 1.0) -> tuple[" VEKBASE_F64_ARRAY
                ", " VEKBASE_F64_ARRAY "]"),
        fft_spec_doc);
    // The default base appears twice: `"base"_a = 2.0` is the value used when the argument is
    // omitted, while the 2.0 in the signature is display text.
    utils.def(
        "spectral_entropy",
        [](const float_matrix_in& psd, double base) { return fresh_array(spectral_entropy(matrix_view(psd), base)); },
        "psd"_a, "base"_a = 2.0,
        nb::sig("def spectral_entropy(psd: " VEKBASE_F32_ARRAY ", base: float = 2.0) -> " VEKBASE_F64_ARRAY),
        entropy_doc);
    utils.def(
        "spectral_flatness",
        [](const float_matrix_in& psd) { return fresh_array(spectral_flatness(matrix_view(psd))); }, "psd"_a,
        nb::sig("def spectral_flatness(psd: " VEKBASE_F32_ARRAY ") -> " VEKBASE_F64_ARRAY), flatness_doc);
    // nanobind pairs the `_a` names with the lambda's parameters by position, so `freqs` must come
    // first in both lists; otherwise keyword calls would reach the wrong parameter.
    utils.def(
        "spectral_centroid",
        [](const float_vector_in& freqs, const float_matrix_in& psd) {
            return fresh_array(spectral_centroid(vector_copy(freqs), matrix_view(psd)));
        },
        "freqs"_a, "psd"_a,
        nb::sig("def spectral_centroid(freqs: " VEKBASE_F32_ARRAY ", psd: " VEKBASE_F32_ARRAY ") -> "
                VEKBASE_F64_ARRAY),
        centroid_doc);
    utils.def(
        "spectral_energy_ratio",
        [](const float_vector_in& freqs, const float_matrix_in& psd, double critical_freq) {
            return fresh_array(spectral_energy_ratio(vector_copy(freqs), matrix_view(psd), critical_freq));
        },
        "freqs"_a, "psd"_a, "critical_freq"_a,
        nb::sig("def spectral_energy_ratio(freqs: " VEKBASE_F32_ARRAY ", psd: " VEKBASE_F32_ARRAY
                ", critical_freq: float) -> " VEKBASE_F64_ARRAY),
        energy_ratio_doc);

    // Added after the signal-analysis functions above.
    utils.def(
        "row_hashes", [](const float_matrix_in& data) { return fresh_array(row_hashes(matrix_view(data))); },
        "data"_a, nb::sig("def row_hashes(data: " VEKBASE_F32_ARRAY ") -> numpy.typing.NDArray[numpy.uint64]"),
        row_hashes_doc);
}

}  // namespace vekbase::bindings
