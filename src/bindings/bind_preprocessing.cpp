/*
 * Exposes the signal filters and smoothers of the dsp headers to Python as functions of a
 * `preprocessing` submodule. Each call takes the same path: nanobind converts the first argument
 * to a matrix of signals, a lambda hands a view of it to the dsp function together with the
 * remaining arguments, and fresh_array turns the result into the returned array. The lambdas
 * capture nothing and share no state, so calls may come in any order. Docstrings, signature texts
 * and argument defaults are kept here, while the arithmetic is left to the called functions.
 */
#include <cstddef>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "dsp/iir.hpp"
#include "dsp/smoothing.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* module_doc =
    "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
    "Every function returns a freshly computed float32 array of the same shape as ``data``.";

// The filter depends on the ratio of cutoff to sampling rate alone, which is why the unit is free:
// 10 and 100 in MHz describe the same filter as 10e6 and 100e6 in Hz.
constexpr const char* lp_doc = R"(Butterworth low-pass filter.

A third-order Butterworth low-pass, applied once and forward in time (causal,
starting from rest) to every signal.  Any frequency unit works as long as
``cutoff`` and ``fs`` share it.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
cutoff : float
    Cutoff frequency in Hz.
fs : float
    Sampling rate in Hz.

Returns
-------
numpy.ndarray
    The filtered signals, float32.)";

constexpr const char* bp_doc = R"(Butterworth band-pass filter.

A sixth-order Butterworth band-pass (third-order prototype), applied once and
forward in time (causal, starting from rest) to every signal.  Any frequency
unit works as long as the cutoffs and ``fs`` share it.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
cutoff_low : float
    Lower cutoff frequency in Hz.
cutoff_high : float
    Upper cutoff frequency in Hz.
fs : float
    Sampling rate in Hz.

Returns
-------
numpy.ndarray
    The filtered signals, float32.)";

// Worked values: 'max' turns [2, -4] into [0.5, -1], keeping signs; 'minmax' turns [2, 4, 6] into
// [0, 0.5, 1]; 'zscore' turns [1, 3] into [-1, 1], since the population deviation is 1 where the
// sample deviation would be about 1.41.
constexpr const char* normalize_doc = R"(Normalize each signal with 'max', 'zscore' or 'minmax'.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
mode : str
    One of 'max' (divide by the largest magnitude), 'zscore' (subtract the mean,
    divide by the population standard deviation) or 'minmax' (map onto [0, 1]).

Returns
-------
numpy.ndarray
    The normalised signals, float32.)";

// With the default window of 5 and a signal of 10 samples, samples 2 to 7 come from the
// convolution, while 0, 1 and 8, 9 are read off the polynomials fitted to samples 0 to 4 and 5 to
// 9.
constexpr const char* savgol_doc = R"(Savitzky-Golay smoothing filter.

Interior samples by the smoothing convolution; the ``window_length // 2``
samples at each end by a polynomial fitted to the first or last
``window_length`` samples (SciPy's 'interp' mode).

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
window_length : int
    Odd window length.
polyorder : int
    Polynomial order.

Returns
-------
numpy.ndarray
    The smoothed signals, float32.)";

// Mirroring without repeating the end sample matters at the edges: for [1, 5, 2] and a kernel of 3
// the first window is 5, 1, 5 and the last is 5, 2, 5, so the result is [5, 2, 5].
constexpr const char* medfilt_doc = R"(Median filter with an odd kernel size.

The signal is mirrored about its end samples (x[2] x[1] | x[0] x[1] ...), as
often as a kernel longer than the signal needs.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
kernel_size : int
    Odd kernel size.

Returns
-------
numpy.ndarray
    The filtered signals, float32.)";

// An end of 0 stands for the scan length, so start 100 and end 0 on signals of 1000 samples keep
// 900 samples each.
constexpr const char* gate_doc = R"(Keep samples ``start..end`` of every signal (in place).

The input array is left unchanged; the result has ``end - start`` samples per
signal.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
start : int
    First sample to keep.
end : int
    Last sample to keep (exclusive); 0 means the full scan length.

Returns
-------
numpy.ndarray
    The gated signals, float32.)";

constexpr const char* detrend_doc = R"(Remove a linear trend from every signal.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).

Returns
-------
numpy.ndarray
    Each signal minus its least-squares line, float32.)";

constexpr const char* envelope_doc = R"(Hilbert envelope of every signal.

The magnitude of the analytic signal, computed through the FFT.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).

Returns
-------
numpy.ndarray
    The envelopes, float32.)";

constexpr const char* moving_average_doc = R"(Moving-average smoothing with the given window size.

Samples outside the signal count as zeros; a signal shorter than the window is
returned unchanged.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
window : int
    Window size in samples.

