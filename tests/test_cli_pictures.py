"""The picture commands with gates (cscan --map, bscan, ascan, psd --window), run
as a separate process on a synthetic part with known geometry."""

import os
import subprocess
import sys

import numpy as np
import pytest

from vekbase import Header, Labels, Scan, synthetic


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "vekbase", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env={**os.environ, "MPLBACKEND": "Agg"})


def png_pixels(path):
    """Width, height and 8-bit RGB pixels of a PNG file."""
    import matplotlib.image

    pixels = (matplotlib.image.imread(str(path))[..., :3] * 255).round().astype(np.uint8)
    return pixels.shape[1], pixels.shape[0], pixels


def near(pixels, color, tolerance=12):
    """Mask of the pixels within `tolerance` of the colour '#rrggbb' on every channel."""
    rgb = np.array([int(color[i:i + 2], 16) for i in (1, 3, 5)])
    return (np.abs(pixels.astype(int) - rgb) <= tolerance).all(axis=-1)


@pytest.fixture(scope="module")
def part(tmp_path_factory):
    """A 30 x 41 part: tilted surface, delaminated (inverted) patch labelled as
    such, thickness step at 60% of the width; 50 um per grid step."""
    acq = synthetic.acquisition(30, 41, 300, seed=3)
    fields = {("cols" if k == "scanspline" else k): v for k, v in acq.header.items()}
    labels = Labels(np.where(acq.truth.delaminated, 1, 0).ravel(), ["healthy", "delamination"])
    path = tmp_path_factory.mktemp("pictures") / "part.h5vek"
    Scan.from_array(acq.data, Header(**fields), labels).save(path)
    return path, acq


FOLLOWED = ["--follow", "--gate", "-20", "80", "--gate", "150", "400"]


@pytest.mark.parametrize("args", [
    ["--map", "amplitude", "--gate", "1300", "1900"],
    ["--map", "peak", *FOLLOWED],
    ["--map", "polarity", *FOLLOWED, "--cmap", "coolwarm"],
    ["--map", "tof", "--follow", "0.5", "--gate", "150", "450", "--vmin", "250", "--vmax", "350"],  # a level given
    ["--map", "crossing", "--gate", "1000", "2000", "--threshold", "0.3", "--dpi", "60"],
    ["--map", "thickness", *FOLLOWED, "--velocity", "3000"],
    ["--map", "centroid_frequency", *FOLLOWED, "--nfft", "512"],
    ["--map", "band_energy", *FOLLOWED, "--band", "15", "35"],
], ids=["amplitude", "peak", "polarity", "tof", "crossing", "thickness", "centroid frequency", "band energy"])
def test_gate_map_pictures(part, tmp_path, args):
    path, _ = part
    png = tmp_path / "map.png"
    out = run("cscan", path, "-o", png, *args)
    assert (out.returncode, out.stderr) == (0, "")
    width, height, pixels = png_pixels(png)
    small = "--dpi" in args
    assert (150 < width < 500 and 150 < height < 500) if small else (400 < width < 1500 and 400 < height < 1500)
    assert len(np.unique(pixels.reshape(-1, 3), axis=0)) > 30  # a map with a colour scale, not a blank canvas


@pytest.mark.parametrize("scale, named", [(["--vmin", "-2", "--vmax", "2"], "--vmin and --vmax"),
                                          (["--vmax", "0.5"], "--vmax")])
def test_polarity_map_says_that_it_ignores_a_colour_scale(part, tmp_path, scale, named):
    path, _ = part
    out = run("cscan", path, "-o", tmp_path / "p.png", "--map", "polarity", *FOLLOWED, *scale)
    assert out.returncode == 0 and (tmp_path / "p.png").exists()
    assert out.stderr.splitlines() == [f"vekbase: note: {named} ignored: a polarity map has three fixed colours, "
                                       f"-1 (inverted), 0 (silent) and +1"]


