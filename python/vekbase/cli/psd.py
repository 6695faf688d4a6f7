"""``vekbase psd``: the mean power spectral density (Welch) of a scan file's
signals, with the spread between their 10th and 90th percentiles."""

from __future__ import annotations

import argparse
import os

from ._common import CommandError, add_timeout, checked, isolated, nanoseconds, pyplot, require_file, save
from ._pictures import check_output

check_options = check_output

_positive = checked(int, lambda v: v >= 1, "a positive integer")


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("psd", help="draw the mean power spectral density of a .h5vek file")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True, help="picture to write (.png, .pdf, .svg ...)")
    p.add_argument("--nperseg", type=_positive, default=256, help="samples per segment (overlap: half of it)")
    p.add_argument("--window", nargs=2, type=nanoseconds, metavar=("T0", "T1"),
                   help="time window in ns, cut before the spectra are taken")
    add_timeout(p)
    return p


def run(args: argparse.Namespace) -> None:
    import numpy as np

    plt = pyplot()

    def compute():
        from ..scan import open_scan

        # Only the curves drawn come back from the child, not every signal's
        # spectrum; the file is read chunk by chunk, never held whole.
        scan = open_scan(args.path)
        if args.window:
            scan = scan.time_window(*args.window)
        freqs, psd = scan.psd(args.nperseg, args.nperseg // 2)
        if psd.shape[0] == 0:
            return 0, freqs, None, None, None
        tiny = np.finfo(np.float32).tiny  # a silent bin has no level in dB; show it at the floor
        db = 10.0 * np.log10(np.maximum(psd, tiny))
        mean_db = 10.0 * np.log10(np.maximum(psd.mean(axis=0), tiny))
        low, high = np.percentile(db, [10, 90], axis=0)
        return psd.shape[0], freqs, mean_db, low, high

    require_file(args.path)
    count, freqs, mean_db, low, high = isolated(args, args.path, compute)
    if count == 0:
        raise CommandError(args.path, "the file holds no signals")
    mhz = freqs / 1e6
    fig, ax = plt.subplots(figsize=(7.0, 4.2))
    ax.fill_between(mhz, low, high, color="tab:blue", alpha=0.25, linewidth=0, label="10th-90th percentile")
    ax.plot(mhz, mean_db, color="tab:blue", linewidth=1.5, label=f"mean of {count} signals")
    ax.set_xlabel("frequency (MHz)")
    ax.set_ylabel("power spectral density (dB, counts\u00b2/Hz)")
    ax.set_xlim(mhz[0], mhz[-1])
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right")
    window = f", {args.window[0]:g}-{args.window[1]:g} ns" if args.window else ""
    ax.set_title(f"{os.path.basename(args.path)}: Welch PSD, nperseg {args.nperseg}{window}")
    save(fig, args.output)
    plt.close(fig)

