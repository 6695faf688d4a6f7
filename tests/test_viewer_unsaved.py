"""Labels painted in the viewer are never lost unseen, as a person meets it in
headless Chromium: two tabs on one file (the later save refused, then its
changes made again on the earlier one's), the unsaved mark and the page's
request that the browser ask before it goes, and the journal that brings
back what a killed server or a closed browser had not saved."""

import os
import time

import h5py
import numpy as np
import pytest

import browser as b
import vekbase
from vekbase import synthetic

pytestmark = b.in_a_browser()

NLINES, COLS, SCANLEN = 80, 100, 64


@pytest.fixture
def scan_file(tmp_path):
    acq = synthetic.acquisition(NLINES, COLS, SCANLEN, seed=5)
    path = tmp_path / "part.h5vek"
    vekbase.Scan.from_array(acq.data, vekbase.VEKHeader(**acq.header)).save(path)
    return path, acq.header["resolution"] / 1000.0


@pytest.fixture
def two_browsers():
    drivers = [b.chromium(), b.chromium()]
    yield drivers
    for d in drivers:
        d.quit()


def paint(driver, step, lines, cols, name):
    """Selects the cells [lines) x [cols) with a box on the C-scan and gives them the class `name`."""
    (x0, y0) = b.screen_point(driver, "cscan", cols[0] * step + step / 4, lines[0] * step + step / 4)
    (x1, y1) = b.screen_point(driver, "cscan", cols[1] * step - step / 4, lines[1] * step - step / 4)
    b.drag(driver, [(x0, y0), ((x0 + x1) / 2, (y0 + y1) / 2), (x1, y1)])
    count = (lines[1] - lines[0]) * (cols[1] - cols[0])
    b.wait_message(driver, f"{count} cells selected")
    b.type_into(driver, "new_class", name)
    b.press(driver, "assign")
    b.wait_message(driver, f"cells labelled '{name}'")


def file_labels(path):
    with h5py.File(path, "r") as f:
        names = [n.decode() for n in f["label_names"][:]]
        return f["labels"][:].reshape(NLINES, COLS), names


def classes(path):
    """Each cell's class name in the file ('' unlabeled)."""
    values, names = file_labels(path)
    return np.where(values < 0, "", np.array(names + [""], dtype=object)[values])


def visible(driver, name):
    return driver.execute_script(f"return {b.MODEL}.visible", name)


def leaving_is_questioned(driver):
    """Whether the page asks the browser to question leaving it: its
    beforeunload handler cancels the event (ChromeDriver answers the browser's
    own dialog itself, so the event is what can be seen)."""
    return driver.execute_script("const e = new Event('beforeunload', {cancelable: true}); "
                                 "window.dispatchEvent(e); return e.defaultPrevented;")


def journals_of(path):
    return sorted(n for n in os.listdir(path.parent) if n.startswith("." + path.name + ".")
                  and n.endswith(".vekbase-labels"))


def test_two_tabs_never_overwrite_each_others_saved_labels(scan_file, two_browsers):
    path, step = scan_file
    a, b_ = two_browsers
    with b.ViewerProcess(path) as viewer:
        for tab in (a, b_):
            b.open_page(tab, viewer)
            b.wait_shown(tab)
        paint(a, step, (10, 50), (10, 60), "fromA")  # 2,000 cells
        assert visible(a, "unsaved") and leaving_is_questioned(a)
        b.press(a, "save")
        b.wait_message(a, "saved the labels to part.h5vek")
        assert not visible(a, "unsaved") and not leaving_is_questioned(a)

        # The other tab read the file before that save: its save is refused.
        paint(b_, step, (30, 80), (0, 100), "fromB")  # 5,000 cells, over part of A's
        b.press(b_, "save")
        b.wait_message(b_, "not saved, part.h5vek is as it was: other labels were saved into it")
        assert visible(b_, "reapply") and visible(b_, "unsaved")
        saved_by_a = classes(path)
        assert (saved_by_a == "fromA").sum() == 2000 and (saved_by_a == "fromB").sum() == 0

        # Its changes made again on A's labels, then saved: both tabs' work is in the file.
        b.press(b_, "reapply")
        b.wait_message(b_, "1 changes of this page made again on the labels saved meanwhile")
        b.press(b_, "save")
        b.wait_message(b_, "saved the labels to part.h5vek")
        expected = np.full((NLINES, COLS), "", dtype=object)
        expected[10:50, 10:60] = "fromA"
        expected[30:80, :] = "fromB"
        np.testing.assert_array_equal(classes(path), expected)
        assert not visible(b_, "unsaved") and not visible(b_, "reapply")
    assert journals_of(path) == []  # saved: no journal left


@pytest.mark.parametrize("stop", ["the server killed", "the browser closed"])
def test_unsaved_changes_are_restored_by_the_next_viewer(scan_file, stop):
    path, step = scan_file
    driver = b.chromium()
    viewers = [b.ViewerProcess(path)]
    try:
        b.open_page(driver, viewers[0])
        b.wait_shown(driver)
        paint(driver, step, (0, 20), (0, 30), "void")
        paint(driver, step, (40, 60), (50, 90), "crack")
        paint(driver, step, (70, 80), (0, 10), "dropped")
        b.press(driver, "undo")
        b.wait_message(driver, "undone")
        painted = np.full((NLINES, COLS), "", dtype=object)
        painted[0:20, 0:30] = "void"
        painted[40:60, 50:90] = "crack"
        assert len(journals_of(path)) == 1
        if stop == "the server killed":
            viewers[0].proc.kill()  # as a crash: nothing is done on the way out
            viewers[0].proc.wait()
            viewers.append(b.ViewerProcess(path))
        else:
            driver.quit()
            driver = b.chromium()

        def offered():
            # A closed browser's session ends once the server notices it is gone.
            b.open_page(driver, viewers[-1])
            return "were never saved" in b.wait_shown(driver)

        deadline = time.monotonic() + b.PATIENCE
        while not offered():
            assert time.monotonic() < deadline, "the next viewer never offered to restore the unsaved changes"
        assert "2 changes painted on part.h5vek" in b.message(driver)
        assert visible(driver, "restore") and visible(driver, "discard")
        assert (classes(path) == "").all()  # the file was never written
        b.press(driver, "restore")
        b.wait_message(driver, "2 unsaved changes restored: look them over, then Save")
        assert visible(driver, "unsaved") and leaving_is_questioned(driver)
        b.press(driver, "save")
        b.wait_message(driver, "saved the labels to part.h5vek")
        np.testing.assert_array_equal(classes(path), painted)
    finally:
        for viewer in viewers:
            viewer.stop()
        driver.quit()
    assert journals_of(path) == []
