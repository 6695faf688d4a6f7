"""The vekbase command line, run as a separate process on generated files."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import hdf5_library
from conftest import preload_library, until
from malformed_files import looping_scan
from vekbase import _vekbase as vb


def run(*args, cwd=None, env=None):
    return subprocess.run([sys.executable, "-m", "vekbase", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env={**os.environ, "MPLBACKEND": "Agg", **(env or {})})


def png_pixels(path):
    """Width, height and 8-bit RGB pixels of a PNG file."""
    import matplotlib.image

    pixels = (matplotlib.image.imread(str(path))[..., :3] * 255).round().astype(np.uint8)
    return pixels.shape[1], pixels.shape[0], pixels


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    """A 30 x 40 grid with a brighter disc in its middle, 25 um per pixel."""
    folder = tmp_path_factory.mktemp("cli")
    rng = np.random.default_rng(4)
    nlines, cols, scanlen = 30, 40, 256
    lines, columns = np.mgrid[0:nlines, 0:cols]
    disc = ((lines - 15) ** 2 + (columns - 20) ** 2 <= 36).ravel()
    t = np.arange(scanlen)
    x = rng.normal(0, 3, (nlines * cols, scanlen)) + 40 * np.cos(0.5 * t) * np.exp(-0.5 * ((t - 100) / 4) ** 2)
    x[disc] += 70 * np.cos(0.5 * t) * np.exp(-0.5 * ((t - 180) / 4) ** 2)
    data = np.clip(np.rint(x), -128, 127).astype(np.int8)
    labels = vb.VEKLabels(np.where(disc, 1, 0).astype(np.int8), ["healthy", "void"])
    header = vb.VEKHeader(cols, nlines, scanlen, 100.0, 500, 25.0, mode="echo", cellid="c7", extra={"gain": 3})
    path = folder / "disc.h5vek"
    vb.VEKScan.from_data(data, header, list(range(nlines * cols)), labels).to_h5vek(str(path))
    return path


def test_info_of_a_scan_file(scan_file):
    out = run("info", scan_file)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert "30 lines x 40 columns = 1200 signals" in text and "25 um/pixel (1 x 0.75 mm)" in text
    assert "256 samples at 100 MHz = 2.56 us, tzero 500 ns" in text
    assert "mode 'echo'" in text and "cell 'c7'" in text and "gain=3" in text
    assert "healthy 1087, void 113" in text and "start indices: 1200" in text


def test_cscan_picture(scan_file, tmp_path):
    png = tmp_path / "c.png"
    out = run("cscan", scan_file, "-o", png, "--mode", "absmax", "--window", 1500, 2500)
    assert out.returncode == 0, out.stderr
    width, height, pixels = png_pixels(png)
    assert 300 < width < 2000 and 300 < height < 2000
    colours = np.unique(pixels.reshape(-1, 3), axis=0)
    assert len(colours) > 50  # an image with a colour scale, not a blank canvas
    # The colorbar: a column right of the image whose colours run through the map.
    right = pixels[:, int(width * 0.8):]
    assert len(np.unique(right.reshape(-1, 3), axis=0)) > 30


def test_psd_picture(scan_file, tmp_path):
    png = tmp_path / "p.png"
    out = run("psd", scan_file, "-o", png, "--nperseg", 64)
    assert out.returncode == 0, out.stderr
    width, height, pixels = png_pixels(png)
    assert width > 300 and height > 200
    assert len(np.unique(pixels.reshape(-1, 3), axis=0)) > 10  # curve, band and axes drawn


def test_convert_and_info_of_the_dataset(scan_file, tmp_path):
    out_path = tmp_path / "pooled.h5vekd"
    twin = tmp_path / "twin.h5vek"
    twin.write_bytes(scan_file.read_bytes())
    out = run("convert", scan_file, twin, "-o", out_path, "--pad-value", "-1")
    assert out.returncode == 0, out.stderr
    assert "pass 1: sizing" in out.stderr and "pass 2: writing" in out.stderr and "2/2" in out.stderr
    assert "2400/2400" in out.stderr  # pass 2 counts signals
    ds = vb.VEKDataset.load(str(out_path))
    assert ds.X.shape == (2400, 256) and ds.dataset_label_names == ["healthy", "void"]
    info = run("info", out_path)
    assert info.returncode == 0, info.stderr
    assert "X: 2400 signals x 256 samples" in info.stdout and "healthy 2174, void 226" in info.stdout
    assert "cube 1: 30 x 40 grid = 1200 signals, 25 um/pixel, scan length 256" in info.stdout
    unsup = run("convert", scan_file, "-o", tmp_path / "u.h5vekd", "--unsupervised", "-q")
    assert unsup.returncode == 0 and unsup.stderr == ""
    assert "labels: none (unsupervised)" in run("info", tmp_path / "u.h5vekd").stdout


def test_dataset_info_reads_no_matrix(tmp_path):
    import h5py

    path = tmp_path / "huge.h5vekd"
    with h5py.File(path, "w") as f:  # an X of 2^40 x 2^20 floats, never written
        f.create_dataset("X", shape=(2**40, 2**20), dtype="f4", chunks=(1, 2**18))
        f.create_dataset("unsupervised", data=np.uint8(1))
    out = run("info", path)
    assert out.returncode == 0, out.stderr
    assert f"X: {2**40} signals x {2**20} samples" in out.stdout


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["info", "missing.h5vek"], 1, "vekbase: error: missing.h5vek: no such file"),
        (["cscan", "{scan}", "-o", "x.png", "--window", "9000", "9100"], 1,
         "Invalid time range [9000.000000, 9100.000000] ns"),
        (["cscan", "{scan}", "-o", "x.png", "--mode", "loud"], 2, "invalid choice: 'loud'"),
        (["cscan", "{scan}"], 2, "the following arguments are required: -o/--output"),
        (["frobnicate"], 2, "invalid choice: 'frobnicate'"),
        (["psd", "{scan}", "-o", "x.png", "--nperseg", "0"], 2, "not a positive integer: '0'"),
        (["psd", "{scan}", "-o", "x.png", "--nperseg", "4096"], 1,
         "welch_psd: nperseg cannot be greater than the length of the signals."),
        (["info", "{bad}"], 1, "bad.h5vek"),
        (["convert", "{scan}", "-o", "out.h5"], 1, "out.h5: Output path must end with .h5vekd"),
        (["convert", "missing.h5vek", "-o", "out.h5vekd", "-q"], 1, "missing.h5vek"),
        (["view", "{scan}", "missing.h5vek", "--no-browser"], 1, "vekbase: error: missing.h5vek: no such file"),
        (["view", "{bad}", "--no-browser"], 1, "bad.h5vek): not an HDF5 file"),
        (["view", "{scan}", "--port", "70000"], 2, "not a port number (0-65535): '70000'"),
    ],
)
def test_errors(scan_file, tmp_path, args, code, message):
    bad = tmp_path / "bad.h5vek"
    bad.write_bytes(b"not an HDF5 file")
    out = run(*[a.format(scan=scan_file, bad=bad) for a in args], cwd=tmp_path)
    assert out.returncode == code
    assert message in out.stderr
    if code == 1:
        assert len(out.stderr.strip().splitlines()) == 1 and "Traceback" not in out.stderr


@pytest.mark.parametrize("args", [["cscan", "{scan}", "-o", "c.png"], ["psd", "{scan}", "-o", "p.png"],
                                  ["bscan", "{scan}", "-o", "b.png", "--line", "0"],
                                  ["ascan", "{scan}", "-o", "a.png", "--at", "0", "0"],
                                  ["convert", "{scan}", "-o", "d.h5vekd"]],
                         ids=["cscan", "psd", "bscan", "ascan", "convert"])
def test_commands_without_the_cli_extra_say_what_to_install(scan_file, tmp_path, args):
    # An install without the extra: importing matplotlib or tqdm fails as it would there.
    blocked = tmp_path / "site"
    for module in ("matplotlib", "tqdm"):
        (blocked / module).mkdir(parents=True)
        (blocked / module / "__init__.py").write_text(
            f"raise ModuleNotFoundError({'No module named ' + repr(module)!r}, name={module!r})\n")
    path = os.pathsep.join(filter(None, [str(blocked), os.environ.get("PYTHONPATH")]))
    out = run(*[a.format(scan=scan_file) for a in args], cwd=tmp_path, env={"PYTHONPATH": path})
    assert out.returncode == 1
    assert len(out.stderr.strip().splitlines()) == 1 and "Traceback" not in out.stderr
    assert "pip install 'vekbase[cli]'" in out.stderr
    assert os.listdir(tmp_path) == ["site"]  # nothing written


def test_view_without_its_extra_says_what_to_install(scan_file, tmp_path):
    blocked = tmp_path / "site" / "bokeh"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'bokeh'\", name='bokeh')\n")
    path = os.pathsep.join(filter(None, [str(tmp_path / "site"), os.environ.get("PYTHONPATH")]))
    out = run("view", scan_file, "--no-browser", cwd=tmp_path, env={"PYTHONPATH": path})
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == "vekbase: error: this command needs bokeh, which is not installed: pip install 'vekbase[view]'\n"


def test_a_fault_of_the_command_is_not_blamed_on_the_file(scan_file, tmp_path):
    # Only the library's calls are guarded: a KeyError in the command's own
    # formatting is a bug and shows as one, not as a problem with the file.
    code = textwrap.dedent(f"""
        import sys
        from vekbase import cli
        from vekbase.cli import info

        def broken(counts):
            raise KeyError("formatting bug")

        info._format_counts = broken
        sys.exit(cli.main(["info", {str(scan_file)!r}]))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode != 0
    assert "KeyError: 'formatting bug'" in out.stderr and "vekbase: error" not in out.stderr


