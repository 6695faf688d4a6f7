"""The predictions of a model, in the label panel: the predicted class of each
cell over the C-scan (cells the model is less sure of than the threshold
hidden), accepting them as labels (every unlabeled cell above the threshold,
or the cells selected; undone like painting), "next uncertain" (the cursor to
the unlabeled region the model is least sure of: the cells to label next), and
retraining on the labels saved, in a child process, with its progress.

The predictions are the scan's prediction layer (:mod:`vekbase.predictions`),
read from beside the file shown; the retraining runs ``vekbase train`` and
``vekbase predict`` on that file and shows the new layer when they are done.
"""

from __future__ import annotations

import html
import os
import subprocess
import sys
import threading
from typing import Any, Callable, Optional

import numpy as np
import numpy.typing as npt
from bokeh.layouts import column, row
from bokeh.models import Button, Checkbox, ColumnDataSource, Div, LinearColorMapper, Slider

from . import data
from .cscan import CScan, class_colour
from .cursor import Cursor
from .labels import LabelPanel
from .page import Page

__all__ = ["PredictionPanel", "model_path"]

#: Where no unsure region is left, the cells around one the cursor was sent to
#: that "next uncertain" passes over afterwards (a square of this half-width),
#: until the labels change.
VISITED_RADIUS = 2
#: How often the page looks at a retraining child (ms).
POLL_MS = 400


def model_path(scan_path: str) -> str:
    """Where retraining from the page writes the model of the file `scan_path`."""
    return os.path.splitext(scan_path)[0] + ".model.safetensors"


def uncertainty(probabilities: npt.NDArray[np.float32]) -> npt.NDArray[np.float64]:
    """How unsure the model is of each cell's region: one minus the predicted
    class's probability, averaged over the cell and its eight neighbours (a
    lone doubtful cell in a sure region matters less than a doubtful patch)."""
    doubt = 1.0 - probabilities.max(axis=2).astype(np.float64)
    padded = np.pad(doubt, 1, mode="edge")
    nlines, cols = doubt.shape
    total = sum(padded[i:i + nlines, j:j + cols] for i in range(3) for j in range(3))
    return np.asarray(total) / 9.0


def next_uncertain(probabilities: npt.NDArray[np.float32], unlabeled: npt.NDArray[np.bool_], threshold: float,
                   visited: list[tuple[int, int]]) -> Optional[tuple[int, int]]:
    """The cell to label next: in the unlabeled region of cells the model is
    less sure of than `threshold` (4-connected) that holds the most doubtful
    neighbourhood (see :func:`uncertainty`), that cell; regions holding a
    `visited` cell are passed over.  Where no such region is left, the most
    doubtful unlabeled cell not near a visited one.  None: no cell left."""
    from scipy import ndimage

    doubt = uncertainty(probabilities)
    unsure = unlabeled & (probabilities.max(axis=2) < threshold)
    regions, _ = ndimage.label(unsure)
    seen = np.unique([regions[c] for c in visited]) if visited else np.zeros(0, np.int32)
    candidates = unsure & ~np.isin(regions, seen[seen > 0])
    if not candidates.any():
        candidates = unlabeled.copy()
        for line, col in visited:
            candidates[max(line - VISITED_RADIUS, 0):line + VISITED_RADIUS + 1,
                       max(col - VISITED_RADIUS, 0):col + VISITED_RADIUS + 1] = False
        if not candidates.any():
            return None
    at = np.unravel_index(int(np.argmax(np.where(candidates, doubt, -1.0))), doubt.shape)
    return int(at[0]), int(at[1])


