#!/usr/bin/env python3
"""The example pipeline: a synthetic acquisition taken through every stage the
library offers so far.

The acquisition is a grid of int8 A-scans as an acoustic microscope records
them: a front-surface echo, a back-wall echo and, inside a few defect regions,
an extra echo between the two.  Everything is generated from a fixed seed, so
the output is the same on every run.
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from vekbase import Dataset, Header, Labels, PoolingError, PoolingWarning, Scan, io, open_scan, preprocessing, utils

SEED = 20261215


@dataclass
class Defect:
    name: str
    line: int  # centre, grid line
    col: int  # centre, grid column
    radius: float  # grid points
    depth: int  # sample index of its echo


@dataclass
class Acquisition:
    data: np.ndarray  # (nlines * cols, scanlen) int8
    nlines: int
    cols: int
    samplerate: float  # MHz
    tzero: int  # ns
    defect_map: np.ndarray  # (nlines, cols) index into `defects`, -1 outside
    defects: list[Defect]


def echo_burst(scanlen: int, centre: float, amplitude: float, freq: float, width: float) -> np.ndarray:
    """A Gaussian-windowed tone burst centred on sample `centre`."""
    t = np.arange(scanlen) - centre
    return amplitude * np.exp(-0.5 * (t / width) ** 2) * np.cos(2 * np.pi * freq * t)


def make_acquisition(seed: int = SEED, nlines: int = 48, cols: int = 64, scanlen: int = 512,
                     defects: list[Defect] | None = None) -> Acquisition:
    rng = np.random.default_rng(seed)
    if defects is None:
        defects = [
            Defect("delamination", line=12, col=16, radius=6.0, depth=210),
            Defect("void", line=32, col=44, radius=4.5, depth=260),
            Defect("delamination", line=36, col=12, radius=3.5, depth=230),
        ]
    lines, columns = np.mgrid[0:nlines, 0:cols]
    defect_map = np.full((nlines, cols), -1, dtype=np.int64)
    for i, d in enumerate(defects):
        defect_map[(lines - d.line) ** 2 + (columns - d.col) ** 2 <= d.radius ** 2] = i

    # A slightly tilted sample: the surface echo drifts across the grid.
    surface = 60 + 0.05 * columns + 0.03 * lines
    signals = np.empty((nlines * cols, scanlen), dtype=np.float64)
    for row in range(nlines * cols):
        line, col = divmod(row, cols)
        s0 = surface[line, col]
        x = echo_burst(scanlen, s0, 110.0, 0.12, 3.0) + echo_burst(scanlen, s0 + 320, 55.0, 0.10, 4.0)
        k = defect_map[line, col]
        if k >= 0:
            x += echo_burst(scanlen, s0 + defects[k].depth - 60, 80.0, 0.11, 3.5)
            x *= np.where(np.arange(scanlen) > s0 + defects[k].depth - 50, 0.4, 1.0)  # shadowed back wall
        signals[row] = x
    signals += rng.normal(0.0, 2.5, signals.shape)
    data = np.clip(np.rint(signals), -128, 127).astype(np.int8)
    return Acquisition(data, nlines, cols, 250.0, 1500, defect_map, defects)


def labels_for(acq: Acquisition, class_names: list[str]) -> Labels:
    """Class values from the defect regions; a margin around each defect stays unlabeled."""
    values = np.zeros(acq.nlines * acq.cols, dtype=np.int8)
    lines, columns = np.mgrid[0:acq.nlines, 0:acq.cols]
    for d in acq.defects:
        dist2 = (lines - d.line) ** 2 + (columns - d.col) ** 2
        margin = (dist2 > d.radius ** 2) & (dist2 <= (d.radius + 1.5) ** 2)
        values[margin.ravel()] = -1
    for i, d in enumerate(acq.defects):
        values[(acq.defect_map == i).ravel()] = class_names.index(d.name)
    return Labels(values, class_names)


def section(title: str) -> None:
    print(f"\n== {title} ==")


def main() -> None:
    acq = make_acquisition()
    n_signals, scanlen = acq.data.shape

    section("acquisition")
    print(f"{acq.nlines} x {acq.cols} grid, {n_signals} A-scans of {scanlen} int8 samples "
          f"({acq.data.nbytes / 1024:.0f} KiB), {len(acq.defects)} defect regions")

    section("header")
    header = Header(nlines=acq.nlines, cols=acq.cols, scanlen=scanlen, samplerate=acq.samplerate, tzero=acq.tzero,
                    resolution=25.0, mode="echo", transducer_in="50 MHz focused", cellid="demo-cell-01",
                    extra={"operator": "demo", "gain_db": 12.5, "defects": [d.name for d in acq.defects]})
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
    names_a = ["healthy", "delamination", "void"]
    labels_a = labels_for(acq, names_a)
    labels_a.verify()
    print(labels_a)
    print(f"scan A: classes {labels_a.classes}, 'void' signals {int(labels_a.mask('void').sum())}")

    # A second scan annotated by someone who spells the classes differently.
    acq_b = make_acquisition(SEED + 1, defects=[Defect("Void", 10, 50, 5.0, 240), Defect("crack", 30, 20, 4.0, 200)])
    labels_b = labels_for(acq_b, ["healthy", "crack", "Void"])
    print(f"scan B: names {labels_b.names}, counts {labels_b.counts()}")

    merged = Labels.merged([labels_a, labels_b])
    print(f"merged by name: {len(merged)} labels, names {merged.names}")
    print(f"merged counts: {merged.counts()}")
    one_hot = merged.to_one_hot()
    print(f"one-hot matrix {one_hot.shape} {one_hot.dtype}; "
          f"binary 'void' positives: {int((merged.to_binary('void') == 1).sum())}")

    with tempfile.TemporaryDirectory(prefix="vekbase-demo-") as tmp:
        workdir = Path(tmp)
        path = scan_stage(acq, header, labels_a, workdir)
        signal_stage(acq, open_scan(path))
        dataset_stage(workdir)
        workers_stage(workdir)
        training_stage(workdir)
        command_line_stage(path, workdir)


def scan_stage(acq: Acquisition, header: Header, labels: Labels, workdir: Path) -> Path:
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
    # The C-scan: a defect's extra echo adds energy to the signals in its region.
    # A lazy scan computes it from the file chunk by chunk, without loading it.
    power = scan.image("power")
    inside = acq.defect_map >= 0
    print(f"image('power') from the file chunk by chunk (loaded: {scan.loaded}); {power.shape} {power.dtype}, mean "
          f"{power[inside].mean():.4g} over defects, {power[~inside].mean():.4g} elsewhere")

    turned = scan.rotate(90)
    print(f"rotated 90 degrees clockwise: grid {scan.shape} -> {turned.shape}; "
          f"signal at (0, 0) moved to (0, {turned.cols - 1}): "
          f"{bool((turned[(0, turned.cols - 1)] == scan[(0, 0)]).all())}")

    d = acq.defects[0]
    r = int(d.radius) + 2
    crop = scan.crop(lines=(d.line - r, d.line + r + 1), cols=(d.col - r, d.col + r + 1))
    print(f"crop around the {d.name} at ({d.line}, {d.col}): grid {crop.shape}, labels {crop.labels.counts()}")

    section("time axis")
    # Align every signal on its front-surface echo: the window starts where the
    # signal first reaches 60% of full scale.
    gated = scan.zgate(0.6, 400)
    starts = gated.starts
    assert starts is not None
    print(f"z-gated at 60% of full scale, 400 samples kept: window starts {starts.min()}..{starts.max()} "
          f"(mean {starts.mean():.1f}) follow the tilted surface; scanlen {scan.scanlen} -> {gated.scanlen}")

    # The defect echoes lie 150..200 samples below the surface; the back wall at 320.
    t0 = gated.tzero + 120 * gated.samplespacing
    t1 = gated.tzero + 240 * gated.samplespacing
    window = gated.time_window(t0, t1)
    peak = window.image("absmax")
    print(f"time window {t0:.0f}..{t1:.0f} ns ({window.scanlen} samples, tzero {window.tzero} ns): "
          f"peak amplitude {peak[inside].mean():.0f} over defects, {peak[~inside].mean():.0f} elsewhere")
    print("C-scan 'absmax' of that window, every 3rd line and 2nd column (0-9 from lowest to highest):")
    print_levels(peak[::3, ::2].astype(np.float32))
    try:
        gated.time_window(5000.0, 6000.0)
    except ValueError as e:
        print(f"a window outside the signals: {e}")

    small = scan.downsample(4, "decimate")
    print(f"downsampled by 4 (anti-aliased): {small.scanlen} samples at {small.samplerate:g} MHz, "
          f"downsample_factor {small.header.downsample_factor}; 'mean' and 'median' modes "
          f"give {scan.downsample(4, 'mean').scanlen} samples too")
    return path


def parts_stage(acq: Acquisition, scan: Scan, path: Path) -> None:
    section("parts of the file")
    # A lazy scan reads only the chunks of its file that hold what is asked for
    # (inflated in parallel), and stays lazy: a gigabyte file costs what is read.
    d = acq.defects[1]
    one = scan.signal(d.line, d.col)
    around = scan.region(lines=(d.line - 2, d.line + 3), cols=(d.col - 2, d.col + 3))
    first = 150
    t0, t1 = scan.tzero + first * scan.samplespacing, scan.tzero + (first + 200) * scan.samplespacing
    band = scan.window(t0, t1)
    grid = acq.data.reshape(acq.nlines, acq.cols, -1)
    same = (np.array_equal(one, grid[d.line, d.col]) and np.array_equal(around, grid[d.line - 2:d.line + 3,
                                                                                      d.col - 2:d.col + 3])
            and np.array_equal(band, acq.data[:, first:first + 200]))
    print(f"A-scan at the {d.name} ({d.line}, {d.col}): {one.shape}; the 5 x 5 around it: {around.shape}; "
          f"{t0:.0f}..{t1:.0f} ns of every signal: {band.shape}; equal to slicing the matrix: {same}; "
          f"loaded: {scan.loaded}")
    peak = scan.image("absmax", window=(t0, t1))
    inside = acq.defect_map >= 0
    print(f"C-scan 'absmax' of that window from the file: peak {peak[inside].mean():.0f} over defects, "
          f"{peak[~inside].mean():.0f} elsewhere (loaded: {scan.loaded})")
    try:
        scan.signal(acq.nlines, 0)
    except IndexError as e:
        print(f"refused: {e}")

    # A file's matrix kept open for drawing rows, as a training loop does: each
    # chunk holding any of the rows is inflated once, the rows come in the order asked.
    with io.RowReader(path) as reader:
        rows = np.random.default_rng(SEED).choice(len(reader), 1000, replace=False)
        batch = reader.take(rows)
        print(f"RowReader {reader.shape} {reader.dtype}, {reader.chunks} chunks of {reader.chunk_rows} rows: "
              f"1000 random rows {batch.shape}, equal: {np.array_equal(batch, acq.data[rows])}; "
              f"the last chunk holds rows {reader.chunk_range(-1)}")


def signal_stage(acq: Acquisition, scan: Scan) -> None:
    section("signal processing")
    x = acq.data.astype(np.float32)
    fs = acq.samplerate * 1e6
    defect = (acq.defect_map >= 0).ravel()

    # Band-pass around the transducer's 25-30 MHz, then the Hilbert envelope: one
    # smooth hump per echo.  The strongest echo well below the front surface is the
    # back wall in healthy regions and the defect's reflection above a defect.
    shaped = preprocessing.envelope(preprocessing.bp(x, 15e6, 45e6, fs))
    surface = np.argmax(shaped[:, :150], axis=1)
    below = np.arange(acq.data.shape[1]) > surface[:, None] + 60
    depth = np.argmax(np.where(below, shaped, 0.0), axis=1) - surface
    print(f"band-pass 15-45 MHz + envelope: strongest echo below the surface at a median depth of "
          f"{np.median(depth[defect]):.0f} samples over defects, {np.median(depth[~defect]):.0f} elsewhere")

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
    print("per-signal features, mean over defects / elsewhere:")
    for name, values in features.items():
        print(f"   {name:<20} {values[defect].mean():9.4g} / {values[~defect].mean():9.4g}")


def dataset_stage(workdir: Path) -> None:
    section("dataset")
    # Three acquisitions of different depths (scan lengths), each annotated by
    # someone with their own spelling of the class names.
    cubes = [
        (SEED + 10, 384, [Defect("delamination", 8, 10, 4.0, 150), Defect("void", 16, 24, 3.0, 180)],
         ["healthy", "delamination", "void"]),
        (SEED + 11, 512, [Defect("Void", 12, 8, 4.5, 200)], ["Healthy", "Void"]),
        (SEED + 12, 640, [Defect("crack", 6, 20, 3.5, 250), Defect("DELAMINATION", 18, 12, 4.0, 220)],
         ["healthy", "crack", "DELAMINATION"]),
    ]
    paths = []
    for i, (seed, scanlen, defects, names) in enumerate(cubes):
        acq = make_acquisition(seed, nlines=24, cols=32, scanlen=scanlen, defects=defects)
        header = Header(nlines=acq.nlines, cols=acq.cols, scanlen=scanlen, samplerate=acq.samplerate,
                        tzero=acq.tzero, resolution=25.0, cellid=f"demo-cell-{i + 2:02d}")
        path = workdir / f"cube{i}.h5vek"
        Scan.from_array(acq.data, header, labels_for(acq, names)).save(path)
        paths.append(path)
    print(f"wrote {len(paths)} scan files: grids 24 x 32, scan lengths {[c[1] for c in cubes]}, "
          f"class names {[c[3][1:] for c in cubes]}")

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

    # Preprocessing in place: the band around the transducer's centre frequency,
    # then the mean energy of the filtered signals per class.
    loaded.preprocess("bp", cutoff_low=15e6, cutoff_high=45e6, fs=250e6)
    energy = (loaded.X.astype(np.float64) ** 2).sum(axis=1)
    assert loaded.labels is not None
    values = loaded.labels.values
    per_class = {loaded.labels.name_of(int(v)): f"{energy[values == v].mean():.3g}" for v in np.unique(values)}
    print(f"band-passed 15-45 MHz in place (X {loaded.X.shape}); mean signal energy by class: {per_class}")


def image_in_worker(path: str) -> tuple[str, float, int]:
    import vekbase.threads

    return Path(path).name, float(open_scan(path).image("absmax").mean()), vekbase.threads.threads()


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
        print(f"{name}: mean 'absmax' {mean:.1f} in a forked worker running {threads} thread")
    print(f"this process: {vekbase.threads.threads()} threads per loop; "
          f"with vekbase.threads.limited(1): ", end="")
    with vekbase.threads.limited(1):
        print(f"{vekbase.threads.threads()}")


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


DOCS = Path(__file__).resolve().parent.parent / "docs"


def command_line_stage(path: Path, workdir: Path) -> None:
    section("command line")

    def command(*args: str) -> str:
        done = subprocess.run([sys.executable, "-m", "vekbase", *args], capture_output=True, text=True, check=True)
        return done.stdout

    print("$ vekbase info acquisition.h5vek")
    print(command("info", str(path)).replace(str(path), path.name), end="")
    DOCS.mkdir(exist_ok=True)
    # The defect echoes lie 150-200 samples (600-800 ns) below the surface echo.
    cscan, psd = DOCS / "demo-cscan.png", DOCS / "demo-psd.png"
    command("cscan", str(path), "-o", str(cscan), "--mode", "absmax", "--window", "2300", "2600")
    command("psd", str(path), "-o", str(psd), "--nperseg", "128")
    print(f"$ vekbase cscan acquisition.h5vek -o docs/{cscan.name} --window 2300 2600   "
          f"({cscan.stat().st_size / 1024:.0f} KiB picture)")
    print(f"$ vekbase psd acquisition.h5vek -o docs/{psd.name} --nperseg 128   ({psd.stat().st_size / 1024:.0f} KiB)")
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


def print_levels(image: np.ndarray) -> None:
    """An image as digits 0-9 from its lowest to its highest value."""
    span = float(np.ptp(image)) or 1.0
    levels = np.clip((image - image.min()) / span * 10, 0, 9).astype(int)
    for row in levels:
        print("   " + "".join(str(v) for v in row))


if __name__ == "__main__":
    main()
