/*
 * Each function checks the scan's grid, then hands its sample matrix and header sampling rate to
 * the matrix overload of the same name.
 */
#include "scan/short_time.hpp"

namespace vekbase {

stft_result stft(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap) {
    // Must come before scan.data is read, since a deferred scan has no samples until loaded.
    scan.check_grid();
    // The first value of the header's time axis (sample 0), in ns.
    const double t0 = scan.header.time_axis(0, 1)[0];
    return stft(scan.data, scan.header.samplerate, t0, nperseg, noverlap);
}

welch_result welch_psd(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap) {
    scan.check_grid();
    return welch_psd(scan.data, scan.header.samplerate, nperseg, noverlap);
}

spectrogram_result spectrogram_psd(const vek_scan& scan, std::size_t nperseg, std::size_t noverlap) {
    scan.check_grid();
    // Unlike in stft, the header's time origin is not passed on.
    return spectrogram_psd(scan.data, scan.header.samplerate, nperseg, noverlap);
}

}  // namespace vekbase