def test_convert_checks_the_files_before_pooling(scan_file, tmp_path):
    import vekbase

    scan = vekbase.open_scan(scan_file, lazy=False)
    unlabeled = tmp_path / "unlabeled.h5vek"
    # Another acquisition's signals (the same ones would be reported as a copy).
    vekbase.Scan.from_array(np.roll(scan.data, 1, axis=1), scan.header, starts=scan.starts).save(unlabeled)
    fast = tmp_path / "fast.h5vek"
    header = scan.header.copy()
    header.samplerate = 200.0
    vekbase.Scan.from_array(scan.data, header, scan.labels).save(fast)
    out = tmp_path / "out.h5vekd"

    mixed_labels = run("convert", scan_file, unlabeled, "-o", out, "-q")
    assert mixed_labels.returncode == 0, mixed_labels.stderr
    lines = mixed_labels.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vekbase: warning: pooling 1 labelled and 1 unlabeled scans")
    assert f"Unlabeled: {unlabeled}." in lines[0]
    assert vekbase.io.dataset_info(out)["unsupervised"]

    out.unlink()
    strict = run("convert", scan_file, unlabeled, "-o", out, "-q", "--strict")
    assert strict.returncode == 1 and len(strict.stderr.splitlines()) == 1
    assert f"Unlabeled: {unlabeled}." in strict.stderr and not out.exists()
    rates = run("convert", scan_file, fast, "-o", out, "-q")
    assert rates.returncode == 1 and len(rates.stderr.splitlines()) == 1
    assert "different sampling rates" in rates.stderr and "100 MHz" in rates.stderr and "200 MHz" in rates.stderr
    assert not out.exists()
    assert run("convert", scan_file, fast, "-o", out, "-q", "--allow-mixed").returncode == 0
    twice = run("convert", scan_file, scan_file, "-o", tmp_path / "twice.h5vekd", "-q")
    assert twice.returncode == 1 and "the same acquisition is given twice" in twice.stderr


