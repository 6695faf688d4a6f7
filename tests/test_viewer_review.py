"""A day of review in the viewer, at both window sizes a reviewer's screen has:
the page fits without scrolling, opens on a map that shows the part, reads
out the numbers under the pointer and at the cursor, measures in several
gates dragged on the A-scan, labels with the keyboard and the mouse, says no
to values it cannot take, and exports pictures and data that equal what it
shows.  Everything is compared with the file (h5py) and the library's own
maps (`Scan.gate_maps`, `Scan.gate_windows`)."""

import html
import io
import math
import re

import h5py
import numpy as np
import pytest

import vekbase
from vekbase import Gate, synthetic
from vekbase.gates import SPECTRAL, UNITS
from vekbase.scan import FOLLOW, behind_first_echo
from vekbase.viewer.labelling import HALO
import browser as b

pytestmark = b.in_a_browser()

# The demo's part: a tilted surface whose echo clips at full scale, a layer
# and a delaminated patch whose echo is inverted.
PART = dict(nlines=48, cols=64, scanlen=300, tzero=1500, seed=20261215)
# Grids of other shapes, for the layout.
SHAPES = {"wide.h5vek": (12, 150), "tall.h5vek": (150, 12), "square.h5vek": (40, 40)}
STEP = 0.05  # mm per grid step (50 µm)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("review")
    acq = synthetic.acquisition(PART["nlines"], PART["cols"], PART["scanlen"], tzero=PART["tzero"],
                                seed=PART["seed"])
    vekbase.Scan.from_array(acq.data, vekbase.VEKHeader(**acq.header)).save(folder / "part.h5vek")
    for seed, (name, (nlines, cols)) in enumerate(SHAPES.items()):
        other = synthetic.acquisition(nlines, cols, 200, seed=seed)
        vekbase.Scan.from_array(other.data, vekbase.VEKHeader(**other.header)).save(folder / name)
    return folder, acq


@pytest.fixture(scope="module")
def viewer(files):
    folder, _ = files
    with b.ViewerProcess(folder / "part.h5vek", *(folder / name for name in SHAPES)) as v:
        yield v


@pytest.fixture(scope="module", params=b.WINDOW_SIZES, ids=lambda size: f"{size[0]}x{size[1]}")
def window(request, tmp_path_factory):
    downloads = tmp_path_factory.mktemp("downloads")
    driver = b.chromium(request.param, downloads=downloads)
    yield driver, downloads
    driver.quit()


@pytest.fixture
def page(window, viewer):
    driver, _ = window
    b.open_page(driver, viewer)
    b.wait_shown(driver, "part.h5vek")
    return driver


def samples(path):
    with h5py.File(path, "r") as f:
        return f["data"][:]


def model(page, name, js):
    return page.execute_script(f"const m = {b.MODEL}; return {js}", name)


def glyph_values(page, renderer, *names):
    """Glyph properties of `renderer` given as values (a number, or {value: number} in the page)."""
    found = model(page, renderer, f"[{', '.join(f'm.glyph.{n}' for n in names)}]")
    return [v["value"] if isinstance(v, dict) else v for v in found]


def image_of(page, source):
    shape, values = b.data_of(page, source, "image")
    return np.array(values, dtype=np.float64).reshape(shape)


def click_cell(page, line, col):
    b.click_at(page, *b.screen_point(page, "cscan", (col + 0.5) * STEP, (line + 0.5) * STEP))
    b.wait_for(page, f"return {b.MODEL}.title.text == arguments[1]", "ascan", f"A-scan at line {line}, column {col}",
               what=f"the A-scan at ({line}, {col})")


def watch_messages(page):
    page.execute_script(f"""
        const m = {b.MODEL}; window.__messages = [];
        m.properties.text.change.connect(() => window.__messages.push(m.text));""", "message")


def errors_said(page):
    return [m for m in page.execute_script("return window.__messages") if "#b00020" in m]


VIEWS = ("cscan", "bline", "bcol", "ascan", "readout", "label_panel")
WIDGETS = ("info", "map_note", "file", "map", "palette", "vmin", "vmax", "line", "col", "export_format",
           "export_map", "gate", "gate_start", "gate_end", "gate_reference", "add_gate", "remove_gate", "follow",
           "velocity", "bscan_time", "bscan_from", "bscan_to", "bscan_contrast", "message", "overlay",
           "overlay_mode", "classes", "legend", "class", "new_class", "assign", "erase", "clear", "undo", "redo",
           "save", "save_as_name", "save_as", "predictions_status", "predictions_overlay", "threshold",
           "accept_above", "accept_selection", "next_uncertain", "retrain")