def test_polarity_map_shows_the_inverted_patch_inside_its_label_outline(part, tmp_path):
    path, acq = part
    png = tmp_path / "polarity.png"
    out = run("cscan", path, "-o", png, "--map", "polarity", *FOLLOWED, "--labels")
    assert (out.returncode, out.stderr) == (0, "")
    _, _, pixels = png_pixels(png)
    import matplotlib

    cmap = matplotlib.colormaps["RdBu_r"]
    inverted = near(pixels, matplotlib.colors.to_hex(cmap(0.1)), 2)
    normal = near(pixels, matplotlib.colors.to_hex(cmap(0.9)), 2)
    outline = near(pixels, "#ff4dff", 40)  # the first class's outline colour
    # In the map (left of the colour bar, whose swatches share these colours).
    inside = np.zeros_like(inverted)
    inside[:, : int(pixels.shape[1] * 0.7)] = True
    inverted, normal, outline = inverted & inside, normal & inside, outline & inside
    share = inverted.sum() / (inverted.sum() + normal.sum())
    assert abs(share - acq.truth.delaminated.mean()) < 0.03
    # The outline runs around the inverted patch: both centred on the same place.
    centre = np.argwhere(inverted).mean(axis=0)
    ring = np.argwhere(outline)
    ring = ring[np.abs(ring - centre).max(axis=1) < pixels.shape[0] * 0.4]  # not the legend's swatch
    assert len(ring) > 50
    assert np.abs(ring.mean(axis=0) - centre).max() < 6


def test_regions_of_interest_drawn_over_a_map(part, tmp_path):
    """--rois draws a regions file's shapes at their place in mm: here a
    rectangle around the delaminated patch (the first region's colour) and the
    cells of its label class."""
    path, acq = part
    rois = tmp_path / "rois.json"
    rois.write_text('{"regions": [{"name": "box", "rectangle": [0.2, 0.3, 1.4, 1.3]}, '
                    '{"name": "delaminated", "label": "delamination"}]}')
    png = tmp_path / "rois.png"
    out = run("cscan", path, "-o", png, "--map", "peak_frequency", *FOLLOWED, "--rois", rois)
    assert (out.returncode, out.stderr) == (0, "")
    _, _, pixels = png_pixels(png)
    # In the map: left of the colour bar, above the legend.
    box = np.argwhere(near(pixels, "#39ff14", 40)[: int(pixels.shape[0] * 0.85), : int(pixels.shape[1] * 0.7)])
    assert len(box) > 100
    # Its edges span 1.2 by 1.0 mm of the 2.05 x 1.5 mm grid: their ratio in pixels too.
    height, width = np.ptp(box[:, 0]), np.ptp(box[:, 1])
    assert abs(width / height - 1.2) < 0.1
    bad = run("cscan", path, "-o", tmp_path / "x.png", "--rois", tmp_path / "none.json")
    assert bad.returncode == 1 and "none.json" in bad.stderr


def test_plain_cscan_of_a_saturated_surface_suggests_following_it(part, tmp_path):
    path, _ = part
    out = run("cscan", path, "-o", tmp_path / "c.png")
    assert out.returncode == 0 and (tmp_path / "c.png").exists()
    lines = out.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"vekbase: note: {path}: 100% of the A-scans reach full scale")
    assert "--follow" in lines[0]
    # Below the surface echo nothing saturates, and nothing is said.
    quiet = run("cscan", path, "-o", tmp_path / "w.png", "--window", "1500", "2200")
    assert (quiet.returncode, quiet.stderr) == (0, "")


@pytest.mark.parametrize("where", [["--line", "12"], ["--col", "40"]])
def test_bscan_with_gates(part, tmp_path, where):
    path, _ = part
    png = tmp_path / "b.png"
    out = run("bscan", path, "-o", png, *where, *FOLLOWED)
    assert (out.returncode, out.stderr) == (0, "")
    width, height, pixels = png_pixels(png)
    assert 400 < width < 1500 and 300 < height < 1200
    for gate_color in ("#1a9850", "#ff7f00"):  # both gates drawn
        assert near(pixels, gate_color, 20).sum() > 100, gate_color
    # Strong echoes of both signs: dark red and dark blue.
    assert near(pixels, "#67001f", 40).any() and near(pixels, "#053061", 40).any()


