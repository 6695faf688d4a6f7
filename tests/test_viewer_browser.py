"""The viewer as a person meets it: `vekbase view` started on a generated scan,
its page in headless Chromium, clicked, typed into and dragged over, and what
the page shows compared with the file (h5py) and the library's own maps."""

import hashlib
import os
import re
import signal
import subprocess
import sys

import h5py
import numpy as np
import pytest
from bokeh.palettes import Greys256

import vekbase
from vekbase import synthetic
from vekbase.scan import FOLLOW
import browser as b
from browser import driver, viewer  # noqa: F401  (fixtures)

pytestmark = b.in_a_browser()

NLINES, COLS, SCANLEN = 36, 52, 300
GATE = (150.0, 420.0)


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    """A synthetic acquisition whose amplitudes fade across the grid (so the first
    map is not flat), with a healthy block labelled already."""
    acq = synthetic.acquisition(NLINES, COLS, SCANLEN, seed=3)
    fade = np.linspace(0.15, 0.9, NLINES * COLS, dtype=np.float32)[:, None]
    data = np.clip(np.rint(acq.data * fade), -128, 127).astype(np.int8)
    values = np.full((NLINES, COLS), -1, np.int8)
    values[30:, 40:] = 0
    labels = vekbase.Labels(values.ravel(), ["healthy"])
    path = tmp_path_factory.mktemp("viewer") / "part.h5vek"
    vekbase.Scan.from_array(data, vekbase.VEKHeader(**acq.header), labels).save(path)
    return path


@pytest.fixture
def page(driver, viewer):
    b.open_page(driver, viewer)
    b.wait_shown(driver)
    return driver


def file_samples(path):
    with h5py.File(path, "r") as f:
        return f["data"][:], f["labels"][:], [n.decode() for n in f["label_names"][:]]


def palette_colour(value, low, high, palette):
    n = len(palette)
    k = int(np.floor((value - low) * n / (high - low))) if high > low else 0
    return b.rgb(palette[min(max(k, 0), n - 1)])


def test_first_map_is_drawn(page, scan_file, tmp_path):
    data, _, _ = file_samples(scan_file)
    expected = np.abs(data.astype(np.int16)).max(axis=1).clip(max=127).reshape(NLINES, COLS)
    shape, values = b.data_of(page, "map_source", "image")
    assert shape == [NLINES, COLS]
    np.testing.assert_array_equal(np.array(values).reshape(shape), expected)

    # The screenshot is a picture, not a blank page.
    from PIL import Image

    shot = tmp_path / "page.png"
    page.save_screenshot(str(shot))
    pixels = np.asarray(Image.open(shot).convert("RGB")).reshape(-1, 3)
    assert len(np.unique(pixels, axis=0)) > 50

    # The canvas holds the image: at cell centres away from the cursor lines and
    # the labelled block, the pixel is the colour the mapper gives the cell.
    low, high, palette = page.execute_script(
        f"const m = {b.MODEL}.glyph.color_mapper; return [m.low, m.high, m.palette]", "map_image")
    step = 0.05
    checked = 0
    for line in range(2, 30, 3):
        for col in range(2, 40, 3):
            x, y = page.execute_script(f"""
                const view = Bokeh.index.find_one({b.MODEL});
                return [view.frame.x_scale.compute(arguments[1]), view.frame.y_scale.compute(arguments[2])];""",
                                       "cscan", (col + 0.5) * step, (line + 0.5) * step)
            pixel = page.execute_script(f"""
                const view = Bokeh.index.find_one({b.MODEL});
                const canvas = view.canvas_view.compose().canvas;
                return Array.from(canvas.getContext('2d').getImageData(arguments[1], arguments[2], 1, 1).data);""",
                                        "cscan", int(x), int(y))
            want = palette_colour(expected[line, col], low, high, palette)
            assert np.abs(np.array(pixel[:3]) - want).max() <= 2, (line, col, pixel, want)
            checked += 1
    assert checked > 100


def click_cell(page, line, col, step=0.05):
    x, y = b.screen_point(page, "cscan", (col + 0.5) * step, (line + 0.5) * step)
    b.click_at(page, x, y)


def wait_cursor(page, line, col):
    b.wait_for(page, f"return {b.MODEL}.title.text == arguments[1]", "ascan", f"A-scan at line {line}, column {col}",
               what=f"the A-scan at ({line}, {col})")