# In the label panel, and not cut by its edges.
PANEL = ("overlay", "overlay_mode", "classes", "legend", "class", "new_class", "assign", "erase", "clear", "undo",
         "redo", "save", "save_as_name", "save_as", "predictions_status", "predictions_overlay", "threshold",
         "accept_above", "accept_selection", "next_uncertain", "retrain")


def outside(page, names, within=None):
    """The views and widgets `names` whose box reaches outside the window (or
    the box of the view `within`), with their boxes."""
    return page.execute_script("""
        const box = (name) => {
          const m = Bokeh.documents[0].get_model_by_name(name);
          const view = m && Bokeh.index.find_one(m);
          return view ? view.el.getBoundingClientRect() : null;
        };
        const frame = arguments[1] ? box(arguments[1]) : {left: 0, top: 0, right: innerWidth, bottom: innerHeight};
        const out = {};
        for (const name of arguments[0]) {
          const r = box(name);
          if (!r) { out[name] = 'not drawn'; continue; }
          if (r.width <= 0 || r.height <= 0 || r.left < frame.left || r.top < frame.top || r.right > frame.right ||
              r.bottom > frame.bottom) { out[name] = [r.left, r.top, r.right, r.bottom]; }
        }
        return out;""", list(names), within)


def test_the_page_fits_the_window_for_every_grid(page):
    from selenium.webdriver.support.ui import Select

    for name in ("part.h5vek", *SHAPES):
        if name != "part.h5vek":
            Select(b.widget_element(page, "file", "input_el")).select_by_visible_text(name)
            b.wait_shown(page, name)
        nlines, cols = SHAPES.get(name, (PART["nlines"], PART["cols"]))
        # The views follow the window's size, reported by the page.
        b.wait_for(page, f"return {b.MODEL}.width == innerWidth && {b.MODEL}.height == innerHeight", "viewport",
                   what="the window's size reported")
        b.next_frame(page)
        sizes = page.execute_script("return [document.documentElement.scrollWidth, innerWidth, "
                                    "document.documentElement.scrollHeight, innerHeight]")
        assert sizes[0] <= sizes[1] and sizes[2] <= sizes[3], (name, sizes)
        assert outside(page, VIEWS + WIDGETS) == {}, name
        assert outside(page, PANEL, within="label_panel") == {}, name
        # Square cells: the C-scan's frame has the grid's aspect (to the pixel).
        width, height = page.execute_script(f"""
            const view = Bokeh.index.find_one({b.MODEL});
            return [view.frame.bbox.width, view.frame.bbox.height];""", "cscan")
        if width > height:
            assert height == pytest.approx(width * nlines / cols, abs=1.5), name
        else:
            assert width == pytest.approx(height * cols / nlines, abs=1.5), name
    # The smaller window leaves less room, but every view keeps a useful size.
    for name, least in (("cscan", 250), ("bline", 250), ("ascan", 550)):
        width = model(page, name, "Bokeh.index.find_one(m).el.getBoundingClientRect().width")
        assert width >= least, name


def test_the_first_map_shows_the_part_behind_its_clipped_surface(page, files):
    folder, acq = files
    scan = vekbase.open_scan(folder / "part.h5vek")
    # absmax is flat on this part: the CLI's rule says so, and the page opens elsewhere.
    assert (scan.image("absmax") >= 127).mean() == 1.0
    assert model(page, "map", "m.value") == "amplitude/0"
    behind = behind_first_echo(scan)  # as a notebook's picture of the scan shows it
    expected = scan.gate_maps([behind], [("amplitude", 0)], follow=FOLLOW)["amplitude", 0]
    shown = image_of(page, "map_source")
    np.testing.assert_array_equal(shown, expected)
    # Not flat, and the delamination stands out from the bonded part around it.
    delaminated = acq.truth.delaminated
    assert np.ptp(shown) > 30
    assert shown[delaminated].min() > shown[~delaminated].max() - 10
    assert np.median(shown[delaminated]) - np.median(shown[~delaminated]) > 30
    note = model(page, "map_note", "m.text")
    assert "absmax is flat here: 100% of the A-scans reach full scale" in note and "gate 1" in note, note
    title = model(page, "cscan", "m.title.text")
    assert title.startswith("gate 1: largest |x|") and \
        f"{behind.start:g} to {behind.end:g} ns on the interface echo" in title, title
    # The gate fields are the gate it was measured in.
    assert [model(page, n, "m.value") for n in ("gate_start", "gate_end", "gate_reference", "follow")] == \
        [behind.start, behind.end, "interface", FOLLOW]


