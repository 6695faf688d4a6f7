#!/usr/bin/env python3
"""The example pipeline: synthetic acquisitions taken through every stage the
library offers so far.

Each acquisition is a part as an acoustic microscope sees it through water
(vekbase.synthetic): a front surface that is tilted and slightly bowed, a top
layer 400 µm thick over most of the part and 480 µm beyond 60% of its width
(the thickness step), a bonded interface under it with a delaminated patch
(the air gap reflects more and inverts the echo) and a weak back-wall echo
that vanishes behind the delamination.  The surface echo clips at full scale,
as a real digitiser's does.  Everything comes from fixed seeds, so the output
is the same on every run.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

from vekbase import (Dataset, FileChangedError, Gate, Header, Labels, PoolingError, PoolingWarning, Scan, io,
                     open_scan, preprocessing, synthetic, utils)

SEED = 20261215
TZERO = 1500  # ns: the time of each record's first sample
SCANLEN = 300  # samples at 250 MHz: 1.2 us, the surface, interface and back-wall echoes of every grid point
#: The classes an annotator marks; scans spell them in their own ways.
DELAMINATION, THICK = "delamination", "thick layer"


def make_part(seed: int = SEED, nlines: int = 48, cols: int = 64, scanlen: int = SCANLEN) -> synthetic.Acquisition:
    return synthetic.acquisition(nlines, cols, scanlen, tzero=TZERO, seed=seed)


def header_of(acq: synthetic.Acquisition, **fields: object) -> Header:
    h = acq.header
    return Header(nlines=h["nlines"], cols=h["scanspline"], scanlen=h["scanlen"], samplerate=h["samplerate"],
                  tzero=h["tzero"], resolution=h["resolution"], **fields)


def grown(mask: np.ndarray) -> np.ndarray:
    """`mask` and its four neighbours of every point."""
    g = mask.copy()
    g[1:] |= mask[:-1]
    g[:-1] |= mask[1:]
    g[:, 1:] |= mask[:, :-1]
    g[:, :-1] |= mask[:, 1:]
    return g


def labels_for(acq: synthetic.Acquisition, names: list[str]) -> Labels:
    """Class values from the part's truth, for class names spelled as `names`
    (names[0] is healthy); one grid step along each region's edge stays
    unlabeled, as an annotator leaves it."""
    delaminated = acq.truth.delaminated
    thick = acq.truth.thickness_um > acq.truth.thickness_um.min()
    values = np.zeros(delaminated.shape, dtype=np.int8)
    for k, name in enumerate(names[1:], start=1):
        if name.lower() == THICK:
            values[thick] = k
        elif name.lower() == DELAMINATION:
            values[delaminated] = k
    margin = (grown(delaminated) & ~delaminated) | (grown(thick) & ~thick)
    values[margin] = -1
    return Labels(values.ravel(), names)


def section(title: str) -> None:
    print(f"\n== {title} ==")


ROOT = Path(__file__).resolve().parent.parent
#: Where the pictures go (--out); `make pictures` points it at docs/.
OUT = ROOT / "build" / "demo"


def main() -> None:
    global OUT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=OUT, help="folder for the pictures (default: build/demo)")
    OUT = parser.parse_args().out.resolve()
    OUT.mkdir(parents=True, exist_ok=True)
    acq = make_part()
    n_signals, scanlen = acq.data.shape
    truth = acq.truth

    section("acquisition")
    print(f"{acq.header['nlines']} x {acq.header['scanspline']} grid, {n_signals} A-scans of {scanlen} int8 "
          f"samples ({acq.data.nbytes / 1024:.0f} KiB): a synthetic part, its front surface tilted by "
          f"{np.ptp(truth.surface_ns):.0f} ns across the grid, a {truth.thickness_um.min():.0f} -> "
          f"{truth.thickness_um.max():.0f} um top layer, {int(truth.delaminated.sum())} A-scans over a delamination")

    section("header")
    header = header_of(acq, mode="echo", transducer_in=f"{truth.frequency:g} MHz focused", cellid="demo-cell-01",
                       extra={"operator": "demo", "gain_db": 12.5, "defects": [DELAMINATION]})
    print(header)
    t = header.time()
    print(f"time axis: {t.size} points from {t[0]:.1f} ns to {t[-1]:.1f} ns; "
          f"samples 100..110 start at {header.time(100, 110)[0]:.1f} ns")
    print(f"stable hash: {header.stable_hash():#018x}; equal to its copy: {header == header.copy()}")
    try:
        header.extra = {"mode": "through"}  # a name the header's own fields use
    except ValueError as e:
        print(f"refused: {e}")

    section("labels")
    labels_a = labels_for(acq, ["healthy", DELAMINATION, THICK])
    labels_a.verify()
    print(labels_a)
    print(f"scan A: classes {labels_a.classes}, '{DELAMINATION}' signals {int(labels_a.mask(DELAMINATION).sum())}")

    # A second part annotated by someone who spells the classes differently.
    labels_b = labels_for(make_part(SEED + 1), ["healthy", "Thick Layer", "Delamination"])
    print(f"scan B: names {labels_b.names}, counts {labels_b.counts()}")

    merged = Labels.merged([labels_a, labels_b])
    print(f"merged by name: {len(merged)} labels, names {merged.names}")
    print(f"merged counts: {merged.counts()}")
    one_hot = merged.to_one_hot()
    print(f"one-hot matrix {one_hot.shape} {one_hot.dtype}; "
          f"binary '{DELAMINATION}' positives: {int((merged.to_binary(DELAMINATION) == 1).sum())}")

    with tempfile.TemporaryDirectory(prefix="vekbase-demo-") as tmp:
        workdir = Path(tmp)
        path = scan_stage(acq, header, labels_a, workdir)
        gate_stage(acq, open_scan(path))
        interop_stage(acq, path, workdir)
        signal_stage(acq, open_scan(path))
        dataset_stage(workdir)
        workers_stage(workdir)
        training_stage(workdir)
        model_stage(acq, header, workdir)
        centre = np.argwhere(acq.truth.delaminated).mean(axis=0).round().astype(int)
        command_line_stage(path, workdir, (int(centre[0]), int(centre[1])))
        inspection_stage(acq, path, workdir)
        viewer_stage(acq, path, workdir)
    section("pictures")
    shown = OUT.relative_to(ROOT) if OUT.is_relative_to(ROOT) else OUT
    print(f"in {shown}: {', '.join(sorted(p.name for p in OUT.glob('demo-*.png')))}")


def scan_stage(acq: synthetic.Acquisition, header: Header, labels: Labels, workdir: Path) -> Path:
    section("scan file")
    path = workdir / "acquisition.h5vek"
    Scan.from_array(acq.data, header, labels).save(path)
    print(f"wrote {path.name}: {path.stat().st_size / 1024:.0f} KiB for {acq.data.nbytes / 1024:.0f} KiB of samples "
          "(deflate-compressed chunks of whole signals)")

    # Lazy opening: header, labels and grid are read, the samples stay on disk.
    # (In a notebook a lazy scan shows its header; once loaded, a C-scan picture too.)
    scan = open_scan(path)
    print(repr(scan).replace(str(workdir) + "/", ""))
    parts_stage(acq, scan, path)

    section("C-scan and grid")
    # The C-scan of whole A-scans: the clipped surface echo dominates every one.
    # A lazy scan computes it from its file chunk by chunk, without loading it.
    peak = scan.image("absmax")
    delaminated = acq.truth.delaminated
    power = scan.image("power")
    print(f"image('absmax') from the file (loaded: {scan.loaded}): {(peak == 127).mean():.0%} of the A-scans "
          f"reach full scale (the surface echo); image('power') is {power[delaminated].mean() / power[~delaminated].mean():.2f} "
          "times higher over the delamination, whose echo is stronger")

    turned = scan.rotate(90)  # every signal moves: this loads the scan
    print(f"rotated 90 degrees clockwise: grid {scan.shape} -> {turned.shape}; "
          f"signal at (0, 0) moved to (0, {turned.cols - 1}): "
          f"{bool((turned[(0, turned.cols - 1)] == scan[(0, 0)]).all())}")

    line, col = np.argwhere(delaminated).mean(axis=0).round().astype(int)
    crop = scan.crop(lines=(line - 8, line + 9), cols=(col - 8, col + 9))
    print(f"crop around the delamination at ({line}, {col}): grid {crop.shape}, labels {crop.labels.counts()}")

    section("time axis")
    # Align every signal on its front-surface echo: the window starts where the
    # signal first reaches half of full scale.  On a lazy scan the file streams
    # through the operation chunk by chunk: memory is the result plus a few chunks.
    scan = open_scan(path)
    gated = scan.zgate(0.5, 140)
    starts = gated.starts
    assert starts is not None
    print(f"z-gated at 50% of full scale, 140 samples kept: window starts {starts.min()}..{starts.max()} "
          f"(mean {starts.mean():.1f}) follow the tilted surface; scanlen {scan.scanlen} -> {gated.scanlen}; "
          f"the source scan is still lazy: {not scan.loaded}")

    # The interface echoes lie 270-340 ns (about 70-85 samples) below the surface.
    t0 = gated.tzero + 40 * gated.samplespacing
    t1 = gated.tzero + 120 * gated.samplespacing
    window = gated.time_window(t0, t1)
    below = window.image("absmax")
    print(f"time window {t0:.0f}..{t1:.0f} ns ({window.scanlen} samples, tzero {window.tzero} ns): "
          f"peak amplitude {below[delaminated].mean():.0f} over the delamination, {below[~delaminated].mean():.0f} "
          "elsewhere")
    print("C-scan 'absmax' of that window, every 3rd line and 2nd column (0-9 from lowest to highest):")
    print_levels(below[::3, ::2].astype(np.float32))
    try:
        gated.time_window(5000.0, 6000.0)
    except ValueError as e:
        print(f"a window outside the signals: {e}")

    small = scan.downsample(4, "decimate")
    print(f"downsampled by 4 (anti-aliased): {small.scanlen} samples at {small.samplerate:g} MHz, "
          f"downsample_factor {small.header.downsample_factor}; 'mean' and 'median' modes "
          f"give {scan.downsample(4, 'mean').scanlen} samples too (the source still lazy: {not scan.loaded})")
    return path


def gate_stage(acq: synthetic.Acquisition, scan: Scan) -> None:
    section("gates")
    truth = acq.truth
    # A gate that follows each A-scan's front surface (the interface crossing at
    # the default level, 0.2 of full scale), one placed on its echo's peak for
    # the bonded interface, and one on the interface echo for the die's back wall.
    gates = [Gate(-20, 80, "interface", name="surface"), Gate(150, 400, "surface", name="bond"),
             Gate(30, 150, "bond", name="die")]
    maps = scan.gate_maps(gates, [("polarity", "bond"), ("tof", "bond"), ("amplitude", "die"),
                                  ("thickness", "surface", "bond")], velocity=truth.velocity)
    print(maps)
    crossing = scan.interface_times()
    print(f"interface crossings from {np.nanmin(crossing):.0f} to {np.nanmax(crossing):.0f} ns: the tilted surface; "
          "the gates follow it")
    inverted = maps["polarity", "bond"] == -1
    print(f"'bond' echoes inverted in {int(inverted.sum())} A-scans, exactly the delaminated ones: "
          f"{bool((inverted == truth.delaminated).all())}")
    thin = truth.thickness_um == truth.thickness_um.min()
    tof, thickness = maps["tof", "bond"], maps["thickness", "surface", "bond"]
    error = np.abs(thickness / truth.thickness_um - 1).max()
    print(f"time of flight surface -> bond: {np.median(tof[thin]):.1f} ns, then {np.median(tof[~thin]):.1f} ns past "
          f"the step; thickness at {truth.velocity:g} m/s: {np.median(thickness[thin]):.1f} and "
          f"{np.median(thickness[~thin]):.1f} um (truth {truth.thickness_um.min():g} and "
          f"{truth.thickness_um.max():g}, largest error {error:.2%})")
    die = maps["amplitude", "die"]
    print(f"back-wall amplitude {np.median(die[~truth.delaminated]):.0f}, behind the delamination "
          f"{np.median(die[truth.delaminated]):.0f} (noise): the air gap lets no sound through")
    print("polarity of the 'bond' echo, every 3rd line and 2nd column (- inverted, + normal):")
    for row in maps["polarity", "bond"][::3, ::2]:
        print("   " + "".join("-" if v < 0 else "+" if v > 0 else "." for v in row))




def interop_stage(acq: synthetic.Acquisition, path: Path, workdir: Path) -> None:
    section("xarray, Dask, Zarr, maps and labels as data")
    import xarray as xr

    from vekbase import exports
    from vekbase.zarr_store import export_zarr, read_zarr

    line, col = (int(v) for v in np.argwhere(acq.truth.delaminated)[0])
    with xr.open_dataset(path, engine="vekbase") as ds:
        a_scan = ds.signals.isel(y=line, x=col)
        print(f"xarray: signals {dict(ds.signals.sizes)} in mm and ns, classes {ds.labels.attrs['class_names']}; "
              f"the A-scan at y={float(a_scan.y):.3f} mm, x={float(a_scan.x):.3f} mm peaks at "
              f"{float(a_scan.t[int(np.argmax(abs(a_scan.values.astype(int))))]):.0f} ns")
        peak = abs(ds.signals.astype("int16")).chunk().max("t").compute()
        print(f"Dask through xarray: peak map {peak.shape}, {int((peak == 127).sum())} A-scans at full scale")
    scan = open_scan(path)
    signals = scan.to_dask()
    print(f"Scan.to_dask(): {signals.shape} int8 in {signals.numblocks[0]} chunk(s) of the file; "
          f"mean |sample| {float(abs(signals.astype('int16')).mean().compute()):.2f}")
    store = workdir / "part.zarr"
    export_zarr(path, store)
    back = read_zarr(store)
    print(f"Zarr v3 store: {sum(1 for _ in store.rglob('*') if _.is_file())} objects, read back equal: "
          f"{bool((back.data == scan.data).all() and back.header == scan.header)}")
    maps = scan.gate_maps([Gate(-20, 80, "interface", name="surface")], ["tof", "amplitude"], follow=0.5)
    exports.save_maps(workdir / "maps.tiff", maps)
    exports.save_maps(workdir / "maps.nc", maps)
    table = exports.save_label_image(workdir / "labels.png", scan)
    painted = exports.read_label_image(workdir / "labels.png", scan.shape)
    print(f"maps as data: maps.tiff ({len(maps)} pages with the pixel size), maps.nc; labels as labels.png + "
          f"{Path(table).name}, read back equal: {bool((painted.values == scan.labels.values).all())}")


def parts_stage(acq: synthetic.Acquisition, scan: Scan, path: Path) -> None:
    section("parts of the file")
    # A lazy scan reads only the chunks of its file that hold what is asked for
    # (inflated in parallel), and stays lazy: a gigabyte file costs what is read.
    nlines, cols = acq.truth.delaminated.shape
    line, col = (int(v[0]) for v in np.nonzero(acq.truth.delaminated))  # the delamination's first A-scan
    one = scan.signal(line, col)
    l0, c0 = max(line - 2, 0), max(col - 2, 0)
    around = scan.region(lines=(l0, l0 + 5), cols=(c0, c0 + 5))
    first, count = 100, 150  # samples: the interface and back-wall echoes, past the surface's
    t0, t1 = scan.tzero + first * scan.samplespacing, scan.tzero + (first + count) * scan.samplespacing
    band = scan.window(t0, t1)
    grid = acq.data.reshape(nlines, cols, -1)
    same = (np.array_equal(one, grid[line, col]) and np.array_equal(around, grid[l0:l0 + 5, c0:c0 + 5])
            and np.array_equal(band, acq.data[:, first:first + count]))
    print(f"A-scan at the delamination ({line}, {col}): {one.shape}; the 5 x 5 around it: {around.shape}; "
          f"{t0:.0f}..{t1:.0f} ns of every signal: {band.shape}; equal to slicing the matrix: {same}; "
          f"loaded: {scan.loaded}")
    # A cut of the grid is a new scan of those rows only, labels and start
    # indices with them (a B-scan of one line of a large file needs that line).
    cut = scan.crop(lines=(l0, l0 + 5), cols=(c0, c0 + 5))
    print(f"crop of the same 5 x 5 from the file: grid {cut.shape}, labels {cut.labels.counts()}, "
          f"signals equal to the region: {np.array_equal(cut.data, around.reshape(25, -1))}; "
          f"loaded: {scan.loaded}")
    peak = scan.image("absmax", window=(t0, t1))
    inside = acq.truth.delaminated
    print(f"C-scan 'absmax' of that window from the file: peak {peak[inside].mean():.0f} over the delamination, "
          f"{peak[~inside].mean():.0f} elsewhere (loaded: {scan.loaded})")
    try:
        scan.signal(nlines, 0)
    except IndexError as e:
        print(f"refused: {e}")

    # A file's matrix kept open for drawing rows, as a training loop does: each
    # chunk holding any of the rows is inflated once, the rows come in the order asked.
    with io.RowReader(path) as reader:
        rows = np.random.default_rng(SEED).choice(len(reader), 1000, replace=False)
        batch = reader.take(rows)
        print(f"RowReader {reader.shape} {reader.dtype}, {reader.chunks} chunk(s) of {reader.chunk_rows} rows: "
              f"1000 random rows {batch.shape}, equal: {np.array_equal(batch, acq.data[rows])}; "
              f"the last chunk holds rows {reader.chunk_range(-1)}")


def signal_stage(acq: synthetic.Acquisition, scan: Scan) -> None:
    section("signal processing")
    x = acq.data.astype(np.float32)
    fs = acq.header["samplerate"] * 1e6
    defect = acq.truth.delaminated.ravel()

    # Band-pass around the transducer's 25 MHz, forward and backward (zero
    # phase: the echoes keep their times; the sampling rate comes from the
    # header), then the Hilbert envelope: one smooth hump per echo.  The
    # strongest echo is the surface's; the strongest well below it is the
    # interface's, stronger over the delamination.
    shaped = preprocessing.envelope(scan.preprocessed("bp_filtfilt", cutoff_low=15e6, cutoff_high=45e6))
    surface = np.argmax(shaped, axis=1)
    below = np.arange(acq.data.shape[1]) > surface[:, None] + 30
    depth = np.argmax(np.where(below, shaped, 0.0), axis=1)
    height = shaped[np.arange(len(x)), depth]
    print(f"band-pass 15-45 MHz + envelope: the strongest echo at least 30 samples below the surface (the "
          f"interface, a median {np.median(depth - surface):.0f} samples below it) peaks at "
          f"{np.median(height[defect]):.0f} over the delamination, {np.median(height[~defect]):.0f} elsewhere")
    # Where the interface echo's envelope peaks, against the unfiltered signal's:
    # the causal band-pass delays it, the zero-phase one leaves it in place.
    near = acq.truth.interface_ns.ravel()
    unfiltered = envelope_peaks(preprocessing.envelope(x), scan, near)
    for name, filtered in (("causal bp", preprocessing.bp(x, 15e6, 45e6, fs)),
                           ("bp_filtfilt", preprocessing.bp_filtfilt(x, 15e6, 45e6, fs))):
        shift = envelope_peaks(preprocessing.envelope(filtered), scan, near) - unfiltered
        low, high = np.percentile(shift, [1, 99])
        print(f"interface echo's envelope after the {name}: moved {low:+.1f} to {high:+.1f} ns (1st-99th "
              f"percentile, median {np.median(shift):+.1f} ns)")

    freqs, psd = scan.psd(64, 32)
    _, frames, sxx = scan.power_spectrogram(64, 32)
    peak = freqs[np.argmax(psd.mean(axis=0))]
    print(f"Welch PSD {psd.shape} (nperseg 64): mean spectrum peaks at {peak / 1e6:.1f} MHz; "
          f"spectrogram {sxx.shape}, {frames.size} frames from {frames[0] * 1e9:.0f} to {frames[-1] * 1e9:.0f} ns")

    features = {
        "kurtosis": utils.kurt(x),
        "centroid MHz": utils.spectral_centroid(freqs, psd) / 1e6,
        "entropy bits": utils.spectral_entropy(psd),
        "flatness": utils.spectral_flatness(psd),
        "high/low at 25 MHz": utils.spectral_energy_ratio(freqs, psd, 25e6),
    }
    print("per-signal features, mean over the delamination / elsewhere:")
    for name, values in features.items():
        print(f"   {name:<20} {values[defect].mean():9.4g} / {values[~defect].mean():9.4g}")


def envelope_peaks(envelope: np.ndarray, scan: Scan, near: np.ndarray) -> np.ndarray:
    """Per A-scan, the time in ns of the envelope's peak within 60 ns of the
    time `near`, refined by a parabola through the peak and its neighbours."""
    times = scan.timescale
    spacing = scan.samplespacing
    k = np.rint((near - times[0]) / spacing).astype(np.int64)
    reach = int(60 / spacing)
    offsets = np.arange(-reach, reach + 1)
    at = np.clip(k[:, None] + offsets, 1, envelope.shape[1] - 2)
    rows = np.arange(len(envelope))[:, None]
    peak = at[np.arange(len(envelope)), np.argmax(envelope[rows, at], axis=1)]
    a, b, c = (envelope[np.arange(len(envelope)), peak + d] for d in (-1, 0, 1))
    bend = a - 2 * b + c
    fraction = np.where(bend != 0, 0.5 * (a - c) / np.where(bend != 0, bend, 1), 0.0)
    return times[0] + (peak + fraction) * spacing


def dataset_stage(workdir: Path) -> None:
    section("dataset")
    # Three parts recorded to different depths (scan lengths), each annotated by
    # someone with their own spelling of the class names.
    cubes = [
        (SEED + 10, 300, ["healthy", DELAMINATION, THICK]),
        (SEED + 11, 384, ["Healthy", "Delamination"]),
        (SEED + 12, 512, ["healthy", "THICK LAYER", "DELAMINATION"]),
    ]
    paths = []
    for i, (seed, scanlen, names) in enumerate(cubes):
        acq = make_part(seed, nlines=24, cols=32, scanlen=scanlen)
        path = workdir / f"cube{i}.h5vek"
        Scan.from_array(acq.data, header_of(acq, cellid=f"demo-cell-{i + 2:02d}"), labels_for(acq, names)).save(path)
        paths.append(path)
    print(f"wrote {len(paths)} scan files: grids 24 x 32, scan lengths {[c[1] for c in cubes]}, "
          f"class names {[c[2][1:] for c in cubes]}")

    ds = Dataset.from_scans(paths)
    print(ds)
    print(f"pooled: X {ds.X.shape} {ds.X.dtype}, scan lengths {ds.scanlens} zero-padded to {ds.maxlen}, "
          f"cube shapes {ds.cube_shapes}; classes merged by name: {ds.label_names}")

    # Pooling that never goes silently wrong: the checks run before anything is pooled.
    unlabeled = workdir / "unlabeled.h5vek"
    first = open_scan(paths[0], lazy=False)
    Scan.from_array(first.data, first.header).save(unlabeled)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", PoolingWarning)
        mixed = Dataset.from_scans([paths[1], unlabeled])
    folder = str(workdir) + "/"
    print(f"a labelled and an unlabeled file: unsupervised {mixed.unsupervised}, warned: "
          f"{str(caught[0].message).replace(folder, '')}")
    for attempt in ([paths[0], paths[1], paths[0]], [paths[0], unlabeled]):
        try:
            Dataset.from_scans(attempt, strict=True)
        except PoolingError as e:
            print(f"refused: {str(e).replace(folder, '')}")

    # Splits that keep neighbouring signals apart from the other side, and the leakage check.
    train, test = ds.split(0.3, by="scan", seed=7)
    print(f"split by scan: {train.size} training, {test.size} test signals; test scans "
          f"{sorted(set(ds.cube_ids[test].tolist()))}; {ds.check_leakage()}")
    train, test = ds.split(0.25, by="block", block_size=6, seed=7)
    assert ds.labels is not None
    print(f"split by 6 x 6 blocks: {train.size} training, {test.size} test signals; classes on the test side "
          f"{ds.labels.take(test).counts()}, of all {ds.labels.counts()}")

    saved = workdir / "pooled.h5vekd"
    ds.save(saved)
    loaded = Dataset.load(saved)
    same = np.array_equal(loaded.X, ds.X) and np.array_equal(loaded.test_indices, test)
    print(f"saved {saved.name} ({saved.stat().st_size / 1024:.0f} KiB for {ds.X.nbytes / 1024:.0f} KiB of X) "
          f"and loaded it back with its split: equal {same}; split {loaded.split_settings}")

    # The same files without ever holding all signals: checked and sized file by
    # file (stages 0 and 1), then streamed in blocks of signals (stage 2).
    steps: list[str] = []
    streamed = Dataset.from_files(paths, workdir / "streamed.h5vekd",
                                  progress=lambda stage, done, total: steps.append(f"{stage}:{done}/{total}"))
    same = np.array_equal(streamed.X, ds.X) and streamed.label_names == ds.label_names
    print(f"streamed conversion (stage:done/total {' '.join(steps)}): X {streamed.X.shape}, equal to the pooled "
          f"dataset: {same}")
    print(f"each cube's provenance, kept in the file: {streamed.cube_samplerates} MHz, tzero {streamed.cube_tzeros} "
          f"ns, from {[Path(p).name for p in streamed.cube_sources or []]}; X's columns from "
          f"{streamed.time()[0]:g} ns, one every {streamed.time()[1] - streamed.time()[0]:g} ns")

    # Preprocessing in place: the band around the transducer's centre frequency
    # (zero phase; the sampling rate from the pooled scans), then the mean
    # energy of the filtered signals per class.
    loaded.preprocess("bp_filtfilt", cutoff_low=15e6, cutoff_high=45e6)
    energy = (loaded.X.astype(np.float64) ** 2).sum(axis=1)
    assert loaded.labels is not None
    values = loaded.labels.values
    per_class = {loaded.labels.name_of(int(v)): f"{energy[values == v].mean():.3g}" for v in np.unique(values)}
    print(f"band-passed 15-45 MHz in place (X {loaded.X.shape}); mean signal energy by class: {per_class}")


def image_in_worker(path: str) -> tuple[str, float, int]:
    import vekbase.threads

    return Path(path).name, float(open_scan(path).image("power").mean()), vekbase.threads.threads()


def workers_stage(workdir: Path) -> None:
    section("worker processes")
    import multiprocessing

    import vekbase.threads

    # This process has run parallel loops; children forked now run theirs on one
    # thread each (OpenMP's threads do not survive fork), so the pool's workers
    # share the cores without oversubscribing them.
    paths = sorted(str(p) for p in workdir.glob("cube*.h5vek"))
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.map(image_in_worker, paths)
    for name, mean, threads in results:
        print(f"{name}: mean 'power' {mean:.4g} in a forked worker running {threads} thread")
    print(f"this process: {vekbase.threads()} threads per loop (it may use {vekbase.threads.usable_cpus()} CPUs); "
          f"with vekbase.threads.limited(1): ", end="")
    with vekbase.threads.limited(1):
        print(f"{vekbase.threads()}; a worker of a pool of 2 started by spawn takes its share, "
              f"{vekbase.threads.share(2)}")


def training_stage(workdir: Path) -> None:
    section("training")
    import importlib.util

    from vekbase.training import TrainingSet

    # The saved dataset read a batch at a time: chunks in a random order, a few
    # at a time, their rows shuffled among themselves; every row once per epoch.
    rows = TrainingSet(workdir / "pooled.h5vekd", buffer_chunks=2)
    train, test = rows.split or (np.arange(len(rows)), np.empty(0, np.int64))
    batches = list(rows.batches(128, shuffle=True, seed=1, rows=train))
    seen = np.concatenate([b.rows for b in batches])
    print(f"{rows}: {len(batches)} shuffled batches of the {train.size} training rows, each once: "
          f"{np.array_equal(np.sort(seen), train)}; same seed, same first batch: "
          f"{np.array_equal(next(rows.batches(128, True, 1, rows=train)).rows, batches[0].rows)}")
    # The scan files read directly: padded and labelled as the conversion does, no float32 copy written.
    cubes = sorted(workdir.glob("cube*.h5vek"))
    direct = TrainingSet(cubes)
    same = np.array_equal(direct.rows(np.arange(len(direct))).X, Dataset.load(workdir / "streamed.h5vekd").X)
    print(f"{len(cubes)} scan files read directly: {direct.shape[0]} rows of {direct.shape[1]}, equal to their "
          f"conversion: {same}; classes {direct.label_names}")
    # Every file read as one version, with few files open: here one at a time
    # (check=True reads each in a child process first, as `vekbase check` does).
    # A file re-exported while it was closed is refused rather than mixed.
    (workdir / "versions").mkdir()
    copies = [workdir / "versions" / p.name for p in cubes]
    for p, copy in zip(cubes, copies):
        copy.write_bytes(p.read_bytes())
    one_open = TrainingSet(copies, open_files=1, check=True)
    one_open.rows([0, len(one_open) - 1])  # the first file read, then closed for the last
    Scan.open(copies[0], lazy=False).save(copies[0])  # re-exported meanwhile
    try:
        one_open.rows([0])
    except FileChangedError as e:
        print(f"open_files=1: {str(e).replace(str(workdir) + '/', '')[:90]}...")

    if importlib.util.find_spec("torch") is None:
        print("PyTorch is not installed (extra 'torch'): the DataLoader example is skipped")
    else:
        from torch.utils.data import DataLoader

        from vekbase.torch import ChunkedBatches

        loader = DataLoader(ChunkedBatches(direct, 100, shuffle=True, seed=2), batch_size=None, num_workers=2)
        sizes = [len(y) for _, y in loader]
        print(f"DataLoader with 2 workers over the scan files: {len(sizes)} batches, {sum(sizes)} rows")

    if importlib.util.find_spec("distributed") is None:
        print("Dask is not installed (extra 'distributed'): the sharded conversion is skipped")
        return
    from vekbase.distributed import convert_shards, local_client

    with local_client(n_workers=2) as client:
        manifest = convert_shards([str(p) for p in cubes], str(workdir / "shards"), 2, client=client)
    sharded = TrainingSet(manifest)
    same = np.array_equal(sharded.rows(np.arange(len(sharded))).X, direct.rows(np.arange(len(direct))).X)
    print(f"sharded on a two-worker Dask cluster: {len(sharded.paths)} shards and {Path(manifest).name}, "
          f"{len(sharded)} rows equal to the scan files': {same}")


def model_stage(acq: synthetic.Acquisition, header: Header, workdir: Path) -> None:
    section("a model in the loop")
    import importlib.util
    import time

    if importlib.util.find_spec("torch") is None or importlib.util.find_spec("safetensors") is None:
        print("PyTorch or safetensors is not installed (extra 'torch'): the models are skipped")
        return
    from vekbase.models import FeatureSpec, load_model, train
    from vekbase.predictions import load_prediction

    names = ["healthy", DELAMINATION, THICK]
    nlines = acq.truth.delaminated.shape[0]
    lower = nlines // 2

    def half_labelled(part: synthetic.Acquisition, path: Path) -> Path:
        # Labelled on its upper half only, as an annotator who has done half a part leaves it.
        values = labels_for(part, names).values.reshape(part.truth.delaminated.shape).copy()
        values[lower:] = -1
        Scan.from_array(part.data, header_of(part), Labels(values.ravel(), names)).save(path)
        return path

    def iou(predicted: np.ndarray, part: synthetic.Acquisition) -> float:
        found, truth = predicted[lower:] == names.index(DELAMINATION), part.truth.delaminated[lower:]
        return float((found & truth).sum() / (found | truth).sum())

    def command(*args: str) -> str:
        done = subprocess.run([sys.executable, "-m", "vekbase", *args], capture_output=True, text=True, check=True)
        return done.stdout.replace(str(workdir) + "/", "").replace(str(OUT) + "/", f"{OUT.name}/")

    half = half_labelled(acq, workdir / "half-labelled.h5vek")
    model = workdir / "delamination.safetensors"
    print(f"$ vekbase train half-labelled.h5vek -o delamination.safetensors --seed 1 -q   "
          f"(labelled lines 0-{lower - 1}; split by 8 x 8 blocks, leakage checked, early stopping)")
    print(command("train", str(half), "-o", str(model), "--seed", "1", "-q"), end="")
    picture = OUT / "demo-predictions.png"
    print(f"$ vekbase predict half-labelled.h5vek --model delamination.safetensors --png {OUT.name}/{picture.name} "
          "--labels -q")
    print(command("predict", str(half), "--model", str(model), "--png", str(picture), "--labels", "-q"), end="")
    stored = load_prediction(half)
    print(f"the prediction layer beside the scan: {stored}; delamination on the unlabeled lower half: "
          f"intersection over union with the truth {iou(stored.predicted, acq):.3f}")

    # The same from Python, on a second part of another seed, with both baselines.
    other = make_part(SEED + 7)
    second = half_labelled(other, workdir / "second-part.h5vek")
    features = FeatureSpec(gates=((-20, 80, "interface"), (150, 400, 0), (30, 150, 1)), follow=0.5)
    for kind in ("cnn", "features"):
        for part, path in ((acq, half), (other, second)):
            start = time.perf_counter()
            trained, report = train(path, kind=kind, features=features if kind == "features" else None, seed=1)
            seconds = time.perf_counter() - start
            prediction = open_scan(path).predict(trained)
            print(f"{kind:<8} on {path.name:<19}: IoU {iou(prediction.predicted, part):.3f} on the lower half, "
                  f"held-out accuracy {report.accuracy:.3f}, trained in {seconds:.1f} s ({len(report.history)} "
                  f"epochs on {report.train_rows} signals)")
    try:
        open_scan(path).crop(cols=(0, 10)).time_window(1700, 2400).predict(load_model(model))
    except ValueError as e:
        print(f"refused: {e}")


def command_line_stage(path: Path, workdir: Path, at: tuple[int, int]) -> None:
    section("command line")

    def command(*args: str) -> str:
        done = subprocess.run([sys.executable, "-m", "vekbase", *args], capture_output=True, text=True, check=True)
        return done.stdout

    def picture(output: Path, *args: str) -> None:
        done = subprocess.run([sys.executable, "-m", "vekbase", args[0], str(path), "-o", str(output), *args[1:]],
                              capture_output=True, text=True, check=True)
        shown = f"{OUT.name}/{output.name}" if output.parent == OUT else output.name
        print(f"$ vekbase {args[0]} acquisition.h5vek -o {shown} {' '.join(args[1:])}   "
              f"({output.stat().st_size / 1024:.0f} KiB)")
        print(done.stderr.replace(str(path), path.name), end="")

    print("$ vekbase info acquisition.h5vek")
    print(command("info", str(path)).replace(str(path), path.name), end="")
    # A C-scan of whole A-scans shows the clipped surface echo, and says so.
    picture(workdir / "plain.png", "cscan")
    # Gates that follow the surface: the first on each A-scan's interface
    # crossing at the default level, the second on the first one's peak, where
    # the bonded interface echoes 270-320 ns later.
    gates = ["--follow", "--gate", "-20", "80", "--gate", "150", "400"]
    picture(OUT / "demo-cscan.png", "cscan", "--map", "amplitude", *gates, "--labels")
    picture(OUT / "demo-tof.png", "cscan", "--map", "tof", *gates)
    picture(OUT / "demo-polarity.png", "cscan", "--map", "polarity", *gates, "--labels")
    picture(workdir / "thickness.png", "cscan", "--map", "thickness", *gates, "--velocity", "3000")
    line, col = at
    # A colour scale narrower than full scale shows the weaker echoes below the surface.
    picture(OUT / "demo-bscan.png", "bscan", "--line", str(line), *gates, "--vmin", "-70", "--vmax", "70")
    picture(workdir / "ascan.png", "ascan", "--at", str(line), str(col), *gates)
    picture(OUT / "demo-psd.png", "psd", "--nperseg", "128", "--window", "1600", "2700")
    out = workdir / "cli.h5vekd"
    command("convert", str(path), str(workdir / "cube0.h5vek"), "-o", str(out), "-q")
    print(f"$ vekbase convert acquisition.h5vek cube0.h5vek -o cli.h5vekd   "
          f"(X {command('info', str(out)).splitlines()[1].split(': ')[1]})")
    warned = subprocess.run([sys.executable, "-m", "vekbase", "convert", str(workdir / "cube1.h5vek"),
                             str(workdir / "unlabeled.h5vek"), "-o", str(out), "-q"], capture_output=True, text=True)
    print("$ vekbase convert cube1.h5vek unlabeled.h5vek -o cli.h5vekd")
    print(warned.stderr.replace(str(workdir) + "/", ""), end="")
    print(f"$ vekbase --version\n{command('--version')}", end="")
    # Each file is read whole in a child process with a time limit: a file that
    # crashed or hung the HDF5 library would be reported as damaged.
    cut = workdir / "cut-short.h5vek"
    cut.write_bytes(path.read_bytes()[:20000])
    checked = subprocess.run([sys.executable, "-m", "vekbase", "check", str(path), str(out), str(cut)],
                             capture_output=True, text=True)
    print("$ vekbase check acquisition.h5vek cli.h5vekd cut-short.h5vek")
    print(checked.stdout.replace(str(workdir) + "/", "").replace(str(path), path.name), end="")
    print(f"(exit status {checked.returncode}: not every file is readable)")


RULES_TOML = """\
# What counts as a defect: the bond's echo inverted (an air gap).
[defects]
where = "polarity < 0"
min_area_mm2 = 0.005