def test_ascan_with_gates_and_interface(part, tmp_path):
    path, _ = part
    png = tmp_path / "a.png"
    out = run("ascan", path, "-o", png, "--at", "3", "30", *FOLLOWED)
    assert (out.returncode, out.stderr) == (0, "")
    width, height, pixels = png_pixels(png)
    assert 400 < width < 1500 and 250 < height < 1000
    assert near(pixels, "#1f3b73", 30).sum() > 200  # the signal
    bare = run("ascan", path, "-o", tmp_path / "bare.png", "--at", "0", "0")
    assert (bare.returncode, bare.stderr) == (0, "")


def test_psd_of_a_time_window(part, tmp_path):
    path, _ = part
    out = run("psd", path, "-o", tmp_path / "p.png", "--nperseg", "64", "--window", "1400", "2200")
    assert (out.returncode, out.stderr) == (0, "")
    short = run("psd", path, "-o", tmp_path / "q.png", "--window", "1400", "1600")
    assert short.returncode == 1 and "nperseg cannot be greater than the length of the signals" in short.stderr


@pytest.mark.parametrize("args, code, message", [
    (["cscan", "{p}", "-o", "x.png", "--map", "tof"], 2, "--map needs a gate: --gate T0 T1"),
    (["cscan", "{p}", "-o", "x.png", "--follow", "0.5"], 2, "--follow needs a gate: --gate T0 T1"),
    (["cscan", "{p}", "-o", "x.png", "--gate", "400", "100"], 2, "--gate 400 100: a gate needs T0 < T1"),
    (["cscan", "{p}", "-o", "x.png", "--gate", "0", "1", "--gate", "0", "1", "--gate", "0", "1"], 2,
     "at most 2 gates"),
    (["cscan", "{p}", "-o", "x.png", "--map", "thickness", "--gate", "0", "100", "--gate", "0", "100"], 2,
     "--map thickness needs two gates (--gate T0 T1 twice) and --velocity V"),
    (["cscan", "{p}", "-o", "x.png", "--gate", "0", "100", "--window", "0", "100"], 2,
     "--window does not combine with --gate"),
    (["cscan", "{p}", "-o", "x.png", "--gate", "0", "100", "--follow", "1.5"], 2,
     "argument --follow: not a fraction of full scale between 0 and 1: '1.5'"),
    (["cscan", "{p}", "-o", "x.png", "--gate", "0", "100", "--velocity", "0"], 2,
     "argument --velocity: not a positive speed of sound in m/s: '0'"),
    (["cscan", "{p}", "-o", "x.png", "--map", "band_energy", "--gate", "0", "100"], 2,
     "--map band_energy needs --band LOW HIGH (MHz)"),
    (["cscan", "{p}", "-o", "x.png", "--map", "band_energy", "--gate", "0", "100", "--band", "9", "3"], 2,
     "--band 9 3: a band needs LOW < HIGH"),
    (["cscan", "{p}", "-o", "x.png", "--band", "1", "3"], 2, "--band needs a gate: --gate T0 T1"),
    (["cscan", "{p}", "-o", "x.png", "--gate", "0", "100", "--cmap", "rainbowish"], 2,
     "--cmap 'rainbowish' is not a matplotlib colour map"),
    (["cscan", "{p}", "-o", "x.png", "--gate", "1000", "1002"], 1,
     "gate 0 [1000.000000, 1002.000000] ns holds no sample at 250.000000 MHz"),
    (["bscan", "{p}", "-o", "x.png"], 2, "one of the arguments --line --col is required"),
    (["bscan", "{p}", "-o", "x.png", "--line", "1", "--col", "1"], 2, "not allowed with argument"),
    (["bscan", "{p}", "-o", "x.png", "--line", "-1"], 2, "not a grid index (0 or more): '-1'"),
    (["bscan", "{p}", "-o", "x.png", "--line", "30"], 1,
     "line 30 lies outside the grid of 30 lines x 41 columns (0 to 29)"),
    (["ascan", "{p}", "-o", "x.png", "--at", "0", "41"], 1, "column 41 lies outside the grid of 30 lines x 41 columns"),
    (["ascan", "missing.h5vek", "-o", "x.png", "--at", "0", "0"], 1, "missing.h5vek: no such file"),
    (["bscan", "{bad}", "-o", "x.png", "--col", "0"], 1, "bad.h5vek"),
])
def test_errors(part, tmp_path, args, code, message):
    path, _ = part
    bad = tmp_path / "bad.h5vek"
    bad.write_bytes(b"not an HDF5 file")
    out = run(*[a.format(p=path, bad=bad) for a in args], cwd=tmp_path)
    assert out.returncode == code, out.stderr
    assert message in out.stderr
    if code == 1:
        assert len(out.stderr.strip().splitlines()) == 1 and "Traceback" not in out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.h5vek"]  # no picture