def test_hover_read_outs_are_the_files_samples(page, files):
    folder, _ = files
    data = samples(folder / "part.h5vek")
    scan = vekbase.open_scan(folder / "part.h5vek")
    line, col = 20, 17
    click_cell(page, line, col)
    row = line * PART["cols"] + col
    times = scan.time(row)
    for k in (40, 57, 212):  # before, in and after the surface echo
        read = text = b.hover_values(page, *b.screen_point(page, "ascan", float(times[k]), 0.0))
        value = int(data[row, k])
        assert read["time"] == f"{times[k]:.2f} ns" and read["sample"] == str(k) and read["value"] == str(value), text
        assert read["of full scale"] == f"{100 * value / 127:.1f}%", text
        assert read["level"] == (f"{20 * math.log10(abs(value) / 127):.1f} dB" if value else "-Infinity dB"), text
    # The C-scan: the cell, its value on the map and its class (this part is not labelled yet).
    shown = image_of(page, "map_source")
    read = b.hover_values(page, *b.screen_point(page, "cscan", (col + 0.5) * STEP, (line + 0.5) * STEP))
    assert read == {"line": str(line), "column": str(col), "value": f"{shown[line, col]:g}", "label": "unlabeled"}, read
    # The B-scans: position, cell, time and the sample there.
    first = round((b.data_of(page, "bline_source", "y")[0] - PART["tzero"]) / 4 + 0.5)
    for figure, position, other, along in (("bline", 40, line, "column"), ("bcol", 9, col, "line")):
        k = first + 30
        t = PART["tzero"] + k * 4.0
        read = text = b.hover_values(page, *b.screen_point(page, figure, (position + 0.5) * STEP, t))
        cell = (other, position) if figure == "bline" else (position, other)
        assert read[along] == str(position) and read["time"] == f"{t:.2f} ns", text
        assert read["amplitude"] == str(int(data[cell[0] * PART["cols"] + cell[1], k])), text
        assert float(read["x" if figure == "bline" else "y"]) == pytest.approx((position + 0.5) * STEP, abs=STEP / 2)


def exported_maps(page, downloads, name):
    """The map shown exported in each format the library writes, as `name`:
    (format, (values, attributes)) for each; only netCDF keeps attributes."""
    import tifffile
    import xarray

    for form in (".npy", ".csv", ".tiff", ".nc"):
        b.choose(page, "export_format", form)
        b.press(page, "export_map")
        b.wait_message(page, f"exported the map shown as part-{name}{form}")
        path = downloads / f"part-{name}{form}"
        content = b.downloaded(downloads, path.name)
        attrs = {}
        if form == ".npy":
            found = np.load(io.BytesIO(content))
        elif form == ".csv":
            found = np.loadtxt(io.BytesIO(content), delimiter=",", dtype=np.float32)
        elif form == ".tiff":
            found = tifffile.imread(path)
        else:
            with xarray.open_dataset(path, engine="h5netcdf") as nc:
                found, attrs = nc[name].values, dict(nc[name].attrs)
        yield form, (found, attrs)


def type_gate(page, start, end, reference=None):
    if reference is not None and model(page, "gate_reference", "m.value") != reference:
        b.choose(page, "gate_reference", reference)
    b.type_into(page, "gate_start", f"{start:g}")
    b.type_into(page, "gate_end", f"{end:g}")
    b.wait_for(page, "return [" + ",".join(f"{b.MODEL.replace('arguments[0]', repr(n))}.value" for n in
                                           ("gate_start", "gate_end")) + "].join() == arguments[0]",
               f"{start:g},{end:g}", what="the gate typed")


def readout_rows(page):
    """The read-out table at the cursor as shown: a list of cell texts per row, top to bottom."""
    return page.execute_script(f"""
        const rows = Array.from(Bokeh.index.find_one({b.MODEL}).shadow_el.querySelectorAll('.slick-row'));
        rows.sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top));
        return rows.map(r => Array.from(r.querySelectorAll('.slick-cell')).map(c => c.textContent.trim()));""",
                               "readout")


