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

from vekbase import Dataset, Header, Labels, PoolingError, PoolingWarning, Scan, open_scan, preprocessing, utils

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
        command_line_stage(path, workdir)
        viewer_stage(acq, path, workdir)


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

    section("C-scan and grid")
    # The C-scan: a defect's extra echo adds energy to the signals in its region.
    power = scan.image("power")
    inside = acq.defect_map >= 0
    print(f"image('power') read the samples (loaded: {scan.loaded}); {power.shape} {power.dtype}, mean "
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

    # The same files without ever holding all signals: checked, sized, then streamed file by file.
    steps: list[str] = []
    streamed = Dataset.from_files(paths, workdir / "streamed.h5vekd",
                                  progress=lambda stage, done, total: steps.append(f"{stage}:{done}/{total}"))
    same = np.array_equal(streamed.X, ds.X) and streamed.label_names == ds.label_names
    print(f"streamed conversion (stage:files {' '.join(steps)}): X {streamed.X.shape}, equal to the pooled "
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


def viewer_stage(acq: Acquisition, path: Path, workdir: Path) -> None:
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
        driver = headless_chromium()
        if driver is None:
            print("(no headless Chromium with its driver here: the browser session is left out; "
                  "`make demo` as root installs Debian's chromium and chromium-driver)")
            return
        try:
            label_in_browser(driver, url, acq, scan.header.resolution / 1000.0)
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


def headless_chromium():  # -> selenium WebDriver or None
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
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1560,1090",
                "--force-device-scale-factor=1", "--disable-gpu"):
        options.add_argument(arg)
    options.binary_location = chromium
    return webdriver.Chrome(options=options, service=Service(driver))


def label_in_browser(driver, url: str, acq: Acquisition, step: float) -> None:
    """What a person does in the page, done by Selenium: gate the depth of the
    defect echoes, find the bright regions of that map, paint the grid healthy
    and each region as its class, look at an A-scan and save.  `step`: mm per
    grid step, the C-scan's unit."""
    import time

    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    def wait(condition: str, *args: object) -> object:
        for _ in range(300):
            value = driver.execute_script(condition, *args)
            if value:
                return value
            time.sleep(0.1)
        shown = driver.execute_script(f"return {MODEL}.text", "message")
        raise RuntimeError(f"the page did not show what was expected ({args}); it says: {shown}")

    def widget(name: str, part: str):  # the DOM element of a widget
        return driver.execute_script(f"return Bokeh.index.find_one({MODEL})[arguments[1]]", name, part)

    def message(text: str) -> str:
        return str(wait(f"const t = {MODEL}.text; return t.includes(arguments[1]) ? t : null", "message", text))

    def screen(x: float, y: float) -> tuple[int, int]:  # a point of the C-scan (mm) in the window
        return tuple(round(v) for v in driver.execute_script(f"""
            const view = Bokeh.index.find_one({MODEL});
            const rect = view.canvas_view.el.getBoundingClientRect();
            return [rect.left + view.frame.x_scale.compute(arguments[1]),
                    rect.top + view.frame.y_scale.compute(arguments[2])];""", "cscan", x, y))

    def drag(points: list[tuple[float, float]]) -> None:
        actions = ActionBuilder(driver)
        pointer = actions.pointer_action.move_to_location(*screen(*points[0])).pointer_down()
        for point in points[1:]:
            pointer.move_to_location(*screen(*point))
        pointer.pointer_up()
        actions.perform()

    def tool(title: str) -> None:  # a button of the C-scan's toolbar
        driver.execute_script(f"""
            const toolbar = Bokeh.index.find_one({MODEL}).toolbar_panel.toolbar_view;
            return Array.from(toolbar.shadow_el.querySelectorAll('[title]')).find(e => e.title == arguments[1]);""",
                              "cscan", title).click()

    def assign(name: str) -> None:
        field = widget("new_class", "input_el")
        field.clear()
        field.send_keys(name)
        widget("assign", "button_el").click()
        message(f"labelled '{name}'")

    driver.get(url)
    wait(f"return window.Bokeh && Bokeh.documents.length && {MODEL}.title.text.startsWith('A-scan at')", "ascan")
    # The gate: 2300 to 2600 ns on the scan's time axis, where the defects echo.
    Select(widget("gate_reference", "input_el")).select_by_visible_text("tzero")
    for name, value in (("gate_start", "2300"), ("gate_end", "2600")):
        field = widget(name, "input_el")
        field.clear()
        field.send_keys(value + Keys.ENTER)
    message("gate 2300 to 2600 ns from tzero")
    Select(widget("map", "input_el")).select_by_visible_text("amplitude")
    message("map 'amplitude' computed")

    # The defects are the bright regions of that map.
    shape, values = driver.execute_script(f"const v = {MODEL}.data.image[0]; return [Array.from(v.shape), "
                                          "Array.from(v)]", "map_source")
    amplitude = np.array(values, dtype=np.float32).reshape(shape)
    regions = bright_regions(amplitude > 0.5 * float(np.nanmax(amplitude)))
    print(f"in the page: gate 2300-2600 ns from tzero, map 'amplitude': {len(regions)} bright regions")

    drag([(0.0, 0.0), (acq.cols * step, acq.nlines * step)])
    message(f"{acq.nlines * acq.cols} cells selected")
    Select(widget("class", "input_el")).select_by_visible_text("healthy")
    widget("assign", "button_el").click()
    message("labelled 'healthy'")
    tool("Lasso Select")
    for cells in regions:
        line, col = cells.mean(axis=0)
        radius = np.sqrt(len(cells) / np.pi) + 0.2
        # The person knows the part: the defect nearest the region names it.
        name = min(acq.defects, key=lambda d: (d.line - line) ** 2 + (d.col - col) ** 2).name
        angles = np.linspace(0, 2 * np.pi, 41)
        drag([((col + 0.5 + radius * np.cos(a)) * step, (line + 0.5 + radius * np.sin(a)) * step) for a in angles])
        message("cells selected")
        assign(name)
        print(f"   region around line {line:.0f}, column {col:.0f} ({len(cells)} cells) lassoed as '{name}'")

    shape, values = driver.execute_script(f"const v = {MODEL}.data.image[0]; return [Array.from(v.shape), "
                                          "Array.from(v)]", "overlay_source")
    painted = np.array(values).reshape(shape)
    truth = acq.defect_map >= 0
    print(f"painted: {int((painted > 0).sum())} defect cells, {int((painted > 0)[truth].sum())} of the "
          f"{int(truth.sum())} cells of the generated defects among them")

    # A look at the first defect's A-scan, then save.
    line, col = regions[0].mean(axis=0).round().astype(int)
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(*screen((col + 0.5) * step, (line + 0.5) * step)).click()
    actions.perform()
    wait(f"return {MODEL}.title.text == arguments[1]", "ascan", f"A-scan at line {line}, column {col}")
    time.sleep(0.5)  # the frame after the last update
    DOCS.mkdir(exist_ok=True)
    shot = DOCS / "demo-viewer.png"
    driver.save_screenshot(str(shot))
    widget("save", "button_el").click()
    saved = message("saved the labels")
    print(f"clicked line {line}, column {col}: its A-scan and B-scans shown; screenshot docs/{shot.name}")
    print(f"saved: {saved.split('>', 1)[1].split('<', 1)[0]}")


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
