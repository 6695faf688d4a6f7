#include "dsp/short_time.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "dsp/fft.hpp"

namespace vekbase {

namespace {

// Rows per transform call at most: a group's segments share one plan.
constexpr std::size_t block_rows = 256;
// The block loops split fewer rows than the common loops, so a lower threshold.
constexpr std::size_t block_parallel_threshold = 4;
// Bytes of one thread's segments and spectra: a group of rows small enough for
// the core's own cache goes from windowing through the transform to the store
// without a trip to memory.
constexpr std::size_t group_workspace_bytes = std::size_t{256} << 10;
// One-core cost per sample of a row (ns), which sizes the loop's team.
constexpr double short_time_ns_per_sample = 2.5;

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

/// Bins 1 .. n_freqs-1 carry the power of their negative twin too, except the
/// Nyquist bin of an even segment length, which has none.
std::size_t doubled_end(const segmentation& s) { return s.n % 2 == 0 ? s.n_freqs - 1 : s.n_freqs; }

const char* operation_name(short_time_kind kind) {
    return kind == short_time_kind::stft ? "stft" : kind == short_time_kind::welch ? "welch_psd" : "spectrogram_psd";
}

}  // namespace

struct short_time_rows::impl {
    short_time_kind kind;
    segmentation s;
    std::size_t rows = 0, cols = 0, seg_len = 0, spectrum_len = 0, group = 1, slots = 1;
    float scale = 1.0f;      // stft: 1 / sum(w); spectrogram: the density scale
    float factor = 1.0f;     // welch: the density scale over the frame count
    std::size_t twice_end = 0;
    buffer<float> freqs, time;
    array3d<std::complex<float>> zxx;
    array3d<float> sxx;
    array2d<float> psd;
    // One group's segments and spectra per thread slot.
    buffer<float> segments;
    buffer<std::complex<float>> spectra;

    void store(std::size_t row, const std::complex<float>* spectrum) {
        switch (kind) {
            case short_time_kind::stft:
                store_stft(spectrum, s.n_frames, s.n_freqs, scale, &zxx(row, 0, 0));
                break;
            case short_time_kind::spectrogram:
                store_power(spectrum, s.n_frames, s.n_freqs, scale, twice_end, &sxx(row, 0, 0));
                break;
            case short_time_kind::welch:
                // The output row is the accumulator: zero-filled and private to its row.
                accumulate_welch(spectrum, s.n_frames, s.n_freqs, factor, twice_end, psd.mutable_row(row));
                break;
        }
    }

    /// Rows [first, first + count) of `x` (rows `cols` apart) through windowing,
    /// transform and store, a group at a time with the workspace of `slot`.
    template <class T>
    void run_group(const T* x, std::size_t first, std::size_t count, std::size_t slot) {
        float* seg = segments.data() + slot * group * seg_len;
        std::complex<float>* spectrum = spectra.data() + slot * group * spectrum_len;
        for (std::size_t off = 0; off < count; off += group) {
            const std::size_t h = std::min(count - off, group);
            for (std::size_t i = 0; i < h; ++i) window_row(x + (off + i) * cols, s, seg + i * seg_len);
            rfft_batch(seg, h, s.n_frames, s.n, spectrum);
            for (std::size_t i = 0; i < h; ++i) store(first + off + i, spectrum + i * spectrum_len);
        }
    }