def formatted(value, form):
    return form.format(value) if np.isfinite(value) else "\u2013"


def test_two_gates_measured_at_the_cursor_and_dragged_on_the_ascan(page, files):
    folder, acq = files
    scan = vekbase.open_scan(folder / "part.h5vek")
    watch_messages(page)
    # The surface echo in gate 1, the bonded interface behind it in gate 2, placed on gate 1's peak.
    type_gate(page, -20, 80, "interface")
    b.press(page, "add_gate")
    b.wait_message(page, "added gate 2")
    type_gate(page, 150, 400, "0")
    b.type_into(page, "velocity", "3000")
    b.wait_message(page, "speed of sound 3000 m/s")
    gates = [Gate(-20, 80, "interface"), Gate(150, 400, 0)]
    requests = [(q, g) for g in (0, 1) for q in ("amplitude", "peak", "polarity", "tof")] + [("thickness", 0, 1)]
    maps = scan.gate_maps(gates, requests, follow=FOLLOW, velocity=3000)
    windows = scan.gate_windows(gates, follow=FOLLOW)
    line, col = (int(v) for v in np.argwhere(acq.truth.delaminated).mean(axis=0).round())
    click_cell(page, line, col)
    shown = f"{windows[1][0][line, col]:.1f}\u2013{windows[1][1][line, col]:.1f}"
    expected = [f"{windows[0][0][line, col]:.1f}\u2013{windows[0][1][line, col]:.1f}", shown, "thickness"]
    deadline = 0
    while [r[1] for r in readout_rows(page)] != expected:  # the table shows the cell clicked
        deadline += 1
        assert deadline < 1000, readout_rows(page)
        b.next_frame(page)
    rows = readout_rows(page)
    for g, cells in enumerate(rows[:2]):
        amplitude = float(maps["amplitude", g][line, col])
        assert cells[0].endswith(f"gate {g + 1}")
        assert cells[1] == f"{windows[g][0][line, col]:.1f}\u2013{windows[g][1][line, col]:.1f}"
        assert cells[2:5] == [f"{amplitude:.0f}", f"{100 * amplitude / 127:.1f}",
                              f"{20 * math.log10(amplitude / 127):.1f}"]
        assert cells[5] == f"{maps['peak', g][line, col]:.0f}"
        assert cells[6] == {1: "+", -1: "\u2212 inverted"}[int(maps["polarity", g][line, col])]
        assert cells[7] == f"{maps['tof', g][line, col]:.2f}"
    assert rows[1][6] == "\u2212 inverted"  # the air gap inverts the interface's echo
    assert rows[2][:3] == ["\u25a0 gate 1 \u2192 2", "thickness", f"{maps['thickness', 0, 1][line, col]:.1f} \u00b5m"]
    # Each gate drawn where it lies along the B-scans.
    line_windows = scan.crop(lines=(line, line + 1)).gate_windows(gates, follow=FOLLOW)
    ys = b.data_of(page, "bline_gate", "ys")
    for g in (0, 1):
        np.testing.assert_array_equal(np.array(ys[2 * g], dtype=np.float32), line_windows[g][0].ravel())
        np.testing.assert_array_equal(np.array(ys[2 * g + 1], dtype=np.float32), line_windows[g][1].ravel())

    # Gate 2's map; then its end dragged later on the A-scan with the mouse.
    b.choose(page, "map", "amplitude/1")
    b.wait_message(page, "map 'amplitude-gate2' computed")
    np.testing.assert_array_equal(image_of(page, "map_source"), maps["amplitude", 1])
    left, right = model(page, "gate_box_1", "[m.left, m.right]")
    assert (left, right) == pytest.approx((windows[1][0][line, col], windows[1][1][line, col]), abs=1e-3)
    before = None
    for edge, target in ((right, right + 60.0), (left, left - 40.0)):
        x, y = b.screen_point(page, "ascan", edge, 0.0)
        x1, _ = b.screen_point(page, "ascan", target, 0.0)
        b.drag(page, [(x, y + 30), ((x + x1) / 2, y + 30), (x1, y + 30)])
        # The map is measured again in the gate moved.
        before = b.wait_for(page, f"const t = {b.MODEL}.text; return t.includes(arguments[1]) && t != arguments[2] ? "
                                  "t : null", "message", "ns on the peak of gate 1; map 'amplitude-gate2' computed",
                            before, what="the drag measured")
        start, end = model(page, "gate_start", "m.value"), model(page, "gate_end", "m.value")
        moved = Gate(start, end, 0)
        expected = scan.gate_maps([gates[0], moved], [("amplitude", 1)], follow=FOLLOW)["amplitude", 1]
        np.testing.assert_array_equal(image_of(page, "map_source"), expected)
    assert end == pytest.approx(400 + 60, abs=2) and start == pytest.approx(150 - 40, abs=2)
    assert errors_said(page) == []


