"""A viewer session's state as its handlers leave it, driven in-process without
a browser: the order of events a page can produce, including those a browser
test cannot time (a click that arrives while the samples are still being read,
a file that fails to open, a cell painted while a save runs)."""

import asyncio
import inspect
import os

import numpy as np
import pytest

pytest.importorskip("bokeh")
from bokeh.document import Document  # noqa: E402
from bokeh.events import DocumentReady  # noqa: E402

import vekbase  # noqa: E402
from vekbase import synthetic  # noqa: E402
from vekbase.viewer import data  # noqa: E402
from vekbase.viewer.app import Session  # noqa: E402


def scan_file(tmp_path, name, seed, labelled=None):
    """A 12 x 17 scan whose cells `labelled` (a mask) are 'healthy', found
    before serving as `vekbase view` does."""
    acq = synthetic.acquisition(12, 17, 120, seed=seed)
    path = str(tmp_path / name)
    values = np.full(12 * 17, -1, np.int8)
    if labelled is not None:
        values[labelled.ravel()] = 0
    vekbase.Scan.from_array(acq.data, vekbase.VEKHeader(**acq.header), vekbase.Labels(values, ["healthy"])).save(path)
    data.remember_first_view(path, data.checked_first_view(path))
    return path, acq.data


@pytest.fixture
def session(tmp_path):
    path, samples = scan_file(tmp_path, "part.h5vek", 5)
    return Session(Document(), [data.describe(path)]), samples


@pytest.fixture
def two_files(tmp_path):
    """A session of two files of the same grid, the page drawn and the first
    file's samples read."""
    block = np.zeros((12, 17), bool)
    block[5:, 9:] = True
    paths = [scan_file(tmp_path, "first.h5vek", 1)[0], scan_file(tmp_path, "second.h5vek", 2, block)[0]]
    s = Session(Document(), [data.describe(p) for p in paths])
    s.page.doc.callbacks.trigger_event(DocumentReady())
    run_jobs(s)
    assert not s.samples_pending
    return s, paths


def run_jobs(s):
    """Runs what the session left for the server's next ticks, slow work
    included, as the server does, until nothing is left."""
    doc = s.page.doc
    while doc.session_callbacks:
        callback = doc.session_callbacks[0]
        doc.remove_next_tick_callback(callback)
        result = callback.callback()
        if inspect.isawaitable(result):
            asyncio.run(result)


def stored_labels(path):
    return vekbase.open_scan(path).labels.values


def paint(s, mask, name="void"):
    s.labels.select(mask)
    s.labels.new_class.value = name
    s.labels._on_assign()


def test_a_click_while_the_samples_are_read_is_where_the_views_open(session):
    s, samples = session
    assert s.samples_pending and s.cursor.at == (0, 0)
    title = s.ascan.figure.title.text
    s.cursor.move(7, 11)  # the click, before the samples are in memory
    assert s.ascan.figure.title.text == title  # nothing drawn from a file not read yet
    assert (s.cursor.line_input.value, s.cursor.col_input.value) == (7, 11)

    data.load(s.file.path)
    s._samples_ready(s.file, 0.0, "")
    assert s.ascan.figure.title.text == "A-scan at line 7, column 11"
    np.testing.assert_array_equal(s.ascan.source.data["x"], samples[7 * 17 + 11])
    np.testing.assert_array_equal(s.bscans.along_line.source.data["image"][0].shape, (120, 17))
    assert s.bscans.along_column.figure.title.text == "B-scan along column 11"
    assert os.path.basename(s.file.path) in s.page.message.text and "reading" not in s.page.message.text


def test_a_file_opened_shows_no_selection_of_the_one_before(two_files):
    s, _ = two_files
    box = np.zeros((12, 17), bool)
    box[2:6, 3:9] = True
    s.labels.select(box)
    assert s.cscan.selection_source.data["image"][0].any()
    s.file_select.value = "1"
    assert s.file is s.files[1] and "second.h5vek shown" in s.page.message.text
    np.testing.assert_array_equal(s.cscan.selection_source.data["image"][0], np.zeros((12, 17), np.uint8))
    with pytest.raises(ValueError, match="select cells first"):
        s.labels._on_assign()


def test_after_a_file_fails_to_open_a_save_goes_to_the_file_shown(two_files, monkeypatch):
    s, (first, second) = two_files
    before = stored_labels(second).copy()
    # Saved from another tab: the server reads the file again when it is
    # chosen, and that read fails.
    data.begin_save()
    data.save_labels(second, before.reshape(12, 17), ["healthy"])
    monkeypatch.setattr(data, "first_map", lambda path: (_ for _ in ()).throw(OSError(f"cannot read {path}")))
    s.file_select.value = "1"
    run_jobs(s)
    assert "cannot read" in s.page.message.text and not s.busy
    s.labels._save(None)
    run_jobs(s)
    assert "saved the labels to first.h5vek" in s.page.message.text
    np.testing.assert_array_equal(stored_labels(second), before)
    np.testing.assert_array_equal(stored_labels(first), -1)


def test_cells_painted_while_a_save_runs_stay_unsaved(two_files):
    s, (first, _) = two_files
    top, bottom = np.zeros((12, 17), bool), np.zeros((12, 17), bool)
    top[:3], bottom[9:] = True, True
    paint(s, top)
    s.labels._save(None)  # its work waits for the next tick
    paint(s, bottom)
    run_jobs(s)
    assert "saved the labels to first.h5vek" in s.page.message.text
    np.testing.assert_array_equal(stored_labels(first), np.where(top, 1, -1).ravel())
    s.file_select.value = "1"
    assert s.file is s.files[0]
    assert "the labels painted on first.h5vek are not saved" in s.page.message.text
    # Saved again, nothing is left unsaved: the other file opens at once.
    s.labels._save(None)
    run_jobs(s)
    s.file_select.value = "1"
    assert s.file is s.files[1]