Returns
-------
numpy.ndarray
    The smoothed signals, float32.)";

// This has to be a macro rather than a constexpr pointer: the signatures below are built by
// joining adjacent string literals, which the compiler does only for literals.
#define VEKBASE_F32_ARRAY "numpy.typing.NDArray[numpy.float32]"

}  // namespace

// Registers everything on the submodule created here. The text given to nb::sig replaces the
// signature nanobind would generate but does not set any default, so a default changed in an `_a =
// value` argument must be changed in its signature text as well.
void bind_preprocessing(nb::module_& m) {
    nb::module_ pre = m.def_submodule("preprocessing", module_doc);

    pre.def(
        "lp",
        [](const float_matrix_in& data, double cutoff, double fs) {
            return fresh_array(butter_lowpass(matrix_view(data), cutoff, fs));
        },
        "data"_a, "cutoff"_a, "fs"_a,
        nb::sig("def lp(data: " VEKBASE_F32_ARRAY ", cutoff: float, fs: float) -> " VEKBASE_F32_ARRAY), lp_doc);
    pre.def(
        "bp",
        [](const float_matrix_in& data, double cutoff_low, double cutoff_high, double fs) {
            return fresh_array(butter_bandpass(matrix_view(data), cutoff_low, cutoff_high, fs));
        },
        "data"_a, "cutoff_low"_a, "cutoff_high"_a, "fs"_a,
        nb::sig("def bp(data: " VEKBASE_F32_ARRAY ", cutoff_low: float, cutoff_high: float, fs: float) -> "
                VEKBASE_F32_ARRAY),
        bp_doc);
    // The mode travels as a plain string and is interpreted by normalize, not by the binding;
    // leaving it out selects 'minmax'.
    pre.def(
        "normalize",
        [](const float_matrix_in& data, const std::string& mode) {
            return fresh_array(normalize(matrix_view(data), mode));
        },
        "data"_a, "mode"_a = "minmax",
        nb::sig("def normalize(data: " VEKBASE_F32_ARRAY ", mode: str = 'minmax') -> " VEKBASE_F32_ARRAY),
        normalize_doc);
    // Both sizes are std::size_t, so a negative Python int already fails in nanobind's argument
    // conversion with a TypeError and the lambda is not entered.
    pre.def(
        "savgol",
        [](const float_matrix_in& data, std::size_t window_length, std::size_t polyorder) {
            return fresh_array(savgol(matrix_view(data), window_length, polyorder));
        },
        "data"_a, "window_length"_a = 5, "polyorder"_a = 2,
        nb::sig("def savgol(data: " VEKBASE_F32_ARRAY ", window_length: int = 5, polyorder: int = 2) -> "
                VEKBASE_F32_ARRAY),
        savgol_doc);
    pre.def(
        "medfilt",
        [](const float_matrix_in& data, std::size_t kernel_size) {
            return fresh_array(medfilt(matrix_view(data), kernel_size));
        },
        "data"_a, "kernel_size"_a = 3,
        nb::sig("def medfilt(data: " VEKBASE_F32_ARRAY ", kernel_size: int = 3) -> " VEKBASE_F32_ARRAY),
        medfilt_doc);
    // Both bounds default to 0, which by the documented meaning of end selects the complete
    // signals.
    pre.def(
        "gate",
        [](const float_matrix_in& data, std::size_t start, std::size_t end) {
            return fresh_array(gate(matrix_view(data), start, end));
        },
        "data"_a, "start"_a = 0, "end"_a = 0,
        nb::sig("def gate(data: " VEKBASE_F32_ARRAY ", start: int = 0, end: int = 0) -> " VEKBASE_F32_ARRAY),
        gate_doc);
    // detrend and envelope register no argument names: their argument is positional only.
    pre.def(
        "detrend", [](const float_matrix_in& data) { return fresh_array(detrend(matrix_view(data))); },
        nb::sig("def detrend(data: " VEKBASE_F32_ARRAY ") -> " VEKBASE_F32_ARRAY), detrend_doc);
    pre.def(
        "envelope", [](const float_matrix_in& data) { return fresh_array(envelope(matrix_view(data))); },
        nb::sig("def envelope(data: " VEKBASE_F32_ARRAY ") -> " VEKBASE_F32_ARRAY), envelope_doc);
    pre.def(
        "moving_average",
        [](const float_matrix_in& data, std::size_t window) {
            return fresh_array(moving_average(matrix_view(data), window));
        },
        "data"_a, "window"_a = 5,
        nb::sig("def moving_average(data: " VEKBASE_F32_ARRAY ", window: int = 5) -> " VEKBASE_F32_ARRAY),
        moving_average_doc);
}

}  // namespace vekbase::bindings
