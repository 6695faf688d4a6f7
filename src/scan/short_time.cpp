#include "scan/short_time.hpp"

namespace vekbase {

namespace {

/// The product of `kind` of every signal of `scan`, from its signals block by
/// block (for_each_block): a deferred scan stays deferred.
short_time_rows spectra_of(const vek_scan& scan, short_time_kind kind, std::size_t nperseg, std::size_t noverlap) {
    scan.check_layout();
    // The first value of the header's time axis (sample 0), in ns.
    const double t0 = kind == short_time_kind::stft ? scan.header.time_axis(0, 1)[0] : 0.0;
    short_time_rows r(kind, scan.n_signals(), scan.signal_length(), scan.header.samplerate, t0, nperseg, noverlap);
    scan.for_each_block(
        [&](std::size_t first, std::size_t count, const std::int8_t* rows) { r.add(first, count, rows); });
    return r;
}

}  // namespace

stft_result stft(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap) {
    scan.check_grid();
    return spectra_of(scan, short_time_kind::stft, nperseg, noverlap).stft();
}

welch_result welch_psd(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap) {
    scan.check_grid();
    return spectra_of(scan, short_time_kind::welch, nperseg, noverlap).welch();
}

spectrogram_result spectrogram_psd(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap) {
    scan.check_grid();
    return spectra_of(scan, short_time_kind::spectrogram, nperseg, noverlap).spectrogram();
}

stft_result streamed_stft(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap) {
    return spectra_of(scan, short_time_kind::stft, nperseg, noverlap).stft();
}

welch_result streamed_welch_psd(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap) {
    return spectra_of(scan, short_time_kind::welch, nperseg, noverlap).welch();
}

spectrogram_result streamed_spectrogram_psd(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap) {
    return spectra_of(scan, short_time_kind::spectrogram, nperseg, noverlap).spectrogram();
}

}  // namespace vekbase