@pytest.mark.parametrize("quantity", SPECTRAL)
def test_spectral_maps_shown_dragged_and_exported(page, window, files, quantity):
    """A gate's spectral map is the library's, over the whole spectrum for a
    band energy; a drag of the gate measures it again, and it is exported as
    shown."""
    folder, _ = files
    _, downloads = window
    scan = vekbase.open_scan(folder / "part.h5vek")
    band = (0.0, scan.samplerate / 2)
    watch_messages(page)
    name = f"{quantity}-gate1"

    def expected():
        gate = Gate(model(page, "gate_start", "m.value"), model(page, "gate_end", "m.value"), "interface")
        return scan.gate_maps([gate], [(quantity, 0)], follow=FOLLOW, band=band)[quantity, 0]

    b.choose(page, "map", f"{quantity}/0")
    before = b.wait_message(page, f"map '{name}' computed")
    first = expected()
    np.testing.assert_array_equal(image_of(page, "map_source"), first)
    assert np.isfinite(first).mean() > 0.9 and np.ptp(first[np.isfinite(first)]) > 0
    title = model(page, "cscan", "m.title.text")
    assert title.startswith(f"gate 1: {quantity.replace('_', ' ')}" if quantity != "band_energy" else
                            f"gate 1: energy of the gated echo in 0-{band[1]:g} MHz"), title
    # The gate's start dragged later on the A-scan: the map shown follows.
    left = model(page, "gate_box_0", "m.left")
    x, y = b.screen_point(page, "ascan", left, 0.0)
    x1, _ = b.screen_point(page, "ascan", left + 40.0, 0.0)
    b.drag(page, [(x, y + 30), ((x + x1) / 2, y + 30), (x1, y + 30)])
    b.wait_for(page, f"const t = {b.MODEL}.text; return t.includes(arguments[1]) && t != arguments[2] ? t : null",
               "message", f"ns on the interface echo; map '{name}' computed", before, what="the drag measured")
    moved = expected()
    assert not np.array_equal(moved, first, equal_nan=True)
    shown = image_of(page, "map_source").astype(np.float32)
    np.testing.assert_array_equal(shown, moved)
    for form, (found, attrs) in exported_maps(page, downloads, name):
        if form == ".nc":
            assert attrs["quantity"] == quantity and attrs["units"] == UNITS[quantity]
            assert list(attrs["band_mhz"]) == list(band) if quantity == "band_energy" else "band_mhz" not in attrs
        np.testing.assert_array_equal(found, shown, err_msg=form)
    assert errors_said(page) == []