# --- refusals before any work, and the library's whole message -------------------------------------


@pytest.mark.parametrize("command", [["bscan", "--line", "1"], ["ascan", "--at", "1", "1"], ["psd"]])
@pytest.mark.parametrize("output, shown", [("x.npy", "'.npy' is not a picture format"), ("picture",
                                                                                          "it has no extension")])
def test_an_output_that_is_no_picture_is_refused_before_the_file_is_read(tmp_path, command, output, shown):
    missing = tmp_path / "missing.h5vek"  # were the file read, it would be the error
    out = run(command[0], missing, "-o", tmp_path / output, *command[1:])
    assert out.returncode == 2 and out.stdout == ""
    assert (f"vekbase {command[0]}: error: -o {tmp_path / output}: {shown}; this command draws a picture: give a "
            "file ending in .png, .pdf or .svg") in out.stderr
    assert not (tmp_path / output).exists()
    if output == "picture":  # cscan, which also writes values, refuses it the same way
        out = run("cscan", missing, "-o", tmp_path / output)
        assert out.returncode == 2 and f"-o {tmp_path / output}: draw a picture (-o .png, .pdf or .svg)" in out.stderr


def test_other_picture_formats_are_written(part, tmp_path):
    path, _ = part
    for name in ("c.pdf", "c.svg"):
        out = run("cscan", path, "-o", tmp_path / name)
        assert out.returncode == 0 and (tmp_path / name).stat().st_size > 0


def test_a_window_outside_the_signals_gives_the_librarys_whole_message(part, tmp_path):
    path, _ = part
    span = "the signals span 1000 to 2196 ns (300 samples, one every 4 ns from tzero 1000 ns); choose start < end"
    for command in (["cscan"], ["psd"]):
        out = run(command[0], path, "-o", tmp_path / "x.png", "--window", "9000", "9500")
        assert out.returncode == 1, out.stderr
        assert out.stderr == (f"vekbase: error: {path}: Invalid time range [9000.000000, 9500.000000] ns: {span} "
                              f"within it\n")


@pytest.mark.parametrize("command", [["cscan", "--map", "tof"], ["bscan", "--line", "3"], ["ascan", "--at", "2", "2"]])
def test_a_gate_outside_the_signals_is_refused_like_a_window(part, tmp_path, command):
    path, _ = part
    out = run(command[0], path, "-o", tmp_path / "x.png", *command[1:], "--gate", "9000", "9500")
    assert out.returncode == 1 and not (tmp_path / "x.png").exists()
    assert out.stderr == (f"vekbase: error: {path}: --gate 9000 9500 holds no sample: the signals span 1000 to "
                          f"2196 ns (300 samples, one every 4 ns from tzero 1000 ns); choose T0 < T1 within it, or "
                          f"place the gate after the interface with --follow\n")


def test_follow_alone_is_the_librarys_level(part, tmp_path):
    from vekbase.scan import FOLLOW

    path, _ = part
    pictures = []
    for level in ([], [str(FOLLOW)]):
        pictures.append(tmp_path / f"tof{len(level)}.png")
        out = run("cscan", path, "-o", pictures[-1], "--map", "tof", "--follow", *level, "--gate", "-20", "80")
        assert (out.returncode, out.stderr) == (0, "")
    assert FOLLOW == 0.2 and pictures[0].read_bytes() == pictures[1].read_bytes()
