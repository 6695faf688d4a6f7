#pragma once
/// Short-time spectra of every row of a signal matrix: the one-sided STFT, the
/// Welch power spectral density and the power spectrogram.  All three cut each row
/// into whole segments of `nperseg` samples `nperseg - noverlap` apart (no
/// boundary extension, no padding, no detrending), weight them with a periodic
/// Hann window and transform them a group of rows at a time on every thread, in
/// single precision throughout.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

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

enum class short_time_kind { stft, welch, spectrogram };

/// One short-time product of `rows` signals of `cols` samples, computed block
/// of rows by block of rows (blocks in any order, from several threads at
/// once) into results made once: the form for signals read piece by piece.
/// Every row's values are those the whole-matrix functions below give it.
class short_time_rows {
public:
    /// Checks the parameters, with the operation's messages, and makes the result.
    short_time_rows(short_time_kind kind, std::size_t rows, std::size_t cols, double samplerate_mhz, double t0_ns,
                    std::size_t nperseg, std::size_t noverlap);
    ~short_time_rows();
    short_time_rows(short_time_rows&&) noexcept;
    short_time_rows& operator=(short_time_rows&&) noexcept;

    /// Rows first .. first + count - 1, row k of them at rows + k * cols: on
    /// the threads the block is worth, or on the calling one alone inside a
    /// parallel region (a reader handing out blocks on its threads).
    void add(std::size_t first, std::size_t count, const std::int8_t* rows);
    void add(std::size_t first, std::size_t count, const float* rows);

    /// The result of the kind made (moved out: call one of them once).
    stft_result stft();
    welch_result welch();
    spectrogram_result spectrogram();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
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