def test_keyboard_and_mouse(page, files):
    folder, _ = files
    watch_messages(page)
    # The wheel zooms at once, and the B-scans' positions follow the C-scan's axes.
    assert model(page, "cscan", "m.toolbar.active_scroll.type") == "WheelZoomTool"
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
    from selenium.webdriver.common.action_chains import ActionChains

    x, y = b.screen_point(page, "cscan", 1.0, 1.0)
    ActionChains(page).scroll_from_origin(ScrollOrigin.from_viewport(int(x), int(y)), 0, -300).perform()
    b.wait_for(page, f"return {b.MODEL}.x_range.end < 3.1", "cscan", what="the wheel zooming in")
    b.next_frame(page)
    x0, x1, y0, y1 = model(page, "cscan", "[m.x_range.start, m.x_range.end, m.y_range.start, m.y_range.end]")
    assert model(page, "bline", "[m.x_range.start, m.x_range.end]") == [x0, x1]
    assert model(page, "bcol", "[m.x_range.start, m.x_range.end]") == [y1, y0]
    # Zoomed out, a click beyond the grid picks the nearest cell on its edge.
    for _ in range(3):
        ActionChains(page).scroll_from_origin(ScrollOrigin.from_viewport(int(x), int(y)), 0, 1500).perform()
    b.wait_for(page, f"return {b.MODEL}.x_range.end > 3.6", "cscan", what="the wheel zooming out")
    b.click_at(page, *b.screen_point(page, "cscan", PART["cols"] * STEP + 0.3, 10.5 * STEP))
    b.wait_for(page, f"return {b.MODEL}.title.text == 'A-scan at line 10, column 63'", "ascan",
               what="the nearest cell")
    assert (model(page, "line", "m.value"), model(page, "col", "m.value")) == (10, 63)
    b.toolbar_button(page, "cscan", "Reset").click()
    b.wait_for(page, f"return {b.MODEL}.x_range.start == 0 && {b.MODEL}.x_range.end == {PART['cols'] * STEP}",
               "cscan", what="the C-scan reset")
    b.next_frame(page)

    def box(l0, l1, c0, c1):
        b.drag(page, [b.screen_point(page, "cscan", c0 * STEP + 0.01, l0 * STEP + 0.01),
                      b.screen_point(page, "cscan", c1 * STEP - 0.01, l1 * STEP - 0.01)])
        b.wait_message(page, f"{(l1 - l0) * (c1 - c0)} cells selected")

    def selected():
        return image_of(page, "selection_source").astype(bool)

    def painted():
        return image_of(page, "overlay_source")

    box(2, 6, 3, 9)
    b.press_keys(page, "Escape")
    b.wait_message(page, "selection cleared")
    assert not selected().any()
    box(2, 6, 3, 9)
    b.type_into(page, "new_class", "void")
    b.press(page, "assign")
    b.wait_message(page, "24 cells labelled 'void'")
    assert not selected().any()  # cleared once assigned
    expected = np.full((PART["nlines"], PART["cols"]), -1.0)
    expected[2:6, 3:9] = 1
    np.testing.assert_array_equal(painted(), expected)
    b.press_keys(page, "ctrl+z")
    b.wait_message(page, "undone")
    assert (painted() == -1).all()
    b.press_keys(page, "ctrl+shift+z")
    b.wait_message(page, "redone")
    np.testing.assert_array_equal(painted(), expected)
    box(3, 5, 4, 6)
    b.press_keys(page, "Delete")
    b.wait_message(page, "4 cells unlabeled")
    expected[3:5, 4:6] = -1
    np.testing.assert_array_equal(painted(), expected)
    assert not selected().any()
    # The arrows step the cursor.
    click_cell(page, 7, 7)
    b.press_keys(page, "ArrowDown", "ArrowRight", "ArrowRight")
    b.wait_for(page, f"return {b.MODEL}.title.text == 'A-scan at line 8, column 9'", "ascan", what="the arrows")
    assert errors_said(page) == []
    b.press(page, "undo")  # the page's labels are left as the file's
    b.press(page, "undo")
    b.wait_for(page, f"return {b.MODEL}.disabled", "undo", what="nothing left to undo")


