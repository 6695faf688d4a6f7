#pragma once
/// Short-time spectra of a scan's A-scans: the scan-facing side of the matrix
/// kernels in dsp/short_time.hpp, with the sampling rate and time origin taken from
/// the header.  A deferred scan loads its samples first; the streamed forms give
/// the same results without loading it, reading its file block by block.

#include <cstddef>

#include "dsp/short_time.hpp"
#include "scan/scan.hpp"

namespace vekbase {

/// One-sided STFT of every A-scan; the time bins start at the header's tzero.
stft_result stft(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap);

/// Welch power spectral density of every A-scan.
welch_result welch_psd(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap);

/// Power spectrogram of every A-scan.
spectrogram_result spectrogram_psd(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap);

/// The same three, streamed: memory is the result plus a few blocks of the file.
stft_result streamed_stft(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap);
welch_result streamed_welch_psd(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap);
spectrogram_result streamed_spectrogram_psd(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap);

}  // namespace vekbase
