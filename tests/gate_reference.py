"""Gate maps the NumPy way: whole-matrix magnitudes, argmax per gate over windows
gathered with fancy indexing, the peak refined with vectorised arithmetic.  The
tests compare the module with it; the benchmark times it."""

import numpy as np


def _crossing(mag, rows, k, first, level):
    """Where |x| reaches `level` on its way to sample k (the first reaching it from `first`)."""
    prev = mag[rows, np.maximum(k - 1, 0)].astype(np.float64)
    cur = mag[rows, k].astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(k == first, k.astype(np.float64), k - 1 + (level - prev) / (cur - prev))


def _peak_position(x, rows, k):
    """Parabola through a lone peak sample; the flanks of a run of equal samples."""
    n, length = x.shape
    v = x[rows, k].astype(np.int64)
    s = np.where(v < 0, -1.0, 1.0)

    def at(i):
        return s * x[rows, np.clip(i, 0, length - 1)]

    start, end = k.copy(), k.copy()
    while True:  # runs are short: one step per sample of the longest run
        grow = (end + 1 < length) & (x[rows, np.minimum(end + 1, length - 1)] == v)
        shrink = (start > 0) & (x[rows, np.maximum(start - 1, 0)] == v)
        if not (grow.any() or shrink.any()):
            break
        end += grow
        start -= shrink
    peak = s * v
    a, c = at(start - 1), at(start + 1)
    den = a - 2.0 * peak + c
    with np.errstate(invalid="ignore", divide="ignore"):
        d = np.clip(0.5 * (a - c) / den, -0.5, 0.5)
    lone = np.where((start > 0) & (start + 1 < length) & (den < 0), start + d, start.astype(np.float64))

    y1, y2 = at(start - 1), at(start - 2)
    with np.errstate(invalid="ignore", divide="ignore"):
        left = np.where((start >= 2) & (y1 > y2), start - 1 + np.clip((peak - y1) / (y1 - y2), 0.0, 1.0), start - 0.5)
    y1, y2 = at(end + 1), at(end + 2)
    with np.errstate(invalid="ignore", divide="ignore"):
        right = np.where((end + 2 < length) & (y1 > y2), end + 1 - np.clip((peak - y1) / (y1 - y2), 0.0, 1.0), end + 0.5)
    return np.where(end == start, lone, 0.5 * (left + right))


def default_nfft(samples):
    """The module's transform length for a window of `samples` samples."""
    return max(samples, 1 << int(np.ceil(np.log2(min(max(4 * samples, 256), 1 << 24)))))


def _spectra(x, k0, k1, has, nfft, samplerate, band):
    """Peak and centroid frequency (MHz) and band energy of each row's window
    x[k0:k1], zero-padded to `nfft` points, from NumPy's FFT in double precision.

    A peak frequency is +inf where the spectrum has no clear peak: where a bin
    more than one bin away from the largest comes within 1e-4 of it (a window of
    one sample is flat), rounding decides which bin is largest."""
    n, length = x.shape
    rows = np.arange(n)
    count = np.where(has, k1 - k0, 0)
    idx = k0[:, None] + np.arange(nfft)
    inside = np.arange(nfft) < count[:, None]
    windows = np.where(inside, x[rows[:, None], np.minimum(idx, length - 1)], 0).astype(np.float64)
    spectrum = np.fft.rfft(windows, axis=1)
    magnitude = np.abs(spectrum)
    freqs = np.fft.rfftfreq(nfft, 1.0 / samplerate)
    weights = np.full(freqs.size, 2.0)
    weights[0] = 1.0
    if nfft % 2 == 0:
        weights[-1] = 1.0
    energy = magnitude ** 2 * weights
    total = energy.sum(axis=1)
    k = magnitude.argmax(axis=1)
    a = magnitude[rows, np.maximum(k - 1, 0)]
    b = magnitude[rows, k]
    c = magnitude[rows, np.minimum(k + 1, freqs.size - 1)]
    den = a - 2.0 * b + c
    with np.errstate(invalid="ignore", divide="ignore"):
        d = np.where((k > 0) & (k + 1 < freqs.size) & (den < 0), np.clip(0.5 * (a - c) / den, -0.5, 0.5), 0.0)
        centroid = (energy * freqs).sum(axis=1) / total
    bin_mhz = samplerate / nfft
    silent = ~has | (total == 0)
    far = np.abs(np.arange(freqs.size) - k[:, None]) > 1
    rival = np.where(far, magnitude, 0.0).max(axis=1, initial=0.0)
    d = np.where(rival > b * (1 - 1e-4), np.inf, d)
    in_band = np.zeros(freqs.size, bool) if band is None else (freqs >= band[0]) & (freqs <= band[1])
    return dict(peak_frequency=np.where(silent, np.nan, (k + d) * bin_mhz),
                centroid_frequency=np.where(silent, np.nan, centroid),
                band_energy=np.where(has, (energy * in_band).sum(axis=1) / nfft, np.nan))