def test_controls_that_say_no(page):
    palette = f"{b.MODEL}.glyph.color_mapper.palette[0]"
    from bokeh.palettes import Greys256, Viridis256
    from vekbase.viewer.cscan import PALETTES

    # A signed map takes the diverging colours; a map without a sign gives them back.
    b.choose(page, "map", "polarity/0")
    b.wait_message(page, "map 'polarity-gate1' computed")
    assert model(page, "palette", "m.value") == "RdBu (diverging)"
    assert page.execute_script(f"return {palette}", "map_image") == PALETTES["RdBu (diverging)"][0]
    b.choose(page, "map", "absmax")
    b.wait_message(page, "map 'absmax' computed")
    assert model(page, "palette", "m.value") == "Viridis"
    assert page.execute_script(f"return {palette}", "map_image") == Viridis256[0]
    b.choose(page, "palette", "Greys")
    b.choose(page, "map", "peak/0")
    b.wait_message(page, "map 'peak-gate1' computed")
    b.choose(page, "map", "amplitude/0")
    b.wait_message(page, "map 'amplitude-gate1' computed")
    assert page.execute_script(f"return {palette}", "map_image") == Greys256[0]
    # A low end above the high end is refused, and the field shows the scale in use.
    b.type_into(page, "vmax", "80")
    b.wait_for(page, f"return {b.MODEL}.glyph.color_mapper.high == 80", "map_image")
    b.type_into(page, "vmin", "95")
    b.wait_message(page, "the colour scale's low end (95) must lie below its high end (80)")
    b.wait_for(page, f"return {b.MODEL}.value == null", "vmin", what="the low end left blank")
    assert model(page, "map_image", "m.glyph.color_mapper.high") == 80
    b.type_into(page, "vmin", "60")
    b.wait_for(page, f"return {b.MODEL}.glyph.color_mapper.low == 60", "map_image")
    # The cursor's fields take whole numbers, and say when a value was held to the grid.
    click_cell(page, 5, 6)
    b.type_into(page, "line", "7.5")
    b.wait_message(page, "the cursor's line is a whole number, not 7.5")
    assert model(page, "line", "m.value") == 5 and model(page, "ascan", "m.title.text").endswith("line 5, column 6")
    b.type_into(page, "col", "500")
    b.wait_message(page, "column 500 is off the grid (columns 0..63): the cursor is at column 63")
    b.wait_for(page, f"return {b.MODEL}.title.text == 'A-scan at line 5, column 63'", "ascan")
    # The B-scans' scale and time window.
    b.type_into(page, "bscan_contrast", "40")
    b.wait_for(page, f"return {b.MODEL}.glyph.color_mapper.high == 40", "bline_image")
    assert model(page, "bline_image", "m.glyph.color_mapper.low") == -40
    b.type_into(page, "bscan_contrast", "400")
    b.wait_message(page, "from -N to +N counts")
    assert model(page, "bscan_contrast", "m.value") == 40
    b.type_into(page, "bscan_to", "1000")  # before the window starts
    b.wait_message(page, "runs from an earlier to a later time")


def test_the_bscans_time_window(page, files):
    folder, _ = files
    scan = vekbase.open_scan(folder / "part.h5vek")
    line, col = 30, 12
    click_cell(page, line, col)
    type_gate(page, 100, 400, "interface")
    b.wait_message(page, "gate 1: 100 to 400 ns")
    # Around the gates (and the interface echo they follow), along both B-scans.
    windows = scan.gate_windows([Gate(100, 400, "interface")], follow=FOLLOW)[0]
    crossing = scan.interface_times(FOLLOW)
    times = [windows[0][line], windows[1][line], windows[0][:, col], windows[1][:, col], crossing[line],
             crossing[:, col]]
    lowest, highest = min(float(np.nanmin(t)) for t in times), max(float(np.nanmax(t)) for t in times)
    for figure in ("bline", "bcol"):
        bottom, top = model(page, figure, "[m.y_range.start, m.y_range.end]")
        # Every gate and the interface within, with a margin of a sixth of their span and a sample.
        margin = (highest - lowest) / 6 + 4.0
        assert lowest - margin < top < lowest and highest < bottom < highest + margin, (figure, top, bottom)
        # The image holds those samples of the file, time down.
        y, dh = b.data_of(page, f"{figure}_source", "y")[0], b.data_of(page, f"{figure}_source", "dh")[0]
        first, stop = round((y - PART["tzero"]) / 4 + 0.5), round((y + dh - PART["tzero"]) / 4 + 0.5)
        assert (y, y + dh) == pytest.approx((top, bottom))
        data = samples(folder / "part.h5vek").reshape(PART["nlines"], PART["cols"], -1)
        part = data[line, :, first:stop] if figure == "bline" else data[:, col, first:stop]
        np.testing.assert_array_equal(image_of(page, f"{figure}_source"), part.T)
    assert model(page, "bline", "m.right.some(r => r.type == 'ColorBar')")
    # Typed: the mode says so and both B-scans show that time.
    b.type_into(page, "bscan_from", "1600")
    b.type_into(page, "bscan_to", "1800")
    b.wait_for(page, f"return {b.MODEL}.value == 'typed'", "bscan_time")
    b.wait_for(page, f"return Math.abs({b.MODEL}.y_range.start - 1802) < 1e-6", "bline",
               what="the time window typed")
    assert model(page, "bline", "m.y_range.end") == pytest.approx(1598)
    b.choose(page, "bscan_time", "all")
    b.wait_for(page, f"return Math.abs({b.MODEL}.y_range.start - {PART['tzero'] + 299.5 * 4}) < 1e-6", "bcol",
               what="the whole A-scan")


def overlay_shown(page):
    return image_of(page, "overlay_source")


