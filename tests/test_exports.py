"""Maps and labels saved as data and read by the libraries users open them
with (NumPy, tifffile, Pillow, xarray); label images painted in an image tool
read back with their size checked; cscan -o writes the values by extension."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import vekbase
from interop_files import write_scan
from vekbase import exports, labelled

tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")
xr = pytest.importorskip("xarray")


def png(path):
    with Image.open(path) as image:
        return np.asarray(image)


def table_of(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    path = tmp_path_factory.mktemp("exports") / "part.h5vek"
    write_scan(path, 9, 13, 301)
    return vekbase.open_scan(path, lazy=False)


@pytest.fixture(scope="module")
def maps(scan):
    gates = [vekbase.Gate(-20, 80, "interface", name="surface"), vekbase.Gate(800, 1500, "surface", name="far")]
    maps = scan.gate_maps(gates, ["tof", "polarity", "amplitude"])
    assert np.isnan(maps["tof", "far"]).any()  # undefined values must travel too
    return maps


def test_npz_and_netcdf_hold_every_map_with_its_attributes(maps, tmp_path):
    exports.save_maps(tmp_path / "m.npz", maps)
    with np.load(tmp_path / "m.npz") as f:
        assert sorted(f.files) == sorted(labelled.map_name(k) for k in maps)
        for key in maps:
            np.testing.assert_array_equal(f[labelled.map_name(key)], maps[key])
            assert f[labelled.map_name(key)].dtype == maps[key].dtype
    exports.save_maps(tmp_path / "m.nc", maps)
    with xr.open_dataset(tmp_path / "m.nc", engine="h5netcdf") as ds:
        for key in maps:
            np.testing.assert_array_equal(ds[labelled.map_name(key)].values, maps[key])
        assert ds.tof_far.attrs["units"] == "ns" and ds.tof_far.attrs["quantity"] == "tof"
        np.testing.assert_allclose(ds.y, (np.arange(9) + 0.5) * 0.025)


def test_tiff_pages_hold_the_maps_and_the_pixel_size(maps, tmp_path):
    exports.save_maps(tmp_path / "m.tiff", maps)
    with tifffile.TiffFile(tmp_path / "m.tiff") as tif:
        assert len(tif.series) == len(maps)
        for series, key in zip(tif.series, maps):
            np.testing.assert_array_equal(series.asarray(), maps[key])
        page = tif.pages[0]
        assert page.tags["ResolutionUnit"].value == tifffile.RESUNIT.CENTIMETER
        numerator, denominator = page.tags["XResolution"].value
        assert numerator / denominator == pytest.approx(1e4 / 25.0)  # pixels per cm at 25 um
        assert json.loads(page.description)["name"] == "tof_surface"


@pytest.mark.parametrize("ext", [".npy", ".csv"])
def test_one_map_formats(scan, maps, tmp_path, ext):
    image = scan.native._cscan("absmax")
    for values in (image, maps["tof", "far"]):
        path = tmp_path / f"one{ext}"
        exports.save_map(path, values, resolution=25.0)
        got = np.load(path) if ext == ".npy" else np.loadtxt(path, delimiter=",", ndmin=2, dtype=values.dtype)
        np.testing.assert_array_equal(got, values)
    with pytest.raises(ValueError, match=re.escape(f"a {ext} file holds one map, and 6 were given")):
        exports.save_maps(tmp_path / f"all{ext}", maps)


@pytest.mark.parametrize("values, text", [
    (np.zeros(5), "has the shape (5,); a map has two axes"),
    ({"a": np.zeros((2, 3)), "b": np.zeros((3, 2))}, "the maps lie on different grids"),
])
def test_maps_that_are_not_maps(tmp_path, values, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        exports.save_maps(tmp_path / "m.npz", values)
    with pytest.raises(ValueError, match=re.escape("cannot tell the format of maps from the extension '.png'")):
        exports.save_maps(tmp_path / "m.png", np.zeros((2, 2)))


@pytest.mark.parametrize("ext", [".png", ".tiff"])
def test_a_label_image_and_its_table(scan, tmp_path, ext):
    path = tmp_path / f"labels{ext}"
    table = exports.save_label_image(path, scan)
    assert table == str(tmp_path / "labels.json")
    pixels = png(path) if ext == ".png" else tifffile.imread(path)
    values = scan.labels.values.reshape(scan.shape).astype(int)
    assert pixels.shape == scan.shape and pixels.dtype == np.uint8
    np.testing.assert_array_equal(pixels, np.where(values < 0, 255, values))
    record = table_of(table)
    assert [c["name"] for c in record["classes"]] == ["healthy", "void", "delamination"]
    back = exports.read_label_image(path, scan.shape)
    np.testing.assert_array_equal(back.values, scan.labels.values)
    assert back.names == scan.labels.names


def test_a_label_image_painted_in_colour_reads_back(scan, tmp_path):
    path = tmp_path / "labels.png"
    exports.save_label_image(path, scan)
    with Image.open(path) as image:
        painted = image.convert("RGB")  # as an image tool saves it
    void = next(c["color"] for c in table_of(tmp_path / "labels.json")["classes"] if c["name"] == "void")
    painted.paste(tuple(int(void[i:i + 2], 16) for i in (1, 3, 5)), (2, 1, 6, 4))  # columns 2-5, lines 1-3
    painted.save(tmp_path / "painted.png")
    back = exports.read_label_image(tmp_path / "painted.png", scan.shape, table=tmp_path / "labels.json")
    expected = scan.labels.values.reshape(scan.shape).copy()
    expected[1:4, 2:6] = 1
    np.testing.assert_array_equal(back.values.reshape(scan.shape), expected)
    scan.copy().labels = back  # fits the scan


@pytest.mark.parametrize("change, text", [
    (lambda a: a[:, :-1], "the label image is 12 x 9 pixels (width x height); the grid has 13 columns and 9 lines"),
    (lambda a: np.where(a == 1, 7, a), "pixel values [7] are no class of the table"),
    (lambda a: np.stack([a * 0 + 10] * 3, axis=-1), "colours #0a0a0a are no class of the table"),
])
def test_a_label_image_that_does_not_fit(scan, tmp_path, change, text):
    exports.save_label_image(tmp_path / "labels.png", scan)
    pixels = png(tmp_path / "labels.png")
    Image.fromarray(change(pixels).astype(np.uint8)).save(tmp_path / "bad.png")
    with pytest.raises(ValueError, match=re.escape(text)):
        exports.read_label_image(tmp_path / "bad.png", scan.shape, table=tmp_path / "labels.json")


@pytest.mark.parametrize("ext", [".npz", ".png"])
def test_one_mask_per_class(scan, tmp_path, ext):
    written = exports.save_masks(tmp_path / f"mask{ext}", scan)
    grid = scan.labels.values.reshape(scan.shape)
    if ext == ".npz":
        with np.load(written[0]) as f:
            assert sorted(f.files) == ["delamination", "healthy", "void"]
            np.testing.assert_array_equal(f["void"], grid == 1)
    else:
        assert written == [str(tmp_path / f"mask-{n}.png") for n in ("healthy", "void", "delamination")]
        np.testing.assert_array_equal(png(written[2]) == 255, grid == 2)


def test_files_replace_older_ones_only_when_complete(tmp_path, monkeypatch):
    path = tmp_path / "m.npy"
    exports.save_map(path, np.ones((2, 2)))
    with pytest.raises(ValueError):
        exports.save_maps(path, {"a": np.ones((2, 2)), "b": np.ones((2, 2))})  # refused before writing

    def full_disk(f, values):
        f.write(b"\x93NUMPY partial")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(np, "save", full_disk)
    with pytest.raises(OSError, match="No space left"):
        exports.save_map(path, np.zeros((2, 2)))
    monkeypatch.undo()
    np.testing.assert_array_equal(np.load(path), np.ones((2, 2)))
    assert os.listdir(tmp_path) == ["m.npy"]


def run(*args):
    return subprocess.run([sys.executable, "-m", "vekbase", *map(str, args)], capture_output=True, text=True)


@pytest.mark.parametrize("ext", [".tiff", ".npy", ".npz", ".csv", ".nc"])
def test_cscan_writes_the_values_for_a_data_extension(scan, tmp_path, ext):
    out = tmp_path / f"map{ext}"
    result = run("cscan", scan.path, "-o", out, "--window", 1600, 2400)
    assert result.returncode == 0, result.stderr
    expected = vekbase.io.open_scan(scan.path).native._cscan("absmax", (1600.0, 2400.0))
    if ext == ".tiff":
        got = tifffile.imread(out)
    elif ext == ".npy":
        got = np.load(out)
    elif ext == ".npz":
        got = np.load(out)["absmax"]
    elif ext == ".csv":
        got = np.loadtxt(out, delimiter=",")
    else:
        with xr.open_dataset(out, engine="h5netcdf") as ds:
            got = ds.absmax.values
            assert ds.absmax.attrs["window_ns"].tolist() == [1600.0, 2400.0]
    np.testing.assert_array_equal(got, expected)


def test_cscan_writes_a_gate_map_and_refuses_picture_options_for_data(scan, tmp_path):
    result = run("cscan", scan.path, "-o", tmp_path / "tof.npy", "--map", "tof", "--gate", -20, 80, "--follow", 0.2)
    assert result.returncode == 0, result.stderr
    gates = [vekbase.Gate(-20, 80, "interface")]
    np.testing.assert_array_equal(np.load(tmp_path / "tof.npy"), scan.gate_maps(gates, ["tof"])["tof", 0])
    for option in (["--cmap", "gray"], ["--labels"], ["--vmax", "3"]):
        result = run("cscan", scan.path, "-o", tmp_path / "m.csv", *option)
        assert result.returncode == 2 and f"{option[0]} styles a picture; -o" in result.stderr
    result = run("cscan", scan.path, "-o", tmp_path / "m.jpeg")
    assert result.returncode == 2 and "draw a picture (-o .png, .pdf or .svg) or write the values" in result.stderr
    assert sorted(os.listdir(tmp_path)) == ["tof.npy"]
