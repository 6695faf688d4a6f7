"""A viewer session's state as its handlers leave it, driven in-process without
a browser: the order of events a page can produce, including those a browser
test cannot time (a click that arrives while the samples are still being read)."""

import os

import numpy as np
import pytest

pytest.importorskip("bokeh")
from bokeh.document import Document  # noqa: E402

import vekbase  # noqa: E402
from vekbase import synthetic  # noqa: E402
from vekbase.viewer import data  # noqa: E402
from vekbase.viewer.app import Session  # noqa: E402


@pytest.fixture
def session(tmp_path):
    acq = synthetic.acquisition(12, 17, 120, seed=5)
    path = str(tmp_path / "part.h5vek")
    vekbase.Scan.from_array(acq.data, vekbase.VEKHeader(**acq.header)).save(path)
    # As `vekbase view` starts: the file checked and its first view found before serving.
    data.remember_first_view(path, data.checked_first_view(path))
    return Session(Document(), [data.describe(path)]), acq.data


def test_a_click_while_the_samples_are_read_is_where_the_views_open(session):
    s, samples = session
    assert s.samples_pending and s.cursor == (0, 0)
    title = s.ascan.title.text
    s._set_cursor(7, 11)  # the click, before the samples are in memory
    assert s.ascan.title.text == title  # nothing drawn from a file not read yet
    assert (s.line_input.value, s.col_input.value) == (7, 11)

    data.load(s.file.path)
    s._samples_ready(s.file, 0.0, "")
    assert s.ascan.title.text == "A-scan at line 7, column 11"
    np.testing.assert_array_equal(s.ascan_source.data["x"], samples[7 * 17 + 11])
    np.testing.assert_array_equal(s.bline_source.data["image"][0].shape, (120, 17))
    assert s.bcol.title.text == "B-scan along column 11"
    assert os.path.basename(s.file.path) in s.message.text and "reading" not in s.message.text