def test_labels_stay_readable(page):
    b.drag(page, [b.screen_point(page, "cscan", 10 * STEP + 0.01, 5 * STEP + 0.01),
                  b.screen_point(page, "cscan", 20 * STEP - 0.01, 12 * STEP - 0.01)])
    b.wait_message(page, "70 cells selected")
    b.type_into(page, "new_class", "crack")
    b.press(page, "assign")
    b.wait_message(page, "labelled 'crack'")
    block = np.full((PART["nlines"], PART["cols"]), -1.0)
    block[5:12, 10:20] = 1
    np.testing.assert_array_equal(overlay_shown(page), block)
    # Outlines: only the rim of each class is drawn, opaque, with a dark halo inside it.
    b.choose(page, "overlay_mode", "outline")
    rim = np.full_like(block, -1.0)
    rim[5:12, 10:20] = 1
    rim[6:11, 11:19] = HALO
    rim[7:10, 12:18] = -1
    b.wait_for(page, f"return {b.MODEL}.data.image[0].filter(v => v == 1).length == {int((rim == 1).sum())}",
               "overlay_source", what="the outlines")
    assert glyph_values(page, "overlay_image", "global_alpha") == [1]
    np.testing.assert_array_equal(overlay_shown(page), rim)
    b.choose(page, "overlay_mode", "opaque")
    b.wait_for(page, f"return {b.MODEL}.data.image[0].filter(v => v == 1).length == 70", "overlay_source")
    assert glyph_values(page, "overlay_image", "global_alpha") == [1]
    # A class hidden is not drawn; shown again, it is.
    labels = model(page, "classes", "m.labels")
    assert labels == ["healthy: 0", "crack: 70"]
    checkbox = page.execute_script(f"return Bokeh.index.find_one({b.MODEL}).shadow_el.querySelectorAll('input')[1]",
                                   "classes")
    checkbox.click()
    b.wait_message(page, "classes shown: healthy")
    assert (overlay_shown(page) == -1).all()
    checkbox.click()
    b.wait_message(page, "classes shown: healthy, crack")
    np.testing.assert_array_equal(overlay_shown(page), block)
    b.press(page, "undo")
    b.wait_message(page, "undone")


def test_pictures_and_maps_exported_are_what_is_shown(page, window):
    from PIL import Image

    _, downloads = window
    from selenium.webdriver.common.action_chains import ActionChains

    # A picture of the C-scan, with its axes and colour bar, as the page draws it.
    ActionChains(page).move_to_element_with_offset(b.widget_element(page, "message", "el"), 0, 0).perform()
    name = "part-cscan-amplitude-gate1"
    assert model(page, "cscan", "m.toolbar.tools.find(t => t.type == 'SaveTool').filename") == name
    for view, shown_name in (("cscan", name), ("bline", "part-bscan-along-line")):
        b.toolbar_button(page, view, "Save").click()
        picture = np.asarray(Image.open(io.BytesIO(b.downloaded(downloads, f"{shown_name}.png"))).convert("RGB"))
        shot = np.asarray(Image.open(io.BytesIO(page.get_screenshot_as_png())).convert("RGB"))
        left, top, width, height, bar_left = page.execute_script(f"""
            const view = Bokeh.index.find_one({b.MODEL});
            const r = view.canvas_view.el.getBoundingClientRect();
            const t = view.toolbar_panel.toolbar_view.el.getBoundingClientRect();
            return [r.left, r.top, r.width, r.height, t.left - r.left];""", view)
        assert picture.shape == (round(height), round(width), 3)
        region = shot[round(top):round(top) + picture.shape[0], round(left):round(left) + picture.shape[1]]
        # Everything but the toolbar (a part of the page, not of the picture) is the same.
        same = np.abs(region[:, :int(bar_left)].astype(int) - picture[:, :int(bar_left)]).max(axis=2) <= 2
        assert same.mean() > 0.999, (view, same.mean())
        assert len(np.unique(picture.reshape(-1, 3), axis=0)) > 40  # a map and its colour bar, not a blank
    # The map shown, as data, in each format the library writes.
    shown = image_of(page, "map_source").astype(np.float32)
    for form, (found, attrs) in exported_maps(page, downloads, "amplitude-gate1"):
        if form == ".nc":
            assert attrs["quantity"] == "amplitude" and attrs["units"] == "counts"
            assert "gate 1" in str(attrs["gate_windows"])
        assert found.dtype == np.float32, form
        np.testing.assert_array_equal(found, shown, err_msg=form)