def test_version():
    import importlib.metadata

    import vekbase

    out = run("--version")
    assert out.returncode == 0
    assert out.stdout.strip() == f"vekbase {vekbase.__version__}" == f"vekbase {importlib.metadata.version('vekbase')}"


# --- files the HDF5 library fails on ----------------------------------------------------------

# Stands in for a file whose damage kills the HDF5 library (the README lists such
# faults of HDF5 1.10): preloaded into the command, it makes opening any file
# whose name holds "crashes" die with SIGSEGV (at the n-th opening of that
# file in a process, n from VEK_CRASH_AT, default 1), and one whose name holds
# "corrupts" die in the C library's heap checks, which print their own message
# ("free(): invalid pointer") before they abort, whatever the HDF5 version.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int64_t H5Fopen(const char *name, unsigned flags, int64_t fapl) {
    static int opened;
    static int64_t (*real)(const char *, unsigned, int64_t);
    if (strstr(name, "crashes")) {
        const char *at = getenv("VEK_CRASH_AT");
        if (++opened >= (at ? atoi(at) : 1)) raise(SIGSEGV);
    }
    if (strstr(name, "corrupts")) {
        char *volatile block = malloc(64);
        free(block + 16);
    }
    if (!real) {  /* the module's HDF5 is loaded privately: no RTLD_NEXT finds it */
        void *library = dlopen(getenv("VEK_REAL_HDF5"), RTLD_NOW | RTLD_NOLOAD);
        real = (int64_t (*)(const char *, unsigned, int64_t))dlsym(library, "H5Fopen");
    }
    return real(name, flags, fapl);
}
"""


@pytest.fixture(scope="module")
def failing_hdf5(tmp_path_factory):
    return preload_library(tmp_path_factory, "crash", SHIM, "the stand-in for a crashing HDF5")


def run_failing(library, *args, cwd=None, crash_at=1):
    return subprocess.run([sys.executable, "-m", "vekbase", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=120, env={**os.environ, "MPLBACKEND": "Agg",
                                                     # after the sanitizer's runtime, when there is one
                                                     "LD_PRELOAD": " ".join(filter(None, [
                                                         os.environ.get("LD_PRELOAD"), str(library)])),
                                                     "VEK_CRASH_AT": str(crash_at),
                                                     # the crash as the plain signal, also under a sanitizer
                                                     "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
                                                     ":handle_segv=0",
                                                     "VEK_REAL_HDF5": hdf5_library.path()})


def damaged_copy(scan_file, folder, name):
    path = folder / name
    path.write_bytes(scan_file.read_bytes())
    return path


DAMAGED = "the file is damaged: the HDF5 library failed reading it"


@pytest.mark.parametrize("command", ["info", "cscan", "gated cscan", "psd", "bscan", "ascan", "convert", "view"])
def test_a_file_the_library_crashes_on_ends_the_command_cleanly(scan_file, failing_hdf5, tmp_path, command):
    bad = damaged_copy(scan_file, tmp_path, "crashes.h5vek")
    output = tmp_path / ("out.h5vekd" if command == "convert" else "out.png")
    args = {"info": ["info", scan_file, bad], "cscan": ["cscan", bad, "-o", output],
            "gated cscan": ["cscan", bad, "-o", output, "--gate", "0", "100", "--labels"],
            "psd": ["psd", bad, "-o", output], "bscan": ["bscan", bad, "-o", output, "--col", "0"],
            "ascan": ["ascan", bad, "-o", output, "--at", "0", "0"],
            "convert": ["convert", scan_file, bad, "-o", output, "-q"],
            "view": ["view", bad, "--no-browser"]}[command]
    out = run_failing(failing_hdf5, *args, cwd=tmp_path)
    assert (out.returncode, out.stdout, out.stderr) == (1, "", f"vekbase: error: {bad}: {DAMAGED}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["crashes.h5vek"]  # no output, whole or partial


@pytest.mark.parametrize("command", ["info", "convert"])
def test_the_libraries_own_messages_stay_out_of_the_one_error_line(scan_file, failing_hdf5, tmp_path, command):
    bad = damaged_copy(scan_file, tmp_path, "corrupts.h5vek")
    args = ["info", bad] if command == "info" else ["convert", scan_file, bad, "-o", tmp_path / "out.h5vekd", "-q"]
    out = run_failing(failing_hdf5, *args, cwd=tmp_path)
    assert (out.returncode, out.stdout, out.stderr) == (1, "", f"vekbase: error: {bad}: {DAMAGED}\n")


def test_a_conversion_that_crashes_while_writing_leaves_no_temporary(scan_file, failing_hdf5, tmp_path):
    bad = damaged_copy(scan_file, tmp_path, "crashes-late.h5vek")
    old = tmp_path / "out.h5vekd"
    old.write_bytes(b"the previous dataset")
    # Opened to be checked, read for its row hashes, then sized (pass 1); the
    # fourth opening is in pass 2, when the output's temporary exists.
    out = run_failing(failing_hdf5, "convert", scan_file, bad, "-o", old, "-q", cwd=tmp_path, crash_at=4)
    # The copy's signals are the original's, which the checks report first.
    warning, error = out.stderr.splitlines()
    assert warning.startswith("vekbase: warning: identical signals in different scans")
    assert (out.returncode, error) == (1, f"vekbase: error: {bad}: {DAMAGED}")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["crashes-late.h5vek", "out.h5vekd"]
    assert old.read_bytes() == b"the previous dataset"


def test_check_reports_each_file(scan_file, failing_hdf5, tmp_path):
    crashes = damaged_copy(scan_file, tmp_path, "crashes.h5vek")
    hangs = looping_scan(tmp_path / "hangs.h5vek")
    refused = tmp_path / "refused.h5vek"
    refused.write_bytes(b"not an HDF5 file")
    out = run_failing(failing_hdf5, "check", scan_file, crashes, refused, hangs, tmp_path / "missing.h5vek",
                      "--timeout", "3")
    assert out.stdout.splitlines() == [
        f"{scan_file}: readable: scan file, 30 x 40 signals of 256 samples",
        f"{crashes}: damaged: the HDF5 library failed reading it: it crashed with SIGSEGV",
        f"{refused}: refused: not an HDF5 file",
        f"{hangs}: damaged: the HDF5 library failed reading it: it did not finish within 3 s of processor time",
        f"{tmp_path / 'missing.h5vek'}: refused: no such file",
    ]
    assert (out.returncode, out.stderr) == (1, "vekbase: error: 4 of 5 files: not readable\n")
    good = run("check", scan_file)
    assert (good.returncode, good.stderr) == (0, "")


COMMANDS = {"info": ["info", "{scan}", "{bad}"], "cscan": ["cscan", "{bad}", "-o", "out.png"],
            "gated cscan": ["cscan", "{bad}", "-o", "out.png", "--gate", "0", "100", "--labels"],
            "psd": ["psd", "{bad}", "-o", "out.png"], "bscan": ["bscan", "{bad}", "-o", "out.png", "--col", "0"],
            "ascan": ["ascan", "{bad}", "-o", "out.png", "--at", "0", "0"],
            "convert": ["convert", "{scan}", "{bad}", "-o", "out.h5vekd"], "view": ["view", "{bad}", "--no-browser"],
            "export": ["export", "{bad}", "-o", "out.zarr", "-q"],
            "inspect": ["inspect", "{bad}", "--gate", "0", "100", "--defects", "amplitude > 50", "-o", "out.html"],
            "train": ["train", "{scan}", "{bad}", "-o", "out.safetensors", "-q"]}


@pytest.mark.parametrize("command", COMMANDS)
def test_a_file_the_library_loops_on_ends_every_command_at_its_time_limit(scan_file, tmp_path, command):
    # A real file on which HDF5 1.10 and 1.14 loop forever (not a stand-in).
    bad = looping_scan(tmp_path / "loops.h5vek")
    args = [a.format(scan=scan_file, bad=bad) for a in COMMANDS[command]] + ["--timeout", "2"]
    start = time.monotonic()
    out = run(*args, cwd=tmp_path)
    took = time.monotonic() - start
    error = f"vekbase: error: {bad}: {DAMAGED}"
    if command == "convert":
        # Its progress bar was on the way (standard error is no terminal here):
        # the bar's line ends before the error's.
        *bars, last = out.stderr.replace("\r", "\n").splitlines()
        assert (out.returncode, out.stdout, last) == (1, "", error) and out.stderr.endswith(error + "\n")
        assert bars and all(line.startswith("pass ") or not line for line in bars), out.stderr
    elif command == "inspect":
        # The report is written all the same, saying which file could not be
        # inspected; the count of those ends the command.
        assert (out.returncode, out.stdout, out.stderr) == (1, "", f"{error}\nvekbase: error: 1 of 1 files: "
                                                                   "not inspected\n")
        (tmp_path / "out.html").unlink()
    else:
        assert (out.returncode, out.stdout, out.stderr) == (1, "", error + "\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["loops.h5vek"]  # no output, whole or partial
    print(f"\nvekbase {command} on a file HDF5 loops on, --timeout 2: exit status 1 after {took:.1f} s")


def readers_of(path):
    """Processes (not zombies) whose command line names `path`: a command on it
    and its reading child, a fork that carries the same command line."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                named = str(path).encode() in f.read()
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:  # gone meanwhile
            continue
        if named and state != "Z":
            found.append(int(pid))
    return found


