// Spectral gate maps: windows gathered row by row into a per-thread workspace,
// zero-padded, and transformed a batch of rows per FFT call, so the transform's
// plan is built once per batch and its vector lanes carry several rows at once.

#include "dsp/gate_spectra.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "dsp/fft.hpp"

namespace vekbase {
namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

/// Rows per batch: enough for the transform to amortise its plan and fill its
/// lanes, few enough that the windows and their bins stay in the core's cache.
constexpr std::size_t batch_rows = 64;
constexpr std::size_t batch_samples = std::size_t{1} << 18;

/// What a thread keeps between calls: the gathered windows and their bins.
struct workspace {
    std::vector<float> windows;
    std::vector<std::complex<float>> bins;
    std::vector<std::size_t> rows;    ///< the row of each batch entry
    std::vector<std::size_t> counts;  ///< samples of each (entry, slot) window; 0: undefined
};

workspace& thread_workspace() {
    thread_local workspace w;
    return w;
}

/// Peak frequency (in bins) of a one-sided magnitude spectrum: the first bin of
/// largest magnitude, refined by the vertex of the parabola through it and its
/// neighbours (kept within half a bin).  The spectrum of a real window is
/// symmetric about bin 0 and the Nyquist bin, so those two stay unrefined.
double peak_bin(const std::complex<float>* x, std::size_t bins) {
    std::size_t k = 0;
    double best = -1.0;
    for (std::size_t i = 0; i < bins; ++i) {
        const double m = std::abs(std::complex<double>(x[i]));
        if (m > best) {
            best = m;
            k = i;
        }
    }
    if (k == 0 || k + 1 >= bins) return static_cast<double>(k);
    const double a = std::abs(std::complex<double>(x[k - 1])), c = std::abs(std::complex<double>(x[k + 1]));
    const double den = a - 2.0 * best + c;
    if (!(den < 0.0)) return static_cast<double>(k);
    return static_cast<double>(k) + std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
}

}  // namespace

gate_spectra::gate_spectra(const gate_plan& plan, std::span<const gate_map_target> targets)
    : mhz_per_sample_(1000.0 / plan.sample_ns), band_low_(plan.band_low_mhz), band_high_(plan.band_high_mhz) {
    std::vector<std::size_t> slot_of(plan.gates.size(), plan.gates.size());
    for (std::size_t m = 0; m < plan.maps.size(); ++m) {
        const gate_map_request& r = plan.maps[m];
        if (!is_spectral(r.quantity)) continue;
        if (slot_of[r.gate] == plan.gates.size()) {
            slot_of[r.gate] = slots_.size();
            slots_.push_back({r.gate, plan.gates[r.gate].spectrum_length, 0});
            stride_ += plan.gates[r.gate].spectrum_length;
        }
        requests_.push_back({slot_of[r.gate], r.quantity, targets[m].values});
    }
    if (slots_.empty()) return;
    capacity_ = std::clamp<std::size_t>(batch_samples / stride_, 1, batch_rows);
    // Each slot's windows lie back to back, as one batched transform takes them.
    std::size_t offset = 0;
    for (slot& s : slots_) {
        s.offset = offset;
        offset += capacity_ * s.length;
    }
    workspace& w = thread_workspace();
    // Grown, never shrunk: the thread's next call finds them in place.
    if (w.windows.size() < offset) w.windows.resize(offset);
    if (w.rows.size() < capacity_) w.rows.resize(capacity_);
    if (w.counts.size() < capacity_ * slots_.size()) w.counts.resize(capacity_ * slots_.size());
}

void gate_spectra::add(std::size_t row, std::span<const gated_window> windows) {
    workspace& w = thread_workspace();
    for (std::size_t s = 0; s < slots_.size(); ++s) {
        const gated_window& g = windows[slots_[s].gate];
        float* out = w.windows.data() + slots_[s].offset + taken_ * slots_[s].length;
        for (std::size_t i = 0; i < g.count; ++i) out[i] = static_cast<float>(g.x[i]);
        std::fill(out + g.count, out + slots_[s].length, 0.0f);
        w.counts[taken_ * slots_.size() + s] = g.count;
    }
    w.rows[taken_] = row;
    if (++taken_ == capacity_) flush();
}

void gate_spectra::flush() {
    if (taken_ == 0) return;
    for (const slot& s : slots_) transform(s);
    taken_ = 0;
}

void gate_spectra::transform(const slot& s) {
    workspace& w = thread_workspace();
    const std::size_t n = s.length, bins = n / 2 + 1;
    rfft_batch(w.windows.data() + s.offset, taken_, 1, n, w.bins);
    const std::size_t slot_index = static_cast<std::size_t>(&s - slots_.data());
    const double hz = mhz_per_sample_ / static_cast<double>(n);  // MHz per bin
    for (std::size_t b = 0; b < taken_; ++b) {
        const std::complex<float>* x = w.bins.data() + b * bins;
        const std::size_t row = w.rows[b];
        float peak = nan_f, centroid = nan_f, band = nan_f;
        if (w.counts[b * slots_.size() + slot_index] > 0) {
            // The one-sided energy spectrum: every bin but 0 and Nyquist stands
            // for two, so the whole band sums to the window's sum of squares.
            double total = 0.0, moment = 0.0, in_band = 0.0;
            for (std::size_t k = 0; k < bins; ++k) {
                const double e = std::norm(std::complex<double>(x[k])) * (k == 0 || 2 * k == n ? 1.0 : 2.0);
                total += e;
                moment += e * static_cast<double>(k);
                const double f = static_cast<double>(k) * hz;
                if (f >= band_low_ && f <= band_high_) in_band += e;
            }
            band = static_cast<float>(in_band / static_cast<double>(n));
            if (total > 0.0) {
                centroid = static_cast<float>(moment / total * hz);
                peak = static_cast<float>(peak_bin(x, bins) * hz);
            }
        }
        for (const request& r : requests_) {
            if (r.slot != slot_index) continue;
            r.out[row] = r.quantity == gate_quantity::peak_frequency       ? peak
                         : r.quantity == gate_quantity::centroid_frequency ? centroid
                                                                           : band;
        }
    }
}

}  // namespace vekbase
