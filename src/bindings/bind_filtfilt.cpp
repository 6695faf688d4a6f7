// Zero-phase Butterworth filters, added to the `preprocessing` submodule after
// every specified registration.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "dsp/iir.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The 12 samples follow from SciPy's rule of three times the effective taps: order 3 needs 2
// sections, giving 2 * 2 + 1 = 5 taps, less 1 because one section is only first order, and 3 * 4 =
// 12. The cutoff sits at -6 dB because each of the two passes contributes -3 dB.
constexpr const char* lp_filtfilt_doc = R"(Butterworth low-pass filter run forward and backward (zero phase).

The third-order Butterworth low-pass of ``lp``, as second-order sections, run
over every signal forward and then backward, as
``scipy.signal.sosfiltfilt(butter(3, cutoff, fs=fs, output='sos'), data)``
runs it: each signal extended at both ends by odd reflection about its end
sample (12 samples, SciPy's default padlen), each pass started in the steady
state of its first sample.  Echoes keep their place in time; the magnitude
response is that of ``lp`` squared (-6 dB at ``cutoff``).  The arguments are
those of ``lp`` (signals of more than 12 samples); the result is a new float32
array of the same shape.)";

// A band-pass doubles the order, so a third-order design has 6 poles in 3 sections. None of them
// is first order, so the padding is 3 * (2 * 3 + 1) = 21 samples.
constexpr const char* bp_filtfilt_doc = R"(Butterworth band-pass filter run forward and backward (zero phase).

The sixth-order Butterworth band-pass of ``bp``, as second-order sections, run
over every signal forward and then backward, as
``scipy.signal.sosfiltfilt(butter(3, [cutoff_low, cutoff_high], btype='band',
fs=fs, output='sos'), data)`` runs it: each signal extended at both ends by odd
reflection about its end sample (21 samples, SciPy's default padlen), each
pass started in the steady state of its first sample.  Echoes keep their
place in time; the magnitude response is that of ``bp`` squared (-6 dB at the
cutoffs).  The arguments are those of ``bp`` (signals of more than 21
samples); the result is a new float32 array of the same shape.)";

// A macro, since the signatures below are joined from adjacent string literals, which a
// `constexpr` pointer could not take part in.
#define VEKBASE_F32_ARRAY "numpy.typing.NDArray[numpy.float32]"

}  // namespace

// Needs the `preprocessing` submodule to be registered already, as it is only looked up here.
void bind_filtfilt(nb::module_& m) {
    nb::module_ pre = nb::borrow<nb::module_>(m.attr("preprocessing"));
    pre.def(
        "_lp_filtfilt",
        [](const float_matrix_in& data, double cutoff, double fs) {
            // The input is read through a view, which is valid because `data` lives until the call
            // ends. The filter's result is a temporary whose storage moves into the returned
            // array, so neither side is copied here.
            return fresh_array(butter_lowpass_filtfilt(matrix_view(data), cutoff, fs));
        },
        "data"_a, "cutoff"_a, "fs"_a,
        nb::sig("def _lp_filtfilt(data: " VEKBASE_F32_ARRAY ", cutoff: float, fs: float) -> " VEKBASE_F32_ARRAY),
        lp_filtfilt_doc);
    pre.def(
        "_bp_filtfilt",
        [](const float_matrix_in& data, double cutoff_low, double cutoff_high, double fs) {
            // Same path as the low-pass, with the two cutoffs passed on in the order low, high.
            return fresh_array(butter_bandpass_filtfilt(matrix_view(data), cutoff_low, cutoff_high, fs));
        },
        "data"_a, "cutoff_low"_a, "cutoff_high"_a, "fs"_a,
        nb::sig("def _bp_filtfilt(data: " VEKBASE_F32_ARRAY ", cutoff_low: float, cutoff_high: float, fs: float) -> "
                VEKBASE_F32_ARRAY),
        bp_filtfilt_doc);
}

}  // namespace vekbase::bindings