@pytest.mark.parametrize("stop", ["SIGTERM", "SIGKILL", "subprocess.run(timeout=...)"])
def test_a_stopped_command_leaves_no_reading_child(tmp_path, stop):
    bad = looping_scan(tmp_path / "loops.h5vek")
    command = [sys.executable, "-m", "vekbase", "info", str(bad), "--timeout", "3600"]
    if stop == "subprocess.run(timeout=...)":
        # As a user's script stops a command that takes too long.
        with pytest.raises(subprocess.TimeoutExpired):
            subprocess.run(command, capture_output=True, timeout=5)
    else:
        p = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until(lambda: len(readers_of(bad)) == 2, "the command's reading child never started")
        p.send_signal(getattr(signal, stop))
        p.wait()
    until(lambda: not readers_of(bad), f"a reading child outlived its command: {readers_of(bad)}")


def test_check_reports_the_temporaries_of_stopped_writers(scan_file, tmp_path):
    # A writer killed midway on a file system without unnamed files leaves its
    # hidden temporary, locked while it lived; one still writing holds its lock.
    folder = tmp_path / "data"
    folder.mkdir()
    good = folder / "good.h5vek"
    good.write_bytes(scan_file.read_bytes())
    code = textwrap.dedent("""
        import fcntl, os, struct, sys
        fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, b"half a file")
        fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
        print("locked", flush=True)
        sys.stdin.readline()
    """)
    killed, alive = folder / ".scan.h5vek.0123456789abcdef.tmp", folder / ".other.h5vek.fedcba9876543210.tmp"
    writers = [subprocess.Popen([sys.executable, "-c", code, str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True) for path in (killed, alive)]
    for w in writers:
        assert w.stdout.readline() == "locked\n"
    writers[0].kill()
    writers[0].wait()
    try:
        out = run("check", good)
        assert out.returncode == 0 and out.stdout.splitlines() == [
            f"{good}: readable: scan file, 30 x 40 signals of 256 samples",
            f"{killed}: stale temporary: left by a writer that was stopped midway (11 bytes); no reader takes it for "
            "data, and the next write into this folder removes it"]
        vb.VEKScan(str(good)).to_h5vek(str(folder / "next.h5vek"))  # the next write into the folder
        assert sorted(os.listdir(folder)) == [alive.name, "good.h5vek", "next.h5vek"]
    finally:
        writers[1].kill()
        writers[1].wait()
        for w in writers:
            w.stdin.close()
            w.stdout.close()


def test_info_of_a_dataset_file_names_each_cubes_origin(scan_file, tmp_path):
    import vekbase

    other = tmp_path / "other.h5vek"
    scan = vekbase.open_scan(scan_file, lazy=False)
    vekbase.Scan.from_array(np.roll(scan.data, 3, axis=1), scan.header, scan.labels, scan.starts).save(other)
    out = tmp_path / "pooled.h5vekd"
    assert run("convert", scan_file, other, "-o", out, "-q").returncode == 0
    info = run("info", out)
    assert info.returncode == 0, info.stderr
    assert (f"    cube 0: 30 x 40 grid = 1200 signals, 25 um/pixel, scan length 256, 100 MHz, tzero 500 ns, from "
            f"{scan_file}\n") in info.stdout
    assert f"    cube 1: 30 x 40 grid = 1200 signals, 25 um/pixel, scan length 256, 100 MHz, tzero 500 ns, from {other}" \
        in info.stdout
    plain = tmp_path / "plain.h5vekd"
    vb.io.convert_h5vek_to_h5vekd([str(scan_file)], str(plain))  # the layout of other programs
    assert "cubes: 1 (sampling rates, time origins and sources not recorded in this file)" in run("info", plain).stdout


def test_convert_given_a_folder_says_to_give_its_files(tmp_path):
    (tmp_path / "scans").mkdir()
    out = run("convert", tmp_path / "scans", "-o", tmp_path / "out.h5vekd")
    assert out.returncode == 2 and not (tmp_path / "out.h5vekd").exists()
    assert (f"vekbase convert: error: {tmp_path / 'scans'} is a folder: give the scan files in it, for example "
            f"'vekbase convert {tmp_path / 'scans' / '*.h5vek'} -o {tmp_path / 'out.h5vekd'}' (the shell expands the "
            "pattern), or list the files") in out.stderr