    template <class T>
    void add(std::size_t first, std::size_t count, const T* x) {
        if (count == 0) return;
        if (first > rows || count > rows - first)
            throw std::out_of_range("short-time spectra: rows beyond the signals");
        if (omp_in_parallel()) {
            // A reader delivering blocks on its own threads: this one's slot.
            const auto slot = static_cast<std::size_t>(omp_get_thread_num());
            if (slot >= slots) throw std::logic_error("short-time spectra: more threads than workspaces");
            run_group(x, first, count, slot);
            return;
        }
        const int threads = std::min(loop_threads(count, block_parallel_threshold,
                                                  row_time(cols, short_time_ns_per_sample)),
                                     static_cast<int>(slots));
        parallel_pieces(count, threads, group, [&](std::size_t begin, std::size_t end, std::size_t slot) {
            run_group(x + begin * cols, first + begin, end - begin, slot);
        });
    }
};

short_time_rows::short_time_rows(short_time_kind kind, std::size_t rows, std::size_t cols, double samplerate_mhz,
                                 double t0_ns, std::size_t nperseg, std::size_t noverlap)
    : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    m.kind = kind;
    m.s = segment_layout(cols, nperseg, noverlap, operation_name(kind));
    m.rows = rows;
    m.cols = cols;
    const segmentation& s = m.s;
    const double dt = 1e-6 / samplerate_mhz;
    m.freqs = rfft_frequencies(s.n, dt);
    m.twice_end = doubled_end(s);
    switch (kind) {
        case short_time_kind::stft: {
            float s1 = 0.0f;
            for (float w : s.window) s1 += w;
            m.scale = 1.0f / s1;
            m.time = frame_times(s, dt);
            const auto offset = static_cast<float>(t0_ns * 1e-9);
            for (float& t : m.time) t += offset;
            m.zxx = array3d<std::complex<float>>(rows, s.n_freqs, s.n_frames);
            break;
        }
        case short_time_kind::spectrogram:
            m.scale = static_cast<float>(density_scale(s, samplerate_mhz * 1e6));
            m.time = frame_times(s, dt);
            m.sxx = array3d<float>(rows, s.n_freqs, s.n_frames);
            break;
        case short_time_kind::welch:
            m.factor = static_cast<float>(density_scale(s, samplerate_mhz * 1e6)) / static_cast<float>(s.n_frames);
            m.psd = array2d<float>(rows, s.n_freqs);
            break;
    }
    m.seg_len = s.n_frames * s.n;
    m.spectrum_len = s.n_frames * s.n_freqs;
    const std::size_t row_bytes = m.seg_len * sizeof(float) + m.spectrum_len * sizeof(std::complex<float>);
    m.group = std::clamp<std::size_t>(group_workspace_bytes / row_bytes, 1,
                                      std::max<std::size_t>(1, std::min(block_rows, rows)));
    // Made once, before any loop; pages nobody touches cost no memory.
    m.slots = static_cast<std::size_t>(std::max(1, parallel_threads()));
    m.segments = buffer<float>(m.slots * m.group * m.seg_len, init::none);
    m.spectra = buffer<std::complex<float>>(m.slots * m.group * m.spectrum_len, init::none);
}

short_time_rows::~short_time_rows() = default;
short_time_rows::short_time_rows(short_time_rows&&) noexcept = default;
short_time_rows& short_time_rows::operator=(short_time_rows&&) noexcept = default;

void short_time_rows::add(std::size_t first, std::size_t count, const std::int8_t* rows) {
    impl_->add(first, count, rows);
}
void short_time_rows::add(std::size_t first, std::size_t count, const float* rows) { impl_->add(first, count, rows); }

stft_result short_time_rows::stft() {
    return {std::move(impl_->freqs), std::move(impl_->time), std::move(impl_->zxx)};
}
welch_result short_time_rows::welch() { return {std::move(impl_->freqs), std::move(impl_->psd)}; }
spectrogram_result short_time_rows::spectrogram() {
    return {std::move(impl_->freqs), std::move(impl_->time), std::move(impl_->sxx)};
}

namespace {

template <class T>
short_time_rows all_rows(short_time_kind kind, const array2d<T>& x, double samplerate_mhz, double t0_ns,
                         std::size_t nperseg, std::size_t noverlap) {
    short_time_rows r(kind, x.rows(), x.cols(), samplerate_mhz, t0_ns, nperseg, noverlap);
    r.add(0, x.rows(), x.data());
    return r;
}

}  // namespace

stft_result stft(const array2d<std::int8_t>& x, double samplerate_mhz, double t0_ns, std::size_t nperseg,
                 std::size_t noverlap) {
    return all_rows(short_time_kind::stft, x, samplerate_mhz, t0_ns, nperseg, noverlap).stft();
}
stft_result stft(const array2d<float>& x, double samplerate_mhz, double t0_ns, std::size_t nperseg,
                 std::size_t noverlap) {
    return all_rows(short_time_kind::stft, x, samplerate_mhz, t0_ns, nperseg, noverlap).stft();
}

welch_result welch_psd(const array2d<std::int8_t>& x, double samplerate_mhz, std::size_t nperseg,
                       std::size_t noverlap) {
    return all_rows(short_time_kind::welch, x, samplerate_mhz, 0.0, nperseg, noverlap).welch();
}
welch_result welch_psd(const array2d<float>& x, double samplerate_mhz, std::size_t nperseg, std::size_t noverlap) {
    return all_rows(short_time_kind::welch, x, samplerate_mhz, 0.0, nperseg, noverlap).welch();
}

spectrogram_result spectrogram_psd(const array2d<std::int8_t>& x, double samplerate_mhz, std::size_t nperseg,
                                   std::size_t noverlap) {
    return all_rows(short_time_kind::spectrogram, x, samplerate_mhz, 0.0, nperseg, noverlap).spectrogram();
}
spectrogram_result spectrogram_psd(const array2d<float>& x, double samplerate_mhz, std::size_t nperseg,
                                   std::size_t noverlap) {
    return all_rows(short_time_kind::spectrogram, x, samplerate_mhz, 0.0, nperseg, noverlap).spectrogram();
}

}  // namespace vekbase
