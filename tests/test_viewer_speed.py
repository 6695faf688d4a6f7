"""The viewer's speed on a 1,000 x 1,000 x 1,024 scan (1 GB), measured in the
browser from the event to the rendered frame: first map after start (here the
amplitude behind the clipped surface echo), a click to its A-scan and both
B-scans, a gate dragged on the A-scan to its map, and saving the labels
against copying the file.  The figures are printed, never asserted (the machine
is shared and its load varies); what is shown is checked (the cell clicked is
the one under the pointer, at a third of a pixel per cell)."""

import os
import re
import shutil
import subprocess
import time

import numpy as np
import pytest

import vekbase
from vekbase import synthetic
import browser as b

pytestmark = b.in_a_browser()

TILE, REPEAT, SCANLEN = 100, 10, 1024  # a 100 x 100 acquisition repeated 10 x 10 times
NLINES = COLS = TILE * REPEAT


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    acq = synthetic.acquisition(TILE, TILE, SCANLEN, seed=11)
    tile = acq.data.reshape(TILE, TILE, SCANLEN)
    data = np.tile(tile, (REPEAT, REPEAT, 1)).reshape(NLINES * COLS, SCANLEN)
    del tile
    header = dict(acq.header, nlines=NLINES, scanspline=COLS)
    path = tmp_path_factory.mktemp("speed") / "big.h5vek"
    vekbase.io.write_scan(path, data, vekbase.VEKHeader(**header))
    return path


# Time from the last event of `kind` (a click: the button let go, which makes it
# a tap) to the frame after
# every named source (or model property) has changed.
LATENCY_JS = """
const [kind, names, key] = [arguments[0], arguments[1], arguments[2]];
const models = names.map(n => Bokeh.documents[0].get_model_by_name(n));
const before = models.map(m => m[key]);
window.__latency = null; window.__t0 = null;
window.addEventListener(kind, (e) => { if (kind != 'keydown' || e.key == 'Enter') { window.__t0 = performance.now(); } },
                        {capture: true});
const poll = () => {
  if (window.__t0 != null && models.every((m, i) => m[key] !== before[i])) {
    requestAnimationFrame(() => { window.__latency = performance.now() - window.__t0; });
  } else { requestAnimationFrame(poll); }
};
requestAnimationFrame(poll);
"""


def latency(page, kind, names, key, act):
    page.execute_script(LATENCY_JS, kind, names, key)
    act()
    return b.wait_for(page, "return window.__latency", what="the views to update") / 1000.0


def test_speed_figures(big_file, tmp_path, capsys):
    size = big_file.stat().st_size
    figures = []
    started = time.perf_counter()
    with b.ViewerProcess(big_file) as viewer:
        serving = time.perf_counter() - started
        driver = b.chromium()
        try:
            asked = time.perf_counter()
            b.open_page(driver, viewer)
            b.wait_for(driver, f"return {b.MODEL}.data.image[0].shape[0] == {NLINES}", "map_source",
                       what="the first map")
            driver.execute_script("return new Promise(r => requestAnimationFrame(() => r(0)))")
            drawn = time.perf_counter()
            b.wait_for(driver, f"return {b.MODEL}.title.text.startsWith('A-scan at')", "ascan",
                       what="the samples read")
            figures.append(f"first map shown {drawn - started:.2f} s after `vekbase view` started: {serving:.2f} s "
                           f"reading the file in a child before serving, {drawn - asked:.2f} s from the page's "
                           "request to the map drawn (the rest: the test's Chromium starting); A-scans "
                           f"{time.perf_counter() - drawn:.2f} s later")

            assert driver.execute_script(f"return {b.MODEL}.value", "map") == "amplitude/0"
            clicks = []
            for line, col in ((120, 340), (777, 51), (505, 905), (3, 998), (640, 640)):
                x, y = (round(v) for v in b.screen_point(driver, "cscan", (col + 0.5) * 0.05, (line + 0.5) * 0.05))
                clicks.append(latency(driver, "pointerup", ["ascan_source", "bline_source", "bcol_source"], "data",
                                      lambda: b.click_at(driver, x, y)))
                # The cell under the pixel clicked.
                px, py = driver.execute_script(f"""
                    const view = Bokeh.index.find_one({b.MODEL});
                    const rect = view.canvas_view.el.getBoundingClientRect();
                    return [view.frame.x_scale.invert(arguments[1] - rect.left),
                            view.frame.y_scale.invert(arguments[2] - rect.top)];""", "cscan", x, y)
                title = driver.execute_script(f"return {b.MODEL}.title.text", "ascan")
                assert title == f"A-scan at line {int(py // 0.05)}, column {int(px // 0.05)}", (title, px, py)
            figures.append("click to A-scan and both B-scans drawn: " +
                           ", ".join(f"{1000 * t:.0f}" for t in clicks) + f" ms (median {1000 * np.median(clicks):.0f})")

            moves = []
            for shift in (30, -20, 25, -35):
                # The gate's start (the gate a file opens with ends past the A-scan).
                left = driver.execute_script(f"return {b.MODEL}.left", "gate_box_0")
                x, y = b.screen_point(driver, "ascan", left, 60.0)
                moves.append(latency(driver, "pointerup", ["map_source"], "data",
                                     lambda: b.drag(driver, [(x, y), (x + shift / 2, y), (x + shift, y)])))
            figures.append("gate dragged on the A-scan to its map drawn: " +
                           ", ".join(f"{1000 * t:.0f}" for t in moves) + f" ms (median {1000 * np.median(moves):.0f})")

            b.drag(driver, [b.screen_point(driver, "cscan", 10.0, 10.0), b.screen_point(driver, "cscan", 20.0, 15.0)])
            b.wait_message(driver, "cells selected")
            b.type_into(driver, "new_class", "void")
            b.press(driver, "assign")
            b.wait_message(driver, "cells labelled")
            saved_at = time.perf_counter()
            b.press(driver, "save")
            text = b.wait_message(driver, "saved the labels")
            save = time.perf_counter() - saved_at
        finally:
            driver.quit()

    assert "samples copied as stored" in text
    copy = tmp_path / "copy.h5vek"
    t = time.perf_counter()
    shutil.copyfile(big_file, copy)
    cp = time.perf_counter() - t
    copy.unlink()
    t = time.perf_counter()
    subprocess.run(["cp", str(big_file), str(copy)], check=True)
    with open(copy, "rb") as f:
        os.fsync(f.fileno())  # the viewer's save syncs its file before renaming it into place
    cp_sync = time.perf_counter() - t
    server = float(re.search(r"in ([0-9.]+) s", text).group(1))
    figures.append(f"saving the labels of the {size / 1e9:.2f} GB file: {server:.2f} s in the server "
                   f"({save:.2f} s from the click to the message read back); `cp` of the file {cp:.2f} s, "
                   f"with fsync {cp_sync:.2f} s; save / cp {server / cp:.1f}, save / (cp + fsync) "
                   f"{server / cp_sync:.1f}")
    with capsys.disabled():
        print(f"\nviewer speed, {NLINES} x {COLS} x {SCANLEN} scan, {len(os.sched_getaffinity(0))} of "
              f"{os.cpu_count()} CPUs:")
        for line in figures:
            print("  " + line)
