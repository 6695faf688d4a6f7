// Preprocessing strategies: one signal-processing operation over the whole of X,
// whose result then becomes X.

#include <cstring>
#include <stdexcept>

#include "dataset/dataset.hpp"
#include "dsp/iir.hpp"
#include "dsp/smoothing.hpp"

namespace vekbase {
namespace {

array2d<float> run_strategy(const array2d<float>& x, const std::string& strategy, const preprocess_params& p) {
    if (strategy == "lp") {
        // "Missing" means not strictly positive, so an explicit 0 counts as missing.
        if (!(p.cutoff > 0 && p.fs > 0)) throw std::invalid_argument("'cutoff' and 'fs' are required for 'lp'.");
        return butter_lowpass(x, p.cutoff, p.fs);
    }
    if (strategy == "bp") {
        if (!(p.cutoff_low > 0 && p.cutoff_high > 0 && p.fs > 0))
            throw std::invalid_argument("'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.");
        return butter_bandpass(x, p.cutoff_low, p.cutoff_high, p.fs);
    }
    if (strategy == "gate") return gate(x, p.start, p.end);
    if (strategy == "savgol") return savgol(x, p.window_length, p.polyorder);
    if (strategy == "medfilt") return medfilt(x, p.kernel_size);
    if (strategy == "detrend") return detrend(x);
    if (strategy == "envelope") return envelope(x);
    if (strategy == "normalize") return normalize(x, p.mode);
    if (strategy == "moving_average") return moving_average(x, p.window);
    throw std::invalid_argument("Unknown preprocess strategy: " + strategy);
}

}  // namespace

void vek_dataset::preprocess(const std::string& strategy, const preprocess_params& params) {
    array2d<float> result = run_strategy(X, strategy, params);
    if (result.rows() == X.rows() && result.cols() == X.cols() && X.owns()) {
        // Same shape: the new values go into the existing storage, so an X view
        // taken before the call shows the preprocessed matrix.
        std::memcpy(X.mutable_data(), result.data(), X.size() * sizeof(float));
    } else {
        // A new shape ("gate") gets new storage; earlier views keep the old one alive.
        X = std::move(result);
    }
}

}  // namespace vekbase