def test_click_shows_the_ascan_and_both_bscans(page, scan_file):
    data, _, _ = file_samples(scan_file)
    scan = vekbase.open_scan(scan_file)
    page.execute_script(f"""
        const m = {b.MODEL}; window.__messages = [];
        m.properties.text.change.connect(() => window.__messages.push(m.text));""", "message")
    page.execute_script(f"""
        const m = {b.MODEL};
        m.title.properties.text.change.connect(() => window.__titles.push(m.title.text));""", "ascan")
    for line, col in ((7, 11), (35, 51), (0, 0)):
        page.execute_script("window.__titles = []")
        click_cell(page, line, col)
        wait_cursor(page, line, col)
        # The views go straight to the cell clicked (no A-scan drawn on the way,
        # at the new line and the old column).
        assert page.execute_script("return window.__titles") == [f"A-scan at line {line}, column {col}"]
        row = line * COLS + col
        np.testing.assert_array_equal(b.data_of(page, "ascan_source", "x"), data[row])
        np.testing.assert_allclose(b.data_of(page, "ascan_source", "t"), scan.time(row))
        b.wait_for(page, f"return {b.MODEL}.title.text.endsWith(' ' + arguments[1])", "bcol", str(col))
        shape, values = b.data_of(page, "bline_source", "image")
        np.testing.assert_array_equal(np.array(values).reshape(shape), data[line * COLS:(line + 1) * COLS].T)
        shape, values = b.data_of(page, "bcol_source", "image")
        np.testing.assert_array_equal(np.array(values).reshape(shape), data[col::COLS].T)

    # Arrow keys step the cursor; the views follow.
    from selenium.webdriver.common.keys import Keys

    page.find_element("tag name", "body").send_keys(Keys.ARROW_DOWN, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
    wait_cursor(page, 1, 2)
    np.testing.assert_array_equal(b.data_of(page, "ascan_source", "x"), data[1 * COLS + 2])
    # A click on a B-scan moves the cursor along it: to that column of the line, that line of the column.
    t = float(scan.time(0)[100])
    b.click_at(page, *b.screen_point(page, "bline", (40 + 0.5) * 0.05, t))
    wait_cursor(page, 1, 40)
    b.click_at(page, *b.screen_point(page, "bcol", (20 + 0.5) * 0.05, t))
    wait_cursor(page, 20, 40)
    np.testing.assert_array_equal(b.data_of(page, "ascan_source", "x"), data[20 * COLS + 40])
    # A click is no failed selection: nothing the page said meanwhile is an error.
    messages = page.execute_script("return window.__messages")
    assert not [m for m in messages if "#b00020" in m], messages


def choose(page, name, value):
    from selenium.webdriver.support.ui import Select

    Select(b.widget_element(page, name, "input_el")).select_by_value(value)


def test_moving_the_gate_recomputes_the_map(page, scan_file):
    choose(page, "map", "amplitude")
    b.wait_message(page, "map 'amplitude' computed")
    native = vekbase.open_scan(scan_file).native
    crossing = native._gate_maps([(-1e6, 1e6, "tzero")], [("crossing", 0)], follow=FOLLOW, threshold=FOLLOW)[0]
    # At (0, 0) the echoes stay below the interface level: no crossing, no gate to draw.
    assert np.isnan(crossing[0, 0])
    assert not page.execute_script(f"return {b.MODEL}.visible", "gate_box")
    click_cell(page, 25, 40)
    wait_cursor(page, 25, 40)
    for start, end, reference in ((100.0, 400.0, "interface"), (*GATE, "interface"), (1500.0, 1900.0, "tzero")):
        if reference != page.execute_script(f"return {b.MODEL}.value", "gate_reference"):
            choose(page, "gate_reference", reference)
        b.type_into(page, "gate_start", f"{start:g}")
        b.type_into(page, "gate_end", f"{end:g}")
        b.wait_message(page, f"gate {start:g} to {end:g} ns")
        expected = native._gate_maps([(start, end, reference)], [("amplitude", 0)], follow=FOLLOW, threshold=FOLLOW)[0]
        shape, values = b.data_of(page, "map_source", "image")
        np.testing.assert_array_equal(np.array(values, dtype=np.float32).reshape(shape), expected)
        # The A-scan's gate box sits where the gate is, from the interface crossing when following.
        base = float(crossing[25, 40]) if reference == "interface" else 0.0
        left, right = page.execute_script(f"const g = {b.MODEL}; return [g.left, g.right]", "gate_box")
        assert left == pytest.approx(base + start, abs=1e-3) and right == pytest.approx(base + end, abs=1e-3)


def test_polarity_has_the_command_lines_colours(page):
    """Inverted echoes (-1) are blue and normal ones (+1) red, as in `vekbase cscan --map polarity`."""
    choose(page, "map", "polarity")
    b.wait_message(page, "map 'polarity' computed")
    mapper = f"{b.MODEL}.glyph.color_mapper"
    b.wait_for(page, f"return {mapper}.palette.length == 11", "map_image", what="the diverging colours")
    low, high, palette = page.execute_script(f"const m = {mapper}; return [m.low, m.high, m.palette]", "map_image")
    inverted, normal = (palette_colour(v, low, high, palette) for v in (-1, 1))
    assert inverted[2] > inverted[0] and normal[0] > normal[2], (inverted, normal)


def test_paint_a_box_undo_redo_save_and_read_back(page, scan_file, tmp_path):
    _, before, names_before = file_samples(scan_file)
    step = 0.05
    l0, l1, c0, c1 = 4, 13, 6, 21  # cells [l0, l1) x [c0, c1)
    corners = [b.screen_point(page, "cscan", c0 * step + 0.01, l0 * step + 0.01),
               b.screen_point(page, "cscan", c1 * step - 0.01, l1 * step - 0.01)]
    (x0, y0), (x1, y1) = corners
    b.drag(page, [(x0, y0), ((x0 + x1) / 2, (y0 + y1) / 2), (x1, y1)])
    b.wait_message(page, f"{(l1 - l0) * (c1 - c0)} cells selected")
    b.type_into(page, "new_class", "void")
    b.press(page, "assign")
    b.wait_message(page, "cells labelled 'void'")
    expected = before.reshape(NLINES, COLS).copy()
    expected[l0:l1, c0:c1] = 1

    def overlay():
        shape, values = b.data_of(page, "overlay_source", "image")
        return np.array(values, dtype=np.int8).reshape(shape)

    np.testing.assert_array_equal(overlay(), expected)
    assert "void: 135" in page.execute_script(f"return {b.MODEL}.text", "legend")
    # The hover read-out names the cell, its value on the map and its class.
    image = np.array(b.data_of(page, "map_source", "image")[1]).reshape(NLINES, COLS)
    for line, col, name in ((l0 + 2, c0 + 3, "void"), (l1 + 1, c1 + 2, "unlabeled"), (32, 45, "healthy")):
        text = " ".join(b.hover_text(page, *b.screen_point(page, "cscan", (col + 0.5) * step,
                                                           (line + 0.5) * step)).split())
        assert f"line: {line} column: {col} value: {image[line, col]:g} label: {name}" in text, text
    b.press(page, "undo")
    b.wait_message(page, "undone")
    np.testing.assert_array_equal(overlay(), before.reshape(NLINES, COLS))
    b.press(page, "redo")
    b.wait_message(page, "redone")
    np.testing.assert_array_equal(overlay(), expected)

    b.press(page, "save")
    b.wait_message(page, "saved the labels to part.h5vek")
    assert "samples copied as stored" in b.message(page)
    data, after, names = file_samples(scan_file)
    assert names == names_before + ["void"]
    changed = np.flatnonzero(after != before)
    np.testing.assert_array_equal(np.sort(changed), np.flatnonzero(expected.ravel() != before))
    np.testing.assert_array_equal(after, expected.ravel())

    # The labels are the file's: `vekbase info` counts them, a dataset carries them.
    info = subprocess.run([sys.executable, "-m", "vekbase", "info", str(scan_file)], capture_output=True, text=True)
    assert "void 135" in info.stdout, info.stdout + info.stderr
    dataset = vekbase.Dataset.from_files([scan_file], tmp_path / "pooled.h5vekd")
    assert dataset.counts()["void"] == 135


def test_hostile_requests_get_a_message_and_the_server_goes_on(page, viewer, scan_file):
    cases = [
        ("line", 10**9, "no A-scan at line 1000000000"),
        ("col", -3, "no A-scan at line"),
        ("file", "../../etc/passwd", "choose one of the files listed"),
        ("map", "rm -rf", "choose one of the maps listed"),
        ("follow", 7.0, "the interface level is a fraction of full scale"),
        ("new_class", "x" * 10_000, "a class name of 10000 characters is longer than the 64 allowed"),
        ("save_as_name", "../escape.h5vek", "save as takes a plain file name"),
    ]
    for name, value, text in cases:
        b.set_value(page, name, value)
        if name == "new_class":
            b.press(page, "clear")
            b.drag(page, [b.screen_point(page, "cscan", 0.01, 0.01), b.screen_point(page, "cscan", 0.2, 0.2)])
            b.wait_message(page, "cells selected")
            b.press(page, "assign")
        if name == "save_as_name":
            b.press(page, "save_as")
        b.wait_message(page, text)
    b.type_into(page, "gate_start", "900")
    b.type_into(page, "gate_end", "300")
    b.wait_message(page, "is empty or reversed")
    # A selection event with a geometry no tool sends.
    page.execute_script(f"""
        const ev = Bokeh.require('core/bokeh_events');
        {b.MODEL}.trigger_event(new ev.SelectionGeometry({{type: 'poly', x: [1, 2], y: [NaN, 1]}}, true));""",
                        "cscan")
    b.wait_message(page, "a lasso needs at least three points")

    # Two saves at once: the second is refused while the first runs.  The server
    # is paused while the page sends both clicks, so that they reach it
    # together however quickly the first save would end.
    page.execute_script(f"""
        const m = {b.MODEL}; window.__messages = [];
        m.properties.text.change.connect(() => window.__messages.push(m.text));""", "message")
    os.kill(viewer.proc.pid, signal.SIGSTOP)
    try:
        page.execute_script(f"const el = Bokeh.index.find_one({b.MODEL}).button_el; el.click(); el.click();", "save")
    finally:
        os.kill(viewer.proc.pid, signal.SIGCONT)
    b.wait_for(page, "return window.__messages.some(t => t.includes('saved the labels'))", what="the save")
    messages = page.execute_script("return window.__messages")
    assert any("a save is already running" in t for t in messages), messages

    # Still serving: a click shows its A-scan.
    click_cell(page, 20, 30)
    wait_cursor(page, 20, 30)


def toolbar_button(page, figure, title):
    return page.execute_script(f"""
        const toolbar = Bokeh.index.find_one({b.MODEL}).toolbar_panel.toolbar_view;
        return Array.from(toolbar.shadow_el.querySelectorAll('[title]')).find(e => e.title == arguments[1]);""",
                               figure, title)


def overlay(page):
    shape, values = b.data_of(page, "overlay_source", "image")
    return np.array(values, dtype=np.int8).reshape(shape)


def test_lasso_erase_colours_overlay_and_save_as(page, scan_file):
    from selenium.webdriver.support.ui import Select

    data, before, names = file_samples(scan_file)
    step = 0.05
    expected = before.reshape(NLINES, COLS).copy()

    # An L-shaped lasso along cell edges takes the cells inside it; an existing
    # class is assigned from the list.
    toolbar_button(page, "cscan", "Lasso Select").click()
    corners = [(8, 2), (20, 2), (20, 10), (14, 10), (14, 16), (8, 16)]  # (column, line) on cell edges
    points = [b.screen_point(page, "cscan", c * step, l * step) for c, l in corners]
    b.drag(page, points + [points[0]])
    b.wait_message(page, "cells selected")
    chosen = np.zeros((NLINES, COLS), bool)
    chosen[2:10, 8:20] = chosen[10:16, 8:14] = True
    shape, selected = b.data_of(page, "selection_source", "image")
    np.testing.assert_array_equal(np.array(selected, bool).reshape(shape), chosen)
    Select(b.widget_element(page, "class", "input_el")).select_by_visible_text("healthy")
    b.press(page, "assign")
    b.wait_message(page, f"{int((chosen & (expected != 0)).sum())} cells labelled 'healthy'")
    expected[chosen] = 0
    np.testing.assert_array_equal(overlay(page), expected)

    # A box inside it erased: those cells are unlabeled again.
    toolbar_button(page, "cscan", "Box Select").click()
    b.drag(page, [b.screen_point(page, "cscan", 10 * step, 4 * step), b.screen_point(page, "cscan", 12 * step, 13 * step)])
    b.wait_message(page, "18 cells selected")
    b.press(page, "erase")
    b.wait_message(page, "18 cells unlabeled")
    expected[4:13, 10:12] = -1
    np.testing.assert_array_equal(overlay(page), expected)
    legend = page.execute_script(f"return {b.MODEL}.text", "legend")
    for value, name in [(-1, "unlabeled")] + list(enumerate(names)):
        assert f"{name}: {int((expected == value).sum())}<" in legend, legend

    # The overlay hides and shows again; the colour scale and colormap follow their controls.
    checkbox = b.widget_element(page, "overlay", "checkbox_el")
    for visible in (False, True):
        checkbox.click()
        b.wait_for(page, f"return {b.MODEL}.visible == arguments[1]", "overlay_image", visible)
    b.type_into(page, "vmin", "20")
    b.type_into(page, "vmax", "90")
    choose(page, "palette", "Greys")
    mapper = f"{b.MODEL}.glyph.color_mapper"
    b.wait_for(page, f"const m = {mapper}; return m.low == 20 && m.high == 90 && m.palette[0] == arguments[1]",
               "map_image", Greys256[0], what="the colour scale")

    # Save as: a new file with the painted labels and the same samples; the file shown keeps its own.
    b.set_value(page, "save_as_name", "part.h5vek")
    b.press(page, "save_as")
    b.wait_message(page, "exists already")
    b.set_value(page, "save_as_name", "painted.h5vek")
    b.press(page, "save_as")
    b.wait_message(page, "saved the labels to painted.h5vek")
    new_data, new_labels, new_names = file_samples(scan_file.parent / "painted.h5vek")
    np.testing.assert_array_equal(new_data, data)
    np.testing.assert_array_equal(new_labels, expected.ravel())
    assert new_names == names
    np.testing.assert_array_equal(file_samples(scan_file)[1], before)


def test_a_failed_save_leaves_the_file_and_says_why(page, scan_file):
    with h5py.File(scan_file, "a") as f:  # a chunk that cannot be what it claims
        f["data"].id.write_direct_chunk((0, 0), b"\x78\x9c\x03")
    digest = hashlib.sha256(scan_file.read_bytes()).hexdigest()
    b.press(page, "save")
    text = b.wait_message(page, "not saved")
    assert "part.h5vek is as it was" in text and re.search("chunk at row 0 of .*data.* is corrupt", text), text
    assert hashlib.sha256(scan_file.read_bytes()).hexdigest() == digest


def test_several_files_one_at_a_time(driver, tmp_path):
    """`vekbase view a b`: the File list switches the views to the other file,
    whose samples replace the first one's; painted labels not saved keep the
    file shown until it is chosen again."""
    shapes = {"first.h5vek": (9, 14, 200), "second.h5vek": (13, 7, 333)}
    samples = {}
    for seed, (name, (nlines, cols, scanlen)) in enumerate(shapes.items()):
        acq = synthetic.acquisition(nlines, cols, scanlen, seed=seed, resolution=40.0)
        vekbase.Scan.from_array(acq.data, vekbase.VEKHeader(**acq.header)).save(tmp_path / name)
        samples[name] = acq.data
    with b.ViewerProcess(tmp_path / "first.h5vek", tmp_path / "second.h5vek") as viewer:
        b.open_page(driver, viewer)
        b.wait_shown(driver, "first.h5vek")
        b.drag(driver, [b.screen_point(driver, "cscan", 0.0, 0.0), b.screen_point(driver, "cscan", 0.2, 0.2)])
        b.wait_message(driver, "cells selected")
        b.press(driver, "assign")
        b.wait_message(driver, "cells labelled 'healthy'")
        from selenium.webdriver.support.ui import Select

        def choose_file(name):
            Select(b.widget_element(driver, "file", "input_el")).select_by_visible_text(name)

        choose_file("second.h5vek")
        b.wait_message(driver, "the labels painted on first.h5vek are not saved: save them, or choose second.h5vek "
                               "again to drop them")
        b.wait_for(driver, f"return {b.MODEL}.value == '0'", "file", what="the file list back on the file shown")
        assert driver.execute_script(f"return {b.MODEL}.text", "info").startswith("first.h5vek:")
        # Each file opens with the map found before serving, whatever map was shown.
        choose(driver, "map", "amplitude")
        b.wait_message(driver, "map 'amplitude' computed")
        driver.execute_script(f"""
            const m = {b.MODEL}; window.__messages = [];
            m.properties.text.change.connect(() => window.__messages.push(m.text));""", "message")
        for name in ("second.h5vek", "first.h5vek"):
            choose_file(name)
            b.wait_message(driver, f"{name} shown in")
            assert driver.execute_script(f"return {b.MODEL}.title.text", "cscan").startswith("largest |x|")
            nlines, cols, scanlen = shapes[name]
            assert b.data_of(driver, "map_source", "image")[0] == [nlines, cols]
            assert driver.execute_script(f"return {b.MODEL}.text", "info").startswith(
                f"{name}: {nlines} lines x {cols} columns, {scanlen} samples")
            click_cell(driver, nlines - 1, cols - 1, step=0.04)
            wait_cursor(driver, nlines - 1, cols - 1)
            np.testing.assert_array_equal(b.data_of(driver, "ascan_source", "x"), samples[name][-1])
            # The labels painted before switching were not saved: the file's own are shown.
            np.testing.assert_array_equal(b.data_of(driver, "overlay_source", "image")[1], [-1] * (nlines * cols))
        messages = driver.execute_script("return window.__messages")
        assert not [m for m in messages if "computed" in m or "#b00020" in m], messages
