"""A model's predictions in the viewer, as a person meets them in headless
Chromium: the overlay of the predicted classes above the threshold, "next
uncertain" (the cursor to the unlabeled region the model is least sure of),
accepting the predictions (undone like painting, saved as labels and read back
with h5py) and retraining from the page."""

import importlib.util
import json

import h5py
import numpy as np
import pytest

pytest.importorskip("safetensors", reason="safetensors is not installed (extra 'torch')")

import vekbase  # noqa: E402
from vekbase import synthetic  # noqa: E402
from vekbase.predictions import Prediction, layer_path, load_prediction  # noqa: E402
import browser as b  # noqa: E402
from browser import driver, viewer  # noqa: E402, F401  (fixtures)

pytestmark = b.in_a_browser()

NLINES, COLS = 36, 52
CLASSES = ["healthy", "delamination", "thick layer"]
DELAMINATED = (slice(20, 27), slice(10, 19))
AMBIGUOUS = (slice(28, 32), slice(40, 46))  # unlabeled, and the model unsure there
LABELLED_DOUBT = (slice(2, 6), slice(2, 7))  # the model unsure too, but a person labelled it


def probabilities():
    p = np.zeros((NLINES, COLS, 3), np.float32)
    p[:, :] = (0.97, 0.02, 0.01)
    p[DELAMINATED] = (0.03, 0.95, 0.02)
    p[AMBIGUOUS] = (0.40, 0.35, 0.25)
    p[LABELLED_DOUBT] = (0.34, 0.33, 0.33)
    p[15, 45] = (0.5, 0.3, 0.2)  # a lone doubtful cell matters less than a doubtful patch
    return p


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    acq = synthetic.acquisition(NLINES, COLS, 300, tzero=1500, seed=4)
    values = np.full((NLINES, COLS), -1, np.int8)
    values[:10] = 0  # the upper lines labelled healthy, by a person
    values[12:15, 5:15] = 1
    path = tmp_path_factory.mktemp("predictions") / "part.h5vek"
    vekbase.Scan.from_array(acq.data, vekbase.VEKHeader(**acq.header),
                            vekbase.Labels(values.ravel(), ["healthy", "delamination"])).save(path)
    Prediction(probabilities(), CLASSES, "hand-made", "0" * 64).save(layer_path(path))
    return path


@pytest.fixture
def page(driver, viewer):
    b.open_page(driver, viewer)
    b.wait_shown(driver)
    b.wait_for(driver, f"return {b.MODEL}.text.includes('hand-made')", "predictions_status",
               what="the predictions' status")
    return driver


def image_of(driver, source):
    shape, values = b.data_of(driver, source, "image")
    return np.array(values).reshape(shape)


def expected_overlay(threshold):
    p = probabilities()
    shown = np.where(p.max(2) >= threshold, p.argmax(2), -1)
    return shown  # the file's classes are healthy (0) and delamination (1); thick layer would come next (2)


def test_predictions_shown_and_next_uncertain(page, viewer):
    np.testing.assert_array_equal(image_of(page, "prediction_source"), expected_overlay(0.9))
    b.set_value(page, "threshold", 0.3)
    b.wait_for(page, f"const v = {b.MODEL}.data.image[0]; return v[28 * {COLS} + 40] == 0", "prediction_source",
               what="the ambiguous cells shown at a lower threshold")
    np.testing.assert_array_equal(image_of(page, "prediction_source"), expected_overlay(0.3))
    b.set_value(page, "threshold", 0.9)
    b.wait_for(page, f"const v = {b.MODEL}.data.image[0]; return v[28 * {COLS} + 40] == -1", "prediction_source",
               what="the ambiguous cells hidden again")

    b.press(page, "next_uncertain")
    text = b.wait_message(page, "next uncertain")
    line, col = (b.wait_for(page, f"return {b.MODEL}.value.toString()", name) for name in ("line", "col"))
    assert AMBIGUOUS[0].start <= int(line) < AMBIGUOUS[0].stop, text
    assert AMBIGUOUS[1].start <= int(col) < AMBIGUOUS[1].stop, text
    # Once there, the next press goes elsewhere: the lone doubtful cell.
    b.press(page, "next_uncertain")
    lone = "Bokeh.documents[0].get_model_by_name('line').value == 15 && " \
           "Bokeh.documents[0].get_model_by_name('col').value == 45"
    b.wait_for(page, f"return {lone}", what="the cursor at the lone doubtful cell")
    assert "Traceback" not in "".join(viewer.stderr)


def journalled(path):
    """The records of the journal of unsaved changes beside `path` (none: [])."""
    found = sorted(path.parent.glob(f".{path.name}.*.vekbase-labels"))
    assert len(found) <= 1, found
    return [json.loads(line) for line in found[0].read_text().splitlines()[1:]] if found else []


def test_accept_above_the_threshold_undo_save_and_retrain(page, scan_file):
    before = image_of(page, "overlay_source")
    b.press(page, "accept_above")
    b.wait_message(page, "cells labelled as predicted")
    p = probabilities()
    wanted = before.copy()
    take = (before < 0) & (p.max(2) >= 0.9)
    wanted[take] = p.argmax(2)[take]
    np.testing.assert_array_equal(image_of(page, "overlay_source"), wanted)
    assert (wanted[AMBIGUOUS] == -1).all() and (wanted[DELAMINATED] == 1).all()
    # Journalled as painting is (one change of several classes), for the next
    # viewer to restore should this one die before a save.
    [accepted] = journalled(scan_file)
    assert {name for _, name in accepted["each"]} == {"healthy", "delamination"}

    b.press(page, "undo")
    b.wait_message(page, "undone")
    np.testing.assert_array_equal(image_of(page, "overlay_source"), before)
    assert journalled(scan_file)[-1] == {"undo": 1}
    b.press(page, "accept_above")
    b.wait_message(page, "cells labelled as predicted")
    b.press(page, "save")
    b.wait_message(page, "saved the labels")
    with h5py.File(scan_file, "r") as f:
        stored = f["labels"][:].reshape(NLINES, COLS)
        names = [n.decode() for n in f["label_names"][:]]
    np.testing.assert_array_equal(stored, wanted)
    assert names == ["healthy", "delamination"]  # no cell took 'thick layer': no class added
    assert journalled(scan_file) == []  # saved: nothing left to restore

    # The loop closed: retrained on the saved labels in a child, the new predictions shown.
    if importlib.util.find_spec("torch") is None:
        pytest.skip("retraining the model needs PyTorch (extra 'torch'); the rest of the loop passed")
    b.press(page, "retrain")
    b.wait_for(page, f"return {b.MODEL}.text.includes('training')", "predictions_status", what="training shown")
    b.wait_message(page, "retrained and predicted")
    status = b.wait_for(page, f"const t = {b.MODEL}.text; return t.includes('cnn-part') ? t : null",
                        "predictions_status", what="the new model's predictions")
    layer = load_prediction(scan_file)
    assert layer.model_name == "cnn-part" and layer.classes == ["healthy", "delamination"], status
    np.testing.assert_array_equal(image_of(page, "prediction_source"),
                                  np.where(layer.confidence >= 0.9, layer.predicted, -1))