class PredictionPanel:
    """The prediction tools of the label panel `labels`, drawn on `cscan`."""

    def __init__(self, page: Page, cscan: CScan, cursor: Cursor, labels: LabelPanel,
                 busy: Callable[[], bool]) -> None:
        self.page, self.cscan, self.cursor, self.labels, self.busy = page, cscan, cursor, labels, busy
        self.path: Optional[str] = None
        self.shape = (1, 1)
        self.prediction: Any = None  # vekbase.predictions.Prediction of the file shown
        self.visited: list[tuple[int, int]] = []
        self.visited_labels: Optional[npt.NDArray[np.int8]] = None
        self.child: Optional[subprocess.Popen[bytes]] = None
        self.child_step = ""
        self.progress = ""
        self.poll: Any = None

        self.status = Div(disable_math=True, text="no predictions for this file", name="predictions_status", width=250,
                          styles={"font-size": "12px"})
        self.overlay_toggle = Checkbox(label="shown", active=True, name="predictions_overlay", width=60)
        self.threshold = Slider(title="Threshold (hide less sure cells)", start=0.0, end=1.0, step=0.01,
                                value=0.9, name="threshold", width=250)
        self.accept_button = Button(label="Accept sure cells", name="accept_above", width=120, disabled=True,
                                    html_attributes={"title": "every unlabeled cell at least as sure as the threshold"})
        self.accept_selection_button = Button(label="Accept selected", name="accept_selection", width=110,
                                              disabled=True)
        self.next_button = Button(label="Next uncertain", name="next_uncertain", width=120, disabled=True)
        self.retrain_button = Button(label="Retrain", name="retrain", width=110)
        self.mapper = LinearColorMapper(palette=["#00000000", "#00000000"], low=-1.5, high=0.5)
        self.source = ColumnDataSource(dict(image=[np.full((1, 1), -1, np.int8)]), name="prediction_source")
        self.renderer = cscan.figure.image(image="image", source=self.source, x=0, y=0, dw=1, dh=1,
                                           color_mapper=self.mapper, global_alpha=0.6, name="prediction_image")

        self.overlay_toggle.on_change("active", page.guarded(lambda attr, old, new: self._draw()))
        self.threshold.on_change("value", page.guarded(lambda attr, old, new: self._draw()))
        for button, handler in ((self.accept_button, self._on_accept_above),
                                (self.accept_selection_button, self._on_accept_selection),
                                (self.next_button, self._on_next), (self.retrain_button, self._on_retrain)):
            button.on_click(page.guarded(handler))
        page.doc.on_session_destroyed(lambda context: self._stop_child())
        self.layout = column(row(Div(text="<b>Predictions</b>", width=90), self.overlay_toggle), self.status,
                             self.threshold, row(self.accept_button, self.accept_selection_button),
                             row(self.next_button, self.retrain_button))

    # --- the layer of the file shown -------------------------------------------------------------

    def show_file(self, info: data.FileInfo) -> None:
        """Looks for the prediction layer beside file `info` and shows it."""
        self.path, self.shape = info.path, (info.nlines, info.cols)
        width, height = self.cscan.grid.cols * self.cscan.grid.step, self.cscan.grid.nlines * self.cscan.grid.step
        self.renderer.glyph.update(dw=width, dh=height)
        self.visited, self.visited_labels = [], None
        self.prediction = None
        self._load()
        self._draw()

    def _load(self) -> None:
        from ..predictions import layer_path, load_prediction

        assert self.path is not None
        layer = layer_path(self.path)
        if not os.path.exists(layer):
            self.status.text = (f"no predictions for this file (a model writes them beside it: vekbase predict "
                                f"{html.escape(os.path.basename(self.path))} --model MODEL, or Retrain)")
            return
        try:
            prediction = load_prediction(layer)
        except ImportError:
            self.status.text = "the predictions need safetensors (the 'torch' extra), which is not installed"
            return
        except (OSError, ValueError) as e:
            self.status.text = html.escape(f"the prediction layer is not readable: {e}")
            return
        if prediction.shape != self.shape:
            self.status.text = html.escape(f"the prediction layer {os.path.basename(layer)} is of a "
                                           f"{prediction.shape[0]} x {prediction.shape[1]} grid, not this file's")
            return
        self.prediction = prediction
        self.status.text = html.escape(f"model {prediction.model_name!r} ({prediction.model_sha256[:12]}): "
                                       f"{', '.join(prediction.classes)}")

    # --- the overlay -----------------------------------------------------------------------------

    def _values(self) -> npt.NDArray[np.int64]:
        """The label value each predicted class goes by (new names after the known ones)."""
        names = [n.lower() for n in self.labels.edits.names]
        out, extra = [], len(names)
        for name in self.prediction.classes:
            if name.lower() in names:
                out.append(names.index(name.lower()))
            else:
                out.append(extra)
                extra += 1
        return np.array(out, np.int64)

    def _sure(self) -> npt.NDArray[np.bool_]:
        return self.prediction.confidence >= float(self.threshold.value)

    def _draw(self) -> None:
        ready = self.prediction is not None
        for button in (self.accept_button, self.accept_selection_button, self.next_button):
            button.disabled = not ready
        if not ready:
            self.source.data = dict(image=[np.full((1, 1), -1, np.int8)])
            return
        values = self._values()
        shown = np.where(self._sure(), values[self.prediction.predicted], -1).astype(np.int8)
        self.source.data = dict(image=[shown])
        top = int(values.max())
        self.mapper.update(palette=[class_colour(v) for v in range(-1, top + 1)], low=-1.5, high=top + 0.5)
        self.renderer.visible = bool(self.overlay_toggle.active)

    # --- accepting -------------------------------------------------------------------------------

    def _accept(self, mask: npt.NDArray[np.bool_], what: str) -> None:
        if self.prediction is None:
            raise ValueError("there are no predictions for this file")
        edits = self.labels.edits
        predicted = self.prediction.predicted
        # A class the model gives these cells and the file does not know yet is
        # added, as a class typed in is.
        values = np.full(len(self.prediction.classes), -1, np.int64)
        for k in np.unique(predicted[mask]):
            values[k] = edits.class_value(self.prediction.classes[int(k)])
        changed = edits.set_each(mask, np.where(mask, values[predicted], edits.values))
        self.labels.redraw(changed > 0)
        self._draw()
        self.page.say(f"{changed} cells labelled as predicted ({what}); Undo takes them back")

    def _on_accept_above(self) -> None:
        # Painted labels stay: only cells nobody labelled take the prediction.
        mask = self._sure() & (self.labels.edits.values < 0)
        self._accept(mask, f"unlabeled cells at least {float(self.threshold.value):.2f} sure")

    def _on_accept_selection(self) -> None:
        if not self.labels.selection.any():
            raise ValueError("select cells first (box or lasso on the C-scan)")
        self._accept(self.labels.selection, "the selection")

    # --- next uncertain --------------------------------------------------------------------------

    def _on_next(self) -> None:
        if self.prediction is None:
            raise ValueError("there are no predictions for this file")
        labels = self.labels.edits.values
        if self.visited_labels is None or not np.array_equal(self.visited_labels, labels):
            self.visited, self.visited_labels = [], labels.copy()  # labels changed: every region counts again
        cell = next_uncertain(self.prediction.probabilities, labels < 0, float(self.threshold.value), self.visited)
        if cell is None:
            raise ValueError("no unlabeled cell left that the cursor has not been sent to"
                             if (labels < 0).any() else "every cell is labelled")
        self.visited.append(cell)
        line, col = cell
        self.cursor.move(line, col)
        sure = float(self.prediction.confidence[line, col])
        self.page.say(f"next uncertain: line {line}, column {col}, predicted "
                      f"'{self.prediction.classes[int(self.prediction.predicted[line, col])]}' at {sure:.2f}")

    # --- retraining ------------------------------------------------------------------------------

    def _on_retrain(self) -> None:
        if self.busy():
            raise ValueError("the file is still being read")
        if self.path is None:
            raise ValueError("no file is shown")
        if self.child is not None and self.child.poll() is None:
            raise ValueError("a retraining runs already")
        if self.labels.edits.changed:
            raise ValueError("save the labels first: the model is trained on the labels in the file")
        self._start("training", ["train", self.path, "-o", model_path(self.path)])
        self.poll = self.page.doc.add_periodic_callback(self.page.guarded(self._on_poll), POLL_MS)

    def _start(self, step: str, args: list[str]) -> None:
        # The arguments are the served file's own path and one derived from it, never text from the page.
        self.child = subprocess.Popen([sys.executable, "-m", "vekbase", *args], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.child_step, self.progress = step, ""
        self.retrain_button.disabled = True
        self.status.text = html.escape(f"{step} ...")
        threading.Thread(target=self._read_progress, args=(self.child,), daemon=True).start()

    def _read_progress(self, child: subprocess.Popen[bytes]) -> None:
        """(A thread) the child's last progress line, and its last words."""
        assert child.stderr is not None
        buffer = b""
        for block in iter(lambda: child.stderr.read1(4096), b""):  # type: ignore[union-attr]
            buffer = (buffer + block)[-4096:]
            parts = [p for p in buffer.replace(b"\r", b"\n").split(b"\n") if p.strip()]
            if parts:
                self.progress = parts[-1].decode("utf-8", "replace").strip()

    def _on_poll(self) -> None:
        child = self.child
        if child is None:
            return
        code = child.poll()
        if code is None:
            self.status.text = html.escape(f"{self.child_step}: {self.progress}")
            return
        if code != 0:
            self._finish(f"{self.child_step} failed: {self.progress or f'status {code}'}", error=True)
            return
        assert self.path is not None
        if self.child_step == "training":
            self._start("predicting", ["predict", self.path, "--model", model_path(self.path), "-q"])
            return
        self._finish("retrained and predicted")
        self._load()
        self.visited, self.visited_labels = [], None
        self._draw()

    def _finish(self, text: str, error: bool = False) -> None:
        if self.poll is not None:
            self.page.doc.remove_periodic_callback(self.poll)
            self.poll = None
        self.child = None
        self.retrain_button.disabled = False
        self.page.say(text, error=error)
        if error:
            self.status.text = html.escape(text)

    def _stop_child(self) -> None:
        child = self.child
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