def gate_maps(x, samplerate, tzero, starts, gates, maps, follow=0.2, threshold=0.5, velocity=None, shape=None,
              band=None, spectrum_length=None):
    """The maps the module's VEKScan._gate_maps computes, as float32/int8 arrays of `shape`."""
    n, length = x.shape
    rows = np.arange(n)
    mag = np.abs(x.astype(np.int16))
    dt = 1000.0 / samplerate
    spn = samplerate * 0.001

    level = follow * 127.0
    hit = mag >= np.ceil(level)
    j = hit.argmax(axis=1)
    interface = np.where(hit[rows, j], _crossing(mag, rows, j, 0, level), np.nan)
    interface_sample = j  # where z-gating would cut
    first = np.zeros(n) if starts is None else np.maximum(np.asarray(starts, dtype=np.float64), 0.0)

    cross_level = threshold * 127.0
    results = []
    for t0, t1, ref in gates:
        if ref == "tzero":
            anchor, base, at = -first, float(tzero), -first
        elif ref == "interface":
            anchor, base, at = interface, 0.0, interface_sample
        else:
            anchor, base = results[ref]["position"], 0.0
            at = np.rint(np.nan_to_num(anchor))
        at = at.astype(np.int64)
        b, e = np.rint((t0 - base) * spn), np.rint((t1 - base) * spn)
        k0, k1 = np.clip(at + int(b), 0, length), np.clip(at + int(e), 0, length)
        has = ~np.isnan(anchor) & (k0 < k1)
        idx = k0[:, None] + np.arange(int(e - b))
        valid = idx < k1[:, None]
        window = np.where(valid, mag[rows[:, None], np.minimum(idx, length - 1)], -1)
        amp = window.max(axis=1)
        kp = k0 + window.argmax(axis=1)
        kp = np.minimum(kp, length - 1)
        peak = np.where(has, x[rows, kp], 0).astype(np.int64)
        position = np.where(has & (amp > 0), _peak_position(x, rows, kp), np.nan)
        above = valid & (window >= np.ceil(cross_level))
        kc = np.minimum(k0 + above.argmax(axis=1), length - 1)
        crossing = np.where(has & above.any(axis=1), _crossing(mag, rows, kc, k0, cross_level), np.nan)
        results.append(dict(amplitude=np.where(has, amp, np.nan), peak=np.where(has, peak, np.nan),
                            polarity=np.sign(peak).astype(np.int8), position=position, crossing=crossing,
                            anchor=anchor, base=base, window=(k0, k1, has, min(int(e - b), length))))

    out = []
    for m in maps:
        r = results[m[1]]
        name = m[0]
        if name == "polarity":
            value = r["polarity"]
        elif name in ("amplitude", "peak"):
            value = r[name].astype(np.float32)
        elif name in ("peak_frequency", "centroid_frequency", "band_energy"):
            k0, k1, has, samples = r["window"]
            nfft = spectrum_length or default_nfft(samples)
            value = _spectra(x, k0, k1, has, nfft, samplerate, band)[name]
        elif name in ("tof", "crossing"):
            pos = r["position"] if name == "tof" else r["crossing"]
            value = ((pos - r["anchor"]) * dt + r["base"]).astype(np.float32)
        else:  # thickness
            value = ((results[m[2]]["position"] - r["position"]) * dt * (velocity * 1e-3 / 2.0)).astype(np.float32)
        out.append(value.reshape(shape) if shape is not None else value)
    return out
