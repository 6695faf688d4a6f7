#include "dsp/short_time.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "dsp/fft.hpp"

namespace vekbase {

namespace {

// Rows per transform call: bounds the segment and spectrum buffers whatever the
// row count, while one plan still serves thousands of segments.
constexpr std::size_t block_rows = 256;
// The per-block loops split fewer rows than the common loops, so a lower threshold.
constexpr std::size_t block_parallel_threshold = 4;

struct segmentation {
    std::size_t n = 0;  // nperseg
    std::size_t step = 0;
    std::size_t n_freqs = 0;
    std::size_t n_frames = 0;
    std::vector<float> window;
};

segmentation segment_layout(std::size_t scanlen, std::size_t nperseg, std::size_t noverlap, const char* op) {
    if (noverlap >= nperseg) throw std::invalid_argument(std::string(op) + ": invalid nperseg/noverlap");
    if (scanlen < nperseg)
        throw std::invalid_argument(std::string(op) +
                                    ": nperseg cannot be greater than the length of the signals.");
    segmentation s;
    s.n = nperseg;
    s.step = nperseg - noverlap;
    s.n_freqs = nperseg / 2 + 1;
    s.n_frames = (scanlen - nperseg) / s.step + 1;
    const std::vector<double> w = hann_periodic(nperseg);
    s.window.assign(w.begin(), w.end());
    return s;
}

/// Segment centres (i * step + N/2) * dt; an odd segment length centres between samples.
buffer<float> frame_times(const segmentation& s, double dt) {
    const double half = static_cast<double>(s.n) / 2.0;
    buffer<float> t(s.n_frames, init::none);
    for (std::size_t i = 0; i < s.n_frames; ++i)
        t[i] = static_cast<float>((static_cast<double>(i * s.step) + half) * dt);
    return t;
}

/// 1 / (sum(w^2) * fs): the power products' density scaling.
double density_scale(const segmentation& s, double fs) {
    float s2 = 0.0f;
    for (float w : s.window) s2 = std::fma(w, w, s2);
    return 1.0 / (static_cast<double>(s2) * fs);
}

template <class T>
[[gnu::always_inline]] inline void window_segments(const T* src, const segmentation& s, float* dst) {
    const float* w = s.window.data();
    for (std::size_t j = 0; j < s.n_frames; ++j) {
        const T* in = src + j * s.step;
        float* out = dst + j * s.n;
        for (std::size_t k = 0; k < s.n; ++k) out[k] = static_cast<float>(in[k]) * w[k];
    }
}

VEKBASE_VECTOR_CLONES void window_row(const std::int8_t* src, const segmentation& s, float* dst) {
    window_segments(src, s, dst);
}
VEKBASE_VECTOR_CLONES void window_row(const float* src, const segmentation& s, float* dst) {
    window_segments(src, s, dst);
}

/// Runs the segment-window-transform pipeline block by block and hands each row's
/// spectra (n_frames x n_freqs bins, frame after frame) to `store(row, spectra)`.
/// int8 samples convert to float exactly, so windowing them directly gives the
/// same segments as windowing a converted copy.
template <class T, class Store>
void transform_blocks(const array2d<T>& x, const segmentation& s, Store&& store) {
    const std::size_t rows = x.rows();
    const std::size_t seg_len = s.n_frames * s.n, spectrum_len = s.n_frames * s.n_freqs;
    std::vector<float> seg;
    std::vector<std::complex<float>> spectrum;
    for (std::size_t off = 0; off < rows; off += block_rows) {
        const std::size_t h = std::min(rows - off, block_rows);
        seg.resize(h * seg_len);
        parallel_rows(h, block_parallel_threshold,
                      [&](std::size_t i) { window_row(x.row(off + i), s, seg.data() + i * seg_len); });
        rfft_batch(seg.data(), h, s.n_frames, s.n, spectrum);
        parallel_rows(h, block_parallel_threshold,
                      [&](std::size_t i) { store(off + i, spectrum.data() + i * spectrum_len); });
    }
}

/// Rearranges one row's spectra to bin-major order, scaled.
VEKBASE_VECTOR_CLONES void store_stft(const std::complex<float>* spectrum, std::size_t frames, std::size_t bins,
                                      float scale, std::complex<float>* out) {
    for (std::size_t k = 0; k < bins; ++k)
        for (std::size_t j = 0; j < frames; ++j) out[k * frames + j] = spectrum[j * bins + k] * scale;
}

/// Bin-major power of one row's spectra, density-scaled; bins [1, twice_end) doubled.
VEKBASE_VECTOR_CLONES void store_power(const std::complex<float>* spectrum, std::size_t frames, std::size_t bins,
                                       float scale, std::size_t twice_end, float* out) {
    for (std::size_t k = 0; k < bins; ++k) {
        const bool twice = k >= 1 && k < twice_end;
        for (std::size_t j = 0; j < frames; ++j) {
            const float re = spectrum[j * bins + k].real(), im = spectrum[j * bins + k].imag();
            const float p = std::fma(re, re, im * im) * scale;
            out[k * frames + j] = twice ? 2.0f * p : p;
        }
    }
}

/// Sums one row's periodograms frame after frame into `acc` (zero on entry), then
/// scales the sum to the mean density; bins [1, twice_end) doubled.
VEKBASE_VECTOR_CLONES void accumulate_welch(const std::complex<float>* spectrum, std::size_t frames, std::size_t bins,
                                            float factor, std::size_t twice_end, float* acc) {
    for (std::size_t j = 0; j < frames; ++j) {
        const std::complex<float>* frame = spectrum + j * bins;
        for (std::size_t k = 0; k < bins; ++k) {
            const float re = frame[k].real(), im = frame[k].imag();
            acc[k] = std::fma(im, im, std::fma(re, re, acc[k]));
        }
    }
    acc[0] = factor * acc[0];
    for (std::size_t k = 1; k < bins; ++k) {
        const float p = factor * acc[k];
        acc[k] = k < twice_end ? 2.0f * p : p;
    }
}

template <class T>
stft_result stft_impl(const array2d<T>& x, double samplerate_mhz, double t0_ns, std::size_t nperseg,
                      std::size_t noverlap) {
    const segmentation s = segment_layout(x.cols(), nperseg, noverlap, "stft");
    const double dt = 1e-6 / samplerate_mhz;
    float s1 = 0.0f;
    for (float w : s.window) s1 += w;
    const float scale = 1.0f / s1;

    stft_result r;
    r.freqs = rfft_frequencies(s.n, dt);
    r.time = frame_times(s, dt);
    const auto offset = static_cast<float>(t0_ns * 1e-9);
    for (float& t : r.time) t += offset;
    r.zxx = array3d<std::complex<float>>(x.rows(), s.n_freqs, s.n_frames);
    transform_blocks(x, s, [&](std::size_t row, const std::complex<float>* spectrum) {
        store_stft(spectrum, s.n_frames, s.n_freqs, scale, &r.zxx(row, 0, 0));
    });
    return r;
}

/// Bins 1 .. n_freqs-1 carry the power of their negative twin too, except the
/// Nyquist bin of an even segment length, which has none.
std::size_t doubled_end(const segmentation& s) { return s.n % 2 == 0 ? s.n_freqs - 1 : s.n_freqs; }

template <class T>
welch_result welch_impl(const array2d<T>& x, double samplerate_mhz, std::size_t nperseg, std::size_t noverlap) {
    const segmentation s = segment_layout(x.cols(), nperseg, noverlap, "welch_psd");
    const double dt = 1e-6 / samplerate_mhz;
    const double scale = density_scale(s, samplerate_mhz * 1e6);
    const float factor = static_cast<float>(scale) / static_cast<float>(s.n_frames);
    const std::size_t twice_end = doubled_end(s);

    welch_result r;
    r.freqs = rfft_frequencies(s.n, dt);
    r.psd = array2d<float>(x.rows(), s.n_freqs);
    // The output row is the accumulator: zero-filled and private to its row.
    transform_blocks(x, s, [&](std::size_t row, const std::complex<float>* spectrum) {
        accumulate_welch(spectrum, s.n_frames, s.n_freqs, factor, twice_end, r.psd.mutable_row(row));
    });
    return r;
}

template <class T>
spectrogram_result spectrogram_impl(const array2d<T>& x, double samplerate_mhz, std::size_t nperseg,
                                    std::size_t noverlap) {
    const segmentation s = segment_layout(x.cols(), nperseg, noverlap, "spectrogram_psd");
    const double dt = 1e-6 / samplerate_mhz;
    const auto scale = static_cast<float>(density_scale(s, samplerate_mhz * 1e6));
    const std::size_t twice_end = doubled_end(s);

    spectrogram_result r;
    r.freqs = rfft_frequencies(s.n, dt);
    r.time = frame_times(s, dt);
    r.sxx = array3d<float>(x.rows(), s.n_freqs, s.n_frames);
    transform_blocks(x, s, [&](std::size_t row, const std::complex<float>* spectrum) {
        store_power(spectrum, s.n_frames, s.n_freqs, scale, twice_end, &r.sxx(row, 0, 0));
    });
    return r;
}

}  // namespace

stft_result stft(const array2d<std::int8_t>& x, double samplerate_mhz, double t0_ns, std::size_t nperseg,
                 std::size_t noverlap) {
    return stft_impl(x, samplerate_mhz, t0_ns, nperseg, noverlap);
}
stft_result stft(const array2d<float>& x, double samplerate_mhz, double t0_ns, std::size_t nperseg,
                 std::size_t noverlap) {
    return stft_impl(x, samplerate_mhz, t0_ns, nperseg, noverlap);
}

welch_result welch_psd(const array2d<std::int8_t>& x, double samplerate_mhz, std::size_t nperseg,
                       std::size_t noverlap) {
    return welch_impl(x, samplerate_mhz, nperseg, noverlap);
}
welch_result welch_psd(const array2d<float>& x, double samplerate_mhz, std::size_t nperseg, std::size_t noverlap) {
    return welch_impl(x, samplerate_mhz, nperseg, noverlap);
}

spectrogram_result spectrogram_psd(const array2d<std::int8_t>& x, double samplerate_mhz, std::size_t nperseg,
                                   std::size_t noverlap) {
    return spectrogram_impl(x, samplerate_mhz, nperseg, noverlap);
}
spectrogram_result spectrogram_psd(const array2d<float>& x, double samplerate_mhz, std::size_t nperseg,
                                   std::size_t noverlap) {
    return spectrogram_impl(x, samplerate_mhz, nperseg, noverlap);
}

}  // namespace vekbase