[rules."die attach"]
max_defect_percent = 10       # no delamination over 10% of the die-attach area
max_defect_area_mm2 = 0.5     # no single defect larger than 0.5 mm2

[rules.lead]
no_edge_defects = true        # no delamination crossing into the lead frame

[rules."*"]
max_defect_count = 3
"""


def inspection_stage(acq: synthetic.Acquisition, path: Path, workdir: Path) -> None:
    section("inspection")
    from vekbase.inspection import Region, inspect, load_regions, load_rules, save_regions

    truth = acq.truth
    step = acq.header["resolution"] / 1000.0  # mm per grid step
    nlines, cols = truth.delaminated.shape
    # Regions in mm on the grid: the die-attach area, the lead frame beside it
    # and a via through the die.
    regions = [Region.rectangle("die attach", 0.3, 0.3, 1.4, 1.9),
               Region.polygon("lead", [(1.4, 0.2), (3.1, 0.2), (3.1, 2.2), (1.4, 2.2)]),
               Region.circle("via", 0.8, 1.2, 0.2)]
    save_regions(workdir / "rois.json", regions)
    (workdir / "rules.toml").write_text(RULES_TOML)
    gates = [Gate(-20, 80, "interface", name="surface"), Gate(150, 400, "surface", name="bond")]
    result = inspect(path, gates, rules=load_rules(workdir / "rules.toml"), regions=load_regions(workdir / "rois.json"),
                     follow=0.5)
    (d,) = result.defects
    # The truth the part was generated with: an ellipse of semi-axes 0.18 and
    # 0.22 of the grid's width and height (u and v run from the first cell's
    # centre to the last's).
    width, height = 2 * 0.18 * (cols - 1) * step, 2 * 0.22 * (nlines - 1) * step
    true_cells = int(truth.delaminated.sum())
    print(f"defect 1 ({result.condition}): {d.area_mm2:.4f} mm2 in {d.cells} cells (generated: {true_cells} cells, "
          f"{np.pi * width * height / 4:.4f} mm2 of ellipse); 6 dB size {d.size_6db_mm[0]:.3f} x "
          f"{d.size_6db_mm[1]:.3f} mm (ellipse {width:.3f} x {height:.3f} mm); centroid "
          f"({d.centroid_mm[0]:.2f}, {d.centroid_mm[1]:.2f}) mm, in {', '.join(d.areas_mm2)}")
    for r in result.measurement.regions:
        print(f"   region {r.name:<11} {r.area_mm2:6.3f} mm2: {r.defect_percent:5.1f}% defect, {r.count} defect(s), "
              f"largest {r.largest_mm2:.3f} mm2, {r.edge_defects} on its edge")
    for rule in result.rules:
        print(f"   {rule.text}")
    print(f"verdict: {'PASS' if result.passed else 'FAIL'}; file SHA-256 {result.checksum[:16]}...")

    report, summary = OUT / "demo-report.html", workdir / "summary.csv"
    done = subprocess.run([sys.executable, "-m", "vekbase", "inspect", str(path), "--follow", "0.5", "--gate", "-20",
                           "80", "--gate", "150", "400", "--rois", str(workdir / "rois.json"), "--rules",
                           str(workdir / "rules.toml"), "-o", str(report), "--csv", str(summary)],
                          capture_output=True, text=True)
    shown = f"{OUT.name}/{report.name}"
    print(f"$ vekbase inspect acquisition.h5vek --follow 0.5 --gate -20 80 --gate 150 400 --rois rois.json "
          f"--rules rules.toml -o {shown} --csv summary.csv")
    print(done.stdout.replace(str(path), path.name), end="")
    print(f"(exit status {done.returncode}: a part fails its rules; {report.stat().st_size / 1024:.0f} KiB of "
          f"self-contained HTML)")
    rows = summary.read_text().splitlines()
    print(f"summary.csv, one row per part and region: {rows[0]}")
    for row in rows[1:]:
        print("   " + row.replace(str(path), path.name).rsplit(",", 2)[0] + ",...")
    driver = headless_chromium()
    if driver is None:
        print("(no headless Chromium: the report's picture is left out)")
        return
    try:
        driver.set_window_size(1100, 1500)
        driver.get(report.as_uri())
        loaded = driver.execute_script("return Array.from(document.images).every(i => i.complete && i.naturalWidth)")
        shot = OUT / "demo-report.png"
        driver.save_screenshot(str(shot))
        print(f"the report in a browser (pictures loaded: {loaded}): {OUT.name}/{shot.name}")
    finally:
        driver.quit()


def viewer_stage(acq: synthetic.Acquisition, path: Path, workdir: Path) -> None:
    section("viewer")
    # The acquisition as it comes from the microscope, without labels: the
    # viewer shows where its defects are, and a person labels them there.
    raw = workdir / "to-label.h5vek"
    scan = open_scan(path, lazy=False)
    Scan.from_array(scan.data, scan.header).save(raw)
    server = subprocess.Popen([sys.executable, "-m", "vekbase", "view", str(raw), "--no-browser"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = server.stdout.readline() if server.stdout else ""
        if " at " not in first:
            print(f"vekbase view did not start: {first}{server.communicate()[1] if server.stderr else ''}")
            return
        url = first.split(" at ", 1)[1].strip()
        port = int(url.split(":")[2].split("/")[0])
        print(f"$ vekbase view to-label.h5vek\n{first.replace(str(raw), raw.name).replace(url, URL_SHOWN)}", end="")
        print(f"listening on 127.0.0.1 only; without the token: {status_of(port, '/')}, the page's scripts: "
              f"{status_of(port, '/static/js/bokeh.min.js')}")
        downloads = workdir / "downloads"
        downloads.mkdir()
        driver = headless_chromium(downloads)
        if driver is None:
            print("(no headless Chromium with its driver here: the browser session is left out; "
                  "`make demo` as root installs Debian's chromium and chromium-driver)")
            return
        try:
            label_in_browser(driver, url, acq, scan.header.resolution / 1000.0, downloads)
        finally:
            driver.quit()
    finally:
        server.terminate()
        server.communicate(timeout=60)

    print("$ vekbase info to-label.h5vek")
    print(subprocess.run([sys.executable, "-m", "vekbase", "info", str(raw)], capture_output=True, text=True,
                         check=True).stdout.replace(str(raw), raw.name), end="")
    labelled = Dataset.from_files([raw], workdir / "labelled.h5vekd")
    print(f"a dataset built from it: X {labelled.X.shape}, classes {labelled.counts()}")


URL_SHOWN = "http://127.0.0.1:<port>/?token=<token>"
# The page's models, by name (JavaScript run in the page).
MODEL = "Bokeh.documents[0].get_model_by_name(arguments[0])"


def status_of(port: int, target: str) -> int:
    """The HTTP status the viewer answers a request without its token with."""
    import http.client

    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("GET", target)
    status = connection.getresponse().status
    connection.close()
    return status


def headless_chromium(downloads: Path | None = None):  # -> selenium WebDriver or None
    import shutil

    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    if chromium is None or driver is None:
        return None
    options = webdriver.ChromeOptions()
    # A laptop's screen: the page is laid out to fit it.
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,900",
                "--force-device-scale-factor=1", "--disable-gpu"):
        options.add_argument(arg)
    options.binary_location = chromium
    browser = webdriver.Chrome(options=options, service=Service(driver))
    if downloads is not None:
        browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return browser


def label_in_browser(driver, url: str, acq: synthetic.Acquisition, step: float, downloads: Path) -> None:
    """What a reviewer does in the page at 1400 x 900, done by Selenium with
    the mouse and the keyboard: see the delamination on the first map, measure
    it at the cursor in two gates (the surface echo, and the bonded interface
    behind it on that echo's peak), find the regions where the interface echo
    is inverted (the polarity map), paint the grid healthy and lasso each region
    a delamination, undo and redo, export a picture and the map, and save.
    `step`: mm per grid step, the C-scan's unit; the browser downloads into
    `downloads`."""
    import shutil
    import time

    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    def wait(condition: str, *args: object) -> object:
        for _ in range(600):
            value = driver.execute_script(condition, *args)
            if value:
                return value
            time.sleep(0.1)
        shown = driver.execute_script(f"return {MODEL}.text", "message")
        raise RuntimeError(f"the page did not show what was expected ({args}); it says: {shown}")

    def widget(name: str, part: str):  # the DOM element of a widget
        return driver.execute_script(f"return Bokeh.index.find_one({MODEL})[arguments[1]]", name, part)

    def value(name: str, what: str = "value") -> object:
        return driver.execute_script(f"return {MODEL}[arguments[1]]", name, what)

    def message(text: str) -> str:
        said = str(wait(f"const t = {MODEL}.text; return t.includes(arguments[1]) ? t : null", "message", text))
        return said.split(">", 1)[1].rsplit("<", 1)[0]

    def screen(figure: str, x: float, y: float) -> tuple[int, int]:  # a point of a figure in the window
        return tuple(round(v) for v in driver.execute_script(f"""
            const view = Bokeh.index.find_one({MODEL});
            const rect = view.canvas_view.el.getBoundingClientRect();
            return [rect.left + view.frame.x_scale.compute(arguments[1]),
                    rect.top + view.frame.y_scale.compute(arguments[2])];""", figure, x, y))

    def drag(points: list[tuple[int, int]]) -> None:
        actions = ActionBuilder(driver)
        pointer = actions.pointer_action.move_to_location(*points[0]).pointer_down()
        for point in points[1:]:
            pointer.move_to_location(*point)
        pointer.pointer_up()
        actions.perform()

    def click(point: tuple[int, int]) -> None:
        actions = ActionBuilder(driver)
        actions.pointer_action.move_to_location(*point).click()
        actions.perform()

    def type_in(name: str, text: str) -> None:  # over what the field holds, then Enter
        driver.execute_script("arguments[0].focus(); arguments[0].select()", widget(name, "input_el"))
        ActionChains(driver).send_keys(text + Keys.ENTER).perform()

    def keys(*combination: str) -> None:  # a shortcut, pressed on the page
        driver.execute_script("document.activeElement && document.activeElement.blur()")
        actions = ActionChains(driver)
        for key in combination[:-1]:
            actions.key_down(key)
        actions.send_keys(combination[-1])
        for key in reversed(combination[:-1]):
            actions.key_up(key)
        actions.perform()

    def choose(name: str, text: str) -> None:
        Select(widget(name, "input_el")).select_by_visible_text(text)

    def tool(figure: str, title: str):  # a button of a figure's toolbar
        return driver.execute_script(f"""
            const toolbar = Bokeh.index.find_one({MODEL}).toolbar_panel.toolbar_view;
            return Array.from(toolbar.shadow_el.querySelectorAll('[title]')).find(e => e.title == arguments[1]);""",
                                     figure, title)

    def image(source: str) -> np.ndarray:
        shape, values = driver.execute_script(f"const v = {MODEL}.data.image[0]; return [Array.from(v.shape), "
                                              "Array.from(v)]", source)
        return np.array(values, dtype=np.float32).reshape(shape)

    def readout() -> list[list[str]]:  # the table at the cursor, as shown
        return driver.execute_script(f"""
            const rows = Array.from(Bokeh.index.find_one({MODEL}).shadow_el.querySelectorAll('.slick-row'));
            rows.sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top));
            return rows.map(r => Array.from(r.querySelectorAll('.slick-cell')).map(c => c.textContent.trim()));""",
                                     "readout")

    driver.get(url)
    wait(f"return window.Bokeh && Bokeh.documents.length && {MODEL}.title.text.startsWith('A-scan at')", "ascan")
    width, height, scroll = driver.execute_script("return [innerWidth, innerHeight, "
                                                  "document.documentElement.scrollWidth > innerWidth]")
    print(f"the page in a 1400 x 900 window ({width} x {height} inside): every view at once, no scrolling: "
          f"{not scroll}")
    # The surface echo clips everywhere, so the page opens behind it.
    truth = acq.truth.delaminated
    first = image("map_source")
    print(f"first map: {value('map_note', 'text')}")
    print(f"   largest magnitude {np.median(first[truth]):.0f} over the delamination, {np.median(first[~truth]):.0f} "
          "around it")

    # Two gates: the surface echo on each A-scan's interface crossing, and the
    # bonded interface 150-400 ns behind that echo's peak; thickness between them.
    type_in("gate_start", "-20")
    type_in("gate_end", "80")
    message("gate 1: -20 to 80 ns on the interface echo")
    widget("add_gate", "button_el").click()
    message("added gate 2")
    type_in("gate_end", "400")
    type_in("gate_start", "150")
    message("gate 2: 150 to 400 ns on the peak of gate 1")
    type_in("velocity", "3000")
    message("speed of sound 3000 m/s")
    line, col = (int(v) for v in np.argwhere(truth).mean(axis=0).round())
    click(screen("cscan", (col + 0.5) * step, (line + 0.5) * step))
    wait(f"return {MODEL}.title.text == arguments[1]", "ascan", f"A-scan at line {line}, column {col}")
    wait(f"return {MODEL}.data.window.length == 3", "readout_source")
    time.sleep(0.5)  # the table's rows drawn
    print(f"clicked line {line}, column {col} (the delamination's middle); at the cursor:")
    for row in readout():
        print("   " + " | ".join(cell for cell in row if cell))
    # Gate 2's end dragged later on the A-scan with the mouse.
    right = float(value("gate_box_1", "right"))
    x, y = screen("ascan", right, 60.0)
    drag([(x, y), (x + 8, y), (x + 16, y)])
    moved = message("gate 2: 150 to")
    print(f"gate 2's end dragged on the A-scan: {moved.split(';')[0]}")
    choose("map", "gate 2: polarity")
    message("map 'polarity-gate2' computed")

    # An air gap inverts the interface echo: the delaminations are the regions of
    # negative polarity.
    regions = bright_regions(image("map_source") < 0)
    print(f"map 'polarity' of gate 2: {len(regions)} inverted region(s)")

    nlines, cols = truth.shape
    drag([screen("cscan", 0.0, 0.0), screen("cscan", cols * step, nlines * step)])
    message(f"{nlines * cols} cells selected")
    choose("class", "healthy")
    widget("assign", "button_el").click()
    message("labelled 'healthy'")
    tool("cscan", "Lasso Select").click()
    for cells in regions:
        line, col = cells.mean(axis=0)
        radius = np.sqrt(len(cells) / np.pi) + 0.2
        angles = np.linspace(0, 2 * np.pi, 41)
        drag([screen("cscan", (col + 0.5 + radius * np.cos(a)) * step, (line + 0.5 + radius * np.sin(a)) * step)
              for a in angles])
        message("cells selected")
        type_in("new_class", DELAMINATION)
        widget("assign", "button_el").click()
        message(f"labelled '{DELAMINATION}'")
        print(f"   region around line {line:.0f}, column {col:.0f} ({len(cells)} cells) lassoed as '{DELAMINATION}'")
    keys(Keys.CONTROL, "z")
    message("undone")
    keys(Keys.CONTROL, Keys.SHIFT, "z")
    message("redone")
    print("Ctrl+Z took the last lasso back, Ctrl+Shift+Z put it again")
    painted = image("overlay_source")
    print(f"painted: {int((painted > 0).sum())} delaminated cells, {int((painted > 0)[truth].sum())} of the "
          f"{int(truth.sum())} cells of the generated delamination among them")
    choose("overlay_mode", "outlines")
    wait(f"return {MODEL}.data.image[0].filter(v => v == 0).length < {nlines * cols // 2}", "overlay_source")

    # A picture of the C-scan and the map as data, from the page.
    def downloaded(name: str) -> Path:
        path = downloads / name
        for _ in range(600):
            if path.exists() and not path.with_name(name + ".crdownload").exists():
                return path
            time.sleep(0.1)
        raise RuntimeError(f"the browser did not download {name}")

    map_shown = image("map_source")
    tool("cscan", "Save").click()
    name = driver.execute_script(f"return {MODEL}.toolbar.tools.find(t => t.type == 'SaveTool').filename", "cscan")
    shutil.copyfile(downloaded(f"{name}.png"), OUT / "demo-viewer-cscan.png")
    choose("export_format", ".npy")
    widget("export_map", "button_el").click()
    data_file = downloaded(message("exported the map shown as ").split(" as ", 1)[1].split(" (")[0])
    print(f"exported from the page: {OUT.name}/demo-viewer-cscan.png (the C-scan with its axes and colour bar) and "
          f"{data_file.name}, equal to the map shown: {bool(np.array_equal(np.load(data_file), map_shown))}")

    time.sleep(0.5)  # the frame after the last update
    shot = OUT / "demo-viewer.png"
    driver.save_screenshot(str(shot))
    unsaved = driver.execute_script(f"return {MODEL}.visible", "unsaved")
    widget("save", "button_el").click()
    saved = message("saved the labels")
    print(f"the page's 'unsaved labels' mark: {'shown' if unsaved else 'hidden'} before the save, "
          f"{'shown' if driver.execute_script(f'return {MODEL}.visible', 'unsaved') else 'hidden'} after it")
    print(f"screenshot {OUT.name}/{shot.name}; saved: {saved}")


def bright_regions(mask: np.ndarray) -> list[np.ndarray]:
    """The (line, col) cells of each 4-connected region of `mask`, largest first."""
    seen = np.zeros_like(mask)
    regions = []
    for start in zip(*np.nonzero(mask)):
        if seen[start]:
            continue
        seen[start] = True
        stack, cells = [start], []
        while stack:
            line, col = stack.pop()
            cells.append((line, col))
            for near in ((line - 1, col), (line + 1, col), (line, col - 1), (line, col + 1)):
                if 0 <= near[0] < mask.shape[0] and 0 <= near[1] < mask.shape[1] and mask[near] and not seen[near]:
                    seen[near] = True
                    stack.append(near)
        if len(cells) >= 4:  # a few bright cells of noise are no defect
            regions.append(np.array(cells))
    return sorted(regions, key=len, reverse=True)


def print_levels(image: np.ndarray) -> None:
    """An image as digits 0-9 from its lowest to its highest value."""
    span = float(np.ptp(image)) or 1.0
    levels = np.clip((image - image.min()) / span * 10, 0, 9).astype(int)
    for row in levels:
        print("   " + "".join(str(v) for v in row))


if __name__ == "__main__":
    main()
