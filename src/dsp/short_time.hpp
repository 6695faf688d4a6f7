#pragma once
/// Short-time spectra of every row of a signal matrix: the one-sided STFT, the
/// Welch power spectral density and the power spectrogram.  All three cut each row
/// into whole segments of `nperseg` samples `nperseg - noverlap` apart (no
/// boundary extension, no padding, no detrending), weight them with a periodic
/// Hann window and transform 256 rows at a time, in single precision throughout.

#include <complex>
#include <cstddef>
#include <cstdint>

#include "common/array.hpp"
#include "common/buffer.hpp"

namespace vekbase {

struct stft_result {
    buffer<float> freqs;                   ///< n_freqs bin frequencies, Hz
    buffer<float> time;                    ///< n_frames segment centres plus the time origin, s
    array3d<std::complex<float>> zxx;      ///< (rows, n_freqs, n_frames), scaled by 1 / sum(window)
};

struct welch_result {
    buffer<float> freqs;  ///< n_freqs bin frequencies, Hz
    array2d<float> psd;   ///< (rows, n_freqs), density scaling, mean over segments
};

struct spectrogram_result {
    buffer<float> freqs;  ///< n_freqs bin frequencies, Hz
    buffer<float> time;   ///< n_frames segment centres, s
    array3d<float> sxx;   ///< (rows, n_freqs, n_frames), density scaling
};

/// `samplerate_mhz` is the sampling rate in MHz; `t0_ns` the time of sample 0 in ns.
stft_result stft(const array2d<std::int8_t>& x, double samplerate_mhz, double t0_ns, std::size_t nperseg,
                 std::size_t noverlap);
stft_result stft(const array2d<float>& x, double samplerate_mhz, double t0_ns, std::size_t nperseg,
                 std::size_t noverlap);

welch_result welch_psd(const array2d<std::int8_t>& x, double samplerate_mhz, std::size_t nperseg,
                       std::size_t noverlap);
welch_result welch_psd(const array2d<float>& x, double samplerate_mhz, std::size_t nperseg, std::size_t noverlap);

spectrogram_result spectrogram_psd(const array2d<std::int8_t>& x, double samplerate_mhz, std::size_t nperseg,
                                   std::size_t noverlap);
spectrogram_result spectrogram_psd(const array2d<float>& x, double samplerate_mhz, std::size_t nperseg,
                                   std::size_t noverlap);

}  // namespace vekbase
