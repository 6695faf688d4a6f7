#pragma once
/// Spectral gate maps: each row's gated window, zero-padded to the gate's
/// transform length, goes through a real FFT (dsp/fft.hpp) together with the
/// windows of the rows before it, and each spectrum becomes its peak frequency,
/// its centroid frequency and the energy in a band.
///
/// The gate kernel keeps one collector per thread and call; the collector's
/// buffers belong to its thread and are reused from call to call, so a kernel
/// fed block after block (chunks of a file) allocates nothing per row or block.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/gates.hpp"

namespace vekbase {

/// One row's window of a gate: `count` samples from `x`; 0 where the gate is
/// undefined in the row or lies outside it.
struct gated_window {
    const std::int8_t* x = nullptr;
    std::size_t count = 0;
};

class gate_spectra {
public:
    /// The spectral requests of `plan`, written into `targets` (one per plan.maps
    /// entry, as gate_rows takes them).
    gate_spectra(const gate_plan& plan, std::span<const gate_map_target> targets);
    gate_spectra(const gate_spectra&) = delete;
    gate_spectra& operator=(const gate_spectra&) = delete;

    /// Whether the plan asks for any spectral map.
    bool active() const noexcept { return !slots_.empty(); }

    /// Takes row `row`'s window of every gate (indexed by gate; only those with
    /// spectral maps are read); transforms the batch once it is full.
    void add(std::size_t row, std::span<const gated_window> windows);

    /// Transforms and stores the rows taken since the last batch.
    void flush();

private:
    struct slot {
        std::size_t gate = 0;    ///< the gate whose window is transformed
        std::size_t length = 0;  ///< transform points
        std::size_t offset = 0;  ///< of its batch of windows in the workspace
    };
    struct request {
        std::size_t slot = 0;
        gate_quantity quantity = gate_quantity::peak_frequency;
        float* out = nullptr;
    };

    void transform(const slot& s);

    std::vector<slot> slots_;
    std::vector<request> requests_;
    std::size_t stride_ = 0;    ///< transform points of one row (all slots)
    std::size_t capacity_ = 0;  ///< rows per batch
    double mhz_per_sample_ = 0.0;
    double band_low_ = 0.0, band_high_ = 0.0;
    std::size_t taken_ = 0;     ///< rows in the current batch
};

}  // namespace vekbase
