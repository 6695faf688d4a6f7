"""xarray opens scan and dataset files through the vekbase engine: lazy
signals read through the partial reader, coordinates in mm and ns, labels,
start indices and the header; Scan.to_xarray and GateMaps.to_xarray for
objects in memory.  Every value is compared with the library's own reads."""

import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

import vekbase
from interop_files import LAYOUTS, write_scan
from vekbase import labelled

xr = pytest.importorskip("xarray")
pytest.importorskip("dask.array")


@pytest.fixture(scope="module", params=list(LAYOUTS), ids=list(LAYOUTS))
def scan_file(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("xarray") / "part.h5vek"
    write_scan(path, *LAYOUTS[request.param])
    return str(path)


@pytest.fixture(scope="module")
def scan(scan_file):
    return vekbase.open_scan(scan_file, lazy=False)


def grid(scan):
    return scan.data.reshape(scan.nlines, scan.cols, scan.scanlen)


def test_a_scan_file_opens_with_its_coordinates_labels_starts_and_header(scan_file, scan):
    with xr.open_dataset(scan_file, engine="vekbase") as ds:
        assert ds.signals.dims == ("y", "x", "t") and ds.signals.dtype == np.int8
        # Cell centres in mm, as the viewer and cscan place them; the sample clock in ns.
        np.testing.assert_array_equal(ds.y, (np.arange(scan.nlines) + 0.5) * 0.025)
        np.testing.assert_array_equal(ds.x, (np.arange(scan.cols) + 0.5) * 0.025)
        np.testing.assert_array_equal(ds.t, 1500 + np.arange(scan.scanlen) * 1000 / 250.0)
        assert ds.y.attrs["units"] == "mm" and ds.t.attrs["units"] == "ns"
        np.testing.assert_array_equal(ds.labels, scan.labels.values.reshape(scan.shape))
        assert ds.labels.attrs["class_names"] == ["healthy", "void", "delamination"]
        assert ds.labels.attrs["flag_meanings"] == "unlabeled healthy void delamination"
        np.testing.assert_array_equal(ds.starts, scan.starts.reshape(scan.shape))
        assert labelled.header_from_attributes(ds.attrs) == scan.header
        assert ds.attrs["cellid"] == "cell 7" and ds.attrs["operator"] == "ab" and ds.attrs["steps"] == "[1,2]"
        # Nothing of the signals is read until asked for.
        assert not isinstance(ds.signals.variable._data, np.ndarray)
        np.testing.assert_array_equal(ds.signals.load(), grid(scan))


SELECTIONS = {
    "one A-scan": dict(y=2, x=3),
    "one sample": dict(y=-1, x=-1, t=-1),
    "a window of every signal": dict(t=slice(100, 300)),
    "a rectangle": dict(y=slice(1, 3), x=slice(2, 11)),
    "strided": dict(y=slice(None, None, 2), x=slice(1, None, 3), t=slice(5, 290, 7)),
    "lists in any order": dict(y=[3, 0, 3], x=[4, 1], t=[200, 0, 17]),
    "reversed": dict(x=slice(None, None, -1), t=slice(30, 10, -1)),
    "empty": dict(y=slice(2, 2)),
}


@pytest.mark.parametrize("selection", SELECTIONS.values(), ids=list(SELECTIONS))
def test_isel_reads_what_numpy_indexing_gives(scan_file, scan, selection):
    reference = xr.DataArray(grid(scan), dims=("y", "x", "t")).isel(selection).values
    with xr.open_dataset(scan_file, engine="vekbase") as ds:
        got = ds.signals.isel(selection).values
    assert got.shape == reference.shape
    np.testing.assert_array_equal(got, reference)


def test_one_a_scan_reads_one_row_and_equals_scan_signal(scan_file, scan, monkeypatch):
    from vekbase.io import RowReader

    reads = []
    real = RowReader.read

    def spy(self, start, stop, **kwargs):
        reads.append((start, stop))
        return real(self, start, stop, **kwargs)

    monkeypatch.setattr(RowReader, "read", spy)
    with xr.open_dataset(scan_file, engine="vekbase") as ds:
        a_scan = ds.signals.isel(y=scan.nlines - 1, x=2).values
    np.testing.assert_array_equal(a_scan, vekbase.open_scan(scan_file).signal(scan.nlines - 1, 2))
    assert reads == [((scan.nlines - 1) * scan.cols + 2, (scan.nlines - 1) * scan.cols + 3)]


def test_sel_by_mm_and_ns_and_the_time_window(scan_file, scan):
    t = 1500 + np.arange(scan.scanlen) * 4.0
    with xr.open_dataset(scan_file, engine="vekbase") as ds:
        point = ds.signals.sel(y=0.0625, x=0.0375, method="nearest").values
        np.testing.assert_array_equal(point, grid(scan)[2, 1])
        window = ds.signals.sel(t=slice(1600.0, 2400.0)).values  # both ends included by label
        inside = (t >= 1600.0) & (t <= 2400.0)
        np.testing.assert_array_equal(window, grid(scan)[:, :, inside])
        # The samples Scan.window keeps between two sample times (the end's excluded).
        lazy = vekbase.open_scan(scan_file)
        np.testing.assert_array_equal(ds.signals.isel(t=slice(25, 225)).values.reshape(len(scan), -1),
                                      lazy.window(t[25], t[225]))


def test_chunk_makes_dask_arrays_on_the_file_chunks(scan_file, scan):
    from vekbase.io import RowReader

    rows = RowReader(scan_file).chunk_rows
    with xr.open_dataset(scan_file, engine="vekbase", chunks={}) as ds:
        chunks = ds.signals.chunks
        assert chunks[2] == (scan.scanlen,)
        if rows >= scan.cols:  # whole lines, as many as a file chunk holds
            assert set(chunks[1]) == {scan.cols} and chunks[0][0] == min(scan.nlines, rows // scan.cols)
        else:  # runs of a line's columns, one file chunk each
            assert chunks[0][0] == 1 and chunks[1][0] == rows
        assert int(ds.signals.sum().compute()) == int(scan.data.sum(dtype=np.int64))
        # Worker processes get the graph pickled: the lazy array travels as its file's path.
        np.testing.assert_array_equal(pickle.loads(pickle.dumps(ds.signals)).values, grid(scan))
    with xr.open_dataset(scan_file, engine="vekbase") as ds:
        np.testing.assert_array_equal(ds.chunk({"y": 2}).signals.max("t").compute(), grid(scan).max(axis=2))


def test_drop_variables_and_the_files_the_engine_claims(scan_file):
    from vekbase.xarray_backend import VekbaseBackendEntrypoint

    with xr.open_dataset(scan_file, engine="vekbase", drop_variables=["starts"]) as ds:
        assert set(ds.data_vars) == {"signals", "labels"}
    claims = VekbaseBackendEntrypoint().guess_can_open
    assert claims(scan_file) and claims("A.H5VEK") and claims("set.h5vekd")
    assert not claims("set.H5VEKD") and not claims("part.nc") and not claims(b"\x89HDF")


def test_to_xarray_of_a_loaded_scan_is_a_view_and_of_a_lazy_one_reads_its_file(scan_file, scan):
    loaded = vekbase.open_scan(scan_file, lazy=False)
    ds = loaded.to_xarray()
    with xr.open_dataset(scan_file, engine="vekbase") as opened:
        xr.testing.assert_identical(ds, opened.load())
    loaded.data[0, 0] = 99
    assert ds.signals.values[0, 0, 0] == 99
    lazy = vekbase.open_scan(scan_file)
    ds = lazy.to_xarray()
    np.testing.assert_array_equal(ds.signals.isel(y=1).values, grid(scan)[1])
    assert not lazy.loaded


def test_a_scan_without_start_indices_or_resolution():
    rng = np.random.default_rng(2)
    # Resolution 0, as files of other programs hold it (a header built here needs one).
    header = vekbase.VEKHeader(4, 3, 9, 100.0, 0, 0.0)
    ds = vekbase.Scan(vekbase.VEKScan.from_data(rng.integers(-128, 128, (12, 9)).astype(np.int8), header)).to_xarray()
    assert "starts" not in ds and ds.x.attrs["units"] == "grid steps"
    np.testing.assert_array_equal(ds.x, [0.5, 1.5, 2.5, 3.5])
    np.testing.assert_array_equal(ds.t, np.arange(9) * 10.0)
    assert ds.labels.attrs["class_names"] == ["healthy"] and (ds.labels == -1).all()


def test_gate_maps_to_xarray(scan):
    gates = [vekbase.Gate(-20, 80, "interface", name="surface"), vekbase.Gate(20, 160, "surface", name="back")]
    maps = scan.gate_maps(gates, ["tof", "polarity", ("thickness", 0, 1)], velocity=6000.0)
    ds = maps.to_xarray()
    assert set(ds.data_vars) == {"tof_surface", "tof_back", "polarity_surface", "polarity_back",
                                 "thickness_surface_back"}
    for key in maps:
        variable = ds[labelled.map_name(key)]
        np.testing.assert_array_equal(variable.values, maps[key])
        assert variable.dtype == maps[key].dtype and variable.dims == ("y", "x")
    assert ds.tof_back.attrs["units"] == "ns" and ds.tof_back.attrs["gates"] == ["back"]
    assert ds.thickness_surface_back.attrs["gate_windows"][1] == "20 to 160 ns from the peak of gate 'surface'"
    np.testing.assert_array_equal(ds.x, (np.arange(scan.cols) + 0.5) * 0.025)


@pytest.fixture(scope="module")
def dataset_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("xarray-dataset")
    write_scan(folder / "a.h5vek", 3, 5, 301, seed=1)
    write_scan(folder / "b.h5vek", 2, 7, 250, seed=2)
    d = vekbase.Dataset.from_scans([str(folder / "a.h5vek"), str(folder / "b.h5vek")])
    d.split(0.3, by="random", seed=4)
    d.save(folder / "set.h5vekd")
    return str(folder / "set.h5vekd")


def test_a_dataset_file_opens_with_its_provenance_and_split(dataset_file):
    d = vekbase.Dataset.load(dataset_file)
    with xr.open_dataset(dataset_file, engine="vekbase") as ds:
        assert ds.X.dims == ("signal", "sample")
        np.testing.assert_array_equal(ds.X.isel(signal=slice(3, 20), sample=slice(0, 250, 3)).values,
                                      d.X[3:20, 0:250:3])
        np.testing.assert_array_equal(ds.X.values, d.X)
        np.testing.assert_array_equal(ds.labels, d.labels.values)
        assert ds.labels.attrs["class_names"] == d.label_names
        np.testing.assert_array_equal(ds.cube, d.cube_ids)
        within = [np.arange(nl * nc) for nl, nc in d.cube_shapes]
        np.testing.assert_array_equal(ds.line, np.concatenate([w // nc for w, (_, nc) in zip(within, d.cube_shapes)]))
        np.testing.assert_array_equal(ds.col, np.concatenate([w % nc for w, (_, nc) in zip(within, d.cube_shapes)]))
        np.testing.assert_array_equal(np.c_[ds.cube_nlines, ds.cube_cols], d.cube_shapes)
        np.testing.assert_array_equal(ds.scanlen, d.scanlens)
        np.testing.assert_array_equal(ds.train_indices, d.train_indices)
        np.testing.assert_array_equal(ds.test_indices, d.test_indices)
        assert '"by"' in ds.attrs["split_settings"]


@pytest.mark.parametrize("name, error, text", [
    ("missing.h5vek", FileNotFoundError, "missing.h5vek"),
    ("notes.txt", ValueError, "not a scan file (.h5vek) or a dataset file (.h5vekd)"),
])
def test_errors_name_the_file(tmp_path, name, error, text):
    (tmp_path / "notes.txt").write_text("hello")
    from vekbase.xarray_backend import open_file

    with pytest.raises(error, match=re.escape(text)):
        open_file(tmp_path / name)


def test_a_damaged_file_is_refused(tmp_path):
    bad = tmp_path / "bad.h5vek"
    bad.write_bytes(b"\x89HDF\r\n\x1a\n" + bytes(200))
    with pytest.raises((ValueError, RuntimeError), match=re.escape(str(bad))):
        xr.open_dataset(bad, engine="vekbase")


def test_the_entry_point_is_registered_and_import_vekbase_imports_no_adapter_library():
    code = ("import sys, importlib.metadata as m, vekbase\n"
            "names = [e.name for e in m.entry_points(group='xarray.backends')]\n"
            "print('vekbase' in names, [x for x in ('xarray', 'zarr', 'tifffile', 'dask', 'PIL', 'h5netcdf') "
            "if x in sys.modules])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split("\n")[0] == "True []"
