"""The label panel: the classes (each shown or hidden, counted), how they are
drawn over the map, assigning one to the cells selected on the C-scan or
erasing them (the selection is then cleared), undo and redo, their keys, and
saving the labels into the file or a new file beside it.

Painted labels are never lost unseen, neither the page's nor anyone else's:

- a save writes the file only while it holds the labels the page painted on;
  when another tab or viewer saved other labels meanwhile it is refused, and
  the page offers to make its changes again on those (or to save as a new
  file);
- while painted labels are unsaved the page says so, and the browser asks
  before the page is closed or reloaded;
- every change is journalled beside the file as it is made (`data.Journal`):
  when the browser or the server dies, the next viewer of the file offers to
  restore them.

The labels and the selection are held here (`labelling` does the grid work)
and drawn on the C-scan.  The panel ends with `predictions`, an empty column
where the tools of a model's predictions go.
"""

from __future__ import annotations

import html
import os
import time
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt
from bokeh.events import DocumentReady
from bokeh.layouts import column, row
from bokeh.models import Button, Checkbox, CheckboxGroup, Column, CustomJS, Div, InlineStyleSheet, Select, TextInput

from .. import FileChangedError
from . import data
from .cscan import OVERLAY_MODES, CScan, class_colour
from .labelling import LabelEdits, replayed, stored_labels
from .page import Page

__all__ = ["LabelPanel"]

# Width of the panel's widest widgets (with their margins, the panel's).
WIDE = 250
# Longest "save as" name taken from the page.
MAX_FILE_NAME = 200

# The browser's own question before a page with unsaved labels goes (its text
# is the browser's: pages may no longer choose it).
LEAVE_PAGE_JS = """
window.addEventListener('beforeunload', (event) => {
  if (unsaved.visible) {
    event.preventDefault();
    event.returnValue = '';
  }
});
"""


class LabelPanel:
    """The labels of the file shown, painted on `cscan`; saves are refused
    while `busy()` (a file is being read)."""

    def __init__(self, page: Page, cscan: CScan, busy: Callable[[], bool]) -> None:
        self.page = page
        self.cscan = cscan
        self.busy = busy
        self.path: Optional[str] = None  # the file whose labels these are
        self.edits = LabelEdits(np.full((1, 1), -1, np.int8), ["healthy"])
        self.selection = np.zeros((1, 1), dtype=bool)
        self.stored: Optional[data.Stored] = None  # the file's labels the edits were painted on
        self.journal: Optional[data.Journal] = None
        self.found: Optional[data.Found] = None  # a journal left unsaved, offered for restoring

        self.hidden: frozenset[int] = frozenset()  # classes not drawn
        self._placing = False
        self._swatches = ""

        self.overlay_toggle = Checkbox(label="shown", active=True, name="overlay", width=60)
        self.overlay_mode = Select(options=list(OVERLAY_MODES), value="tint", name="overlay_mode", width=100)
        self.classes = CheckboxGroup(labels=["healthy"], active=[0], name="classes", width=WIDE)
        self.legend = Div(disable_math=True, text="", name="legend", width=WIDE, height=16)
        self.class_select = Select(title="Class", options=[("0", "healthy")], value="0", name="class", width=115)
        self.new_class = TextInput(title="or a new class", value="", name="new_class", width=115)
        self.assign_button = Button(label="Assign to selection", name="assign", button_type="primary", width=135)
        self.erase_button = Button(label="Erase (Del)", name="erase", width=95)
        self.clear_button = Button(label="Clear (Esc)", name="clear", width=80)
        self.undo_button = Button(label="Undo", name="undo", width=70, disabled=True,
                                  html_attributes={"title": "Ctrl+Z"})
        self.redo_button = Button(label="Redo", name="redo", width=70, disabled=True,
                                  html_attributes={"title": "Ctrl+Shift+Z"})
        self.save_button = Button(label="Save labels", name="save", button_type="success", width=WIDE)
        self.save_as_name = TextInput(title="Save as (a new file beside it)", value="", name="save_as_name",
                                      width=160)
        self.save_as_button = Button(label="Save as", name="save_as", width=70, align="end")
        #: Where the tools of a model's predictions go (`predictions`), under the labels'.
        self.predictions = column(name="predictions")
        self.unsaved = Div(disable_math=True, text="\u25cf unsaved labels", name="unsaved", visible=False,
                           styles={"color": "#b00020", "font-weight": "bold"})
        self.reapply_button = Button(label="Reapply my changes onto the saved labels", name="reapply",
                                     button_type="warning", width=WIDE, visible=False)
        self.restore_button = Button(label="Restore", name="restore", button_type="warning", width=90,
                                     visible=False)
        self.discard_button = Button(label="Discard", name="discard", width=90, visible=False)
        self.overlay_toggle.on_change("active", page.guarded(
            lambda attr, old, new: cscan.show_labels(bool(self.overlay_toggle.active))))
        self.overlay_mode.on_change("value", page.guarded(lambda attr, old, new: self._on_drawn_as()))
        self.classes.on_change("active", page.guarded(lambda attr, old, new: self._on_shown()))
        for button, handler in ((self.assign_button, self._on_assign), (self.erase_button, self._on_erase),
                                (self.clear_button, self._on_clear), (self.undo_button, self._on_undo),
                                (self.redo_button, self._on_redo), (self.save_button, lambda: self._save(None)),
                                (self.save_as_button, self._on_save_as), (self.reapply_button, self._on_reapply),
                                (self.restore_button, self._on_restore), (self.discard_button, self._on_discard)):
            button.on_click(page.guarded(handler))
        page.shortcut(self.undo_button, "ctrl+z")
        page.shortcut(self.redo_button, "ctrl+shift+z", "ctrl+y")
        page.shortcut(self.erase_button, "Delete", "Backspace")
        page.shortcut(self.clear_button, "Escape")
        page.doc.js_on_event(DocumentReady, CustomJS(args=dict(unsaved=self.unsaved), code=LEAVE_PAGE_JS))
        # A tab closed (or its browser gone) with labels unsaved leaves its
        # journal, for the next viewer to restore.
        page.doc.on_session_destroyed(lambda context: self._let_journal_go())
        self.layout: Column = column(
            row(Div(text="<b>Labels</b>", width=55), self.overlay_toggle, self.overlay_mode), self.classes,
            self.legend, row(self.class_select, self.new_class), row(self.assign_button, self.erase_button),
            row(self.clear_button, self.undo_button, self.redo_button), self.unsaved, self.save_button,
            self.reapply_button, row(self.save_as_name, self.save_as_button),
            row(self.restore_button, self.discard_button), self.predictions, name="label_panel",
            styles={"overflow-y": "auto", "overflow-x": "hidden"})

    def resize(self, width: int, height: int) -> None:
        self.layout.update(width=width, height=height)

    def show_file(self, info: data.FileInfo, values: npt.NDArray[np.int8], names: list[str],
                  stored: data.Stored) -> tuple[int, str]:
        """The labels read from file `info` (`stored` as the file holds them);
        returns how many of its values (below -1) are shown unlabeled, and a
        note offering to restore changes its last viewer left unsaved ('' when
        there are none)."""
        self._let_journal_go()
        self.edits, invalid = stored_labels(values, names)
        self.stored = stored
        self.path = info.path
        self.hidden = frozenset()
        self.select(np.zeros((info.nlines, info.cols), dtype=bool), quiet=True)
        self.save_as_name.value = _free_name(info.path)
        self.reapply_button.visible = False
        found = data.journals(info.path)
        self.found = found[0] if found else None
        self.restore_button.visible = self.discard_button.visible = self.found is not None
        self._draw()
        if self.found is None:
            return invalid, ""
        when = time.strftime("%Y-%m-%d %H:%M", time.localtime(self.found.started))
        return invalid, (f"{len(self.found.history)} changes painted on {os.path.basename(info.path)} from {when} "
                         "were never saved (the page or the viewer was closed or stopped): Restore them, or "
                         "Discard them")

    def drop(self) -> None:
        """Forgets the painted labels (another file is shown instead)."""
        if self.journal is not None:
            self.journal.discard()
            self.journal = None

    def _let_journal_go(self) -> None:
        if self.journal is not None:
            if self.edits.changed:
                self.journal.close()
            else:
                self.journal.discard()
            self.journal = None

    def _journalled(self, what: str) -> None:
        """Records the change just made in the journal, created with the first."""
        assert self.path is not None and self.stored is not None
        if self.journal is None:
            self.journal = data.Journal(self.path, self.stored)
        if what == "set":
            self.journal.changed(self.edits.last_change())
        elif what == "undo":
            self.journal.undone()
        else:
            self.journal.redone()

    # --- the selection ---------------------------------------------------------------------------

    def select(self, mask: npt.NDArray[np.bool_], quiet: bool = False) -> None:
        """Makes `mask` the cells selected."""
        self.selection = mask
        self.cscan.draw_selection(mask)
        if not quiet:
            self.page.say(f"{int(mask.sum())} cells selected")

    def _on_clear(self) -> None:
        self.select(np.zeros_like(self.selection), quiet=True)
        self.page.say("selection cleared")

    # --- classes ---------------------------------------------------------------------------------

    def _chosen_class(self) -> int:
        typed = self.new_class.value
        if isinstance(typed, str) and typed.strip():
            value = self.edits.class_value(typed)
            self.new_class.value = ""
            return value
        try:
            value = int(self.class_select.value)
        except (TypeError, ValueError):
            value = -2
        if not 0 <= value < len(self.edits.names):
            raise ValueError("choose one of the classes listed, or type a new one")
        return value

    def _on_assign(self) -> None:
        if not self.selection.any():
            raise ValueError("select cells first (box or lasso on the C-scan)")
        value = self._chosen_class()
        changed = self.edits.set(self.selection, value)
        if changed:
            self._journalled("set")
        self.hidden -= {value}  # the class just painted is drawn
        self.select(np.zeros_like(self.selection), quiet=True)
        self._draw()
        self.class_select.value = str(value)
        self.page.say(f"{changed} cells labelled '{self.edits.names[value]}'")

    def _on_erase(self) -> None:
        if not self.selection.any():
            raise ValueError("select cells first (box or lasso on the C-scan)")
        changed = self.edits.set(self.selection, -1)
        if changed:
            self._journalled("set")
        self.select(np.zeros_like(self.selection), quiet=True)
        self._draw()
        self.page.say(f"{changed} cells unlabeled")

    def _on_undo(self) -> None:
        if not self.edits.undo():
            raise ValueError("nothing to undo")
        self._journalled("undo")
        self._draw()
        self.page.say("undone")

    def _on_redo(self) -> None:
        if not self.edits.redo():
            raise ValueError("nothing to redo")
        self._journalled("redo")
        self._draw()
        self.page.say("redone")

    def redraw(self, changed: bool) -> None:
        """Shows the labels again after another view changed them (accepted
        predictions); a change made is journalled as the panel's own are."""
        if changed:
            self._journalled("set")
        self._draw()

    # --- how they are drawn ----------------------------------------------------------------------

    def _on_drawn_as(self) -> None:
        if self.overlay_mode.value not in dict(OVERLAY_MODES):
            self.overlay_mode.value = "tint"
            raise ValueError("choose one of the ways listed to draw the labels")
        self._draw()

    def _on_shown(self) -> None:
        if self._placing:
            return
        active = {int(v) for v in self.classes.active}
        self.hidden = frozenset(v for v in range(len(self.edits.names)) if v not in active)
        self._draw()
        shown = [self.edits.names[v] for v in sorted(active) if v < len(self.edits.names)]
        self.page.say("classes shown: " + (", ".join(shown) if shown else "none"))

    def _draw(self) -> None:
        names = self.edits.names
        self.hidden = frozenset(v for v in self.hidden if v < len(names))
        self.cscan.draw_labels(self.edits.values, names, self.hidden, str(self.overlay_mode.value))
        self.class_select.options = [(str(v), name) for v, name in enumerate(names)]
        if self.class_select.value not in {str(v) for v in range(len(names))}:
            self.class_select.value = "0"
        counts = self.edits.counts()
        # Each class's box is drawn in its colour.
        swatches = "".join(
            f"label:nth-child({value + 1}) span::before {{content: ''; display: inline-block; width: 0.8em; "
            f"height: 0.8em; margin-right: 0.35em; border: 1px solid #888; background: {class_colour(value)}}}"
            for value in range(len(names)))
        self._placing = True
        try:
            self.classes.update(labels=[f"{name}: {count}" for value, name, count in counts if value >= 0],
                                active=[v for v in range(len(names)) if v not in self.hidden])
            if swatches != self._swatches:
                self._swatches = swatches
                self.classes.stylesheets = [InlineStyleSheet(css=swatches)]
        finally:
            self._placing = False
        self.legend.text = html.escape(f"unlabeled: {counts[0][2]}")
        self.undo_button.disabled = not self.edits.can_undo
        self.redo_button.disabled = not self.edits.can_redo
        self.unsaved.visible = self.edits.changed

    # --- saving ----------------------------------------------------------------------------------

    def _shown(self) -> str:
        """The file whose labels these are."""
        if self.busy():
            raise ValueError("the file is still being read")
        if self.path is None:
            raise ValueError("no file is shown: there are no labels to save")
        return self.path

    def _on_save_as(self) -> None:
        name = self.save_as_name.value
        folder = os.path.dirname(os.path.abspath(self._shown()))
        target = os.path.join(folder, _check_file_name(name))
        if os.path.lexists(target):
            raise ValueError(f"{name} exists already; save as writes a new file only: choose another name")
        self._save(target)

    def _save(self, target: Optional[str]) -> None:
        path = self._shown()
        data.begin_save()  # refuses at once while another save runs
        edits = self.edits
        values, names = edits.values.copy(), list(edits.names)
        # Saved into its own file only while that holds the labels they were painted on.
        expected = self.stored
        shown = os.path.basename(target or path)
        self.page.say(f"saving the labels to {shown} ...")
        started = time.perf_counter()

        def save() -> Optional[tuple[bool, data.Stored, float]]:
            try:
                copied, stored = data.save_labels(path, values, names, target, expected)
            except FileChangedError:
                return None
            return copied, stored, time.perf_counter() - started

        def saved(outcome: Optional[tuple[bool, data.Stored, float]]) -> None:
            if outcome is None:
                self.reapply_button.visible = True
                self.page.say(f"not saved, {shown} is as it was: other labels were saved into it since this page "
                              "read it (another tab or viewer); Reapply your changes onto those, then Save, or "
                              "Save as a new file", error=True)
                return
            copied, stored, seconds = outcome
            # Cells painted while it ran are still unsaved.
            unchanged = edits is self.edits and edits.names == names and np.array_equal(edits.values, values)
            if target is None and edits is self.edits:
                self.stored = stored
                self.reapply_button.visible = False
                if unchanged:
                    edits.changed = False
                    self.drop()  # the file holds them now
            if target is not None and self.path is not None:
                self.save_as_name.value = _free_name(self.path)
            self._draw()
            how = "samples copied as stored" if copied else "samples written anew"
            self.page.say(f"saved the labels to {shown} in {seconds:.2f} s ({how})")

        def failed(message: str) -> None:
            self.page.say(f"not saved, {shown} is as it was: {message}", error=True)

        self.page.run(self.page.job(save, saved, failed))

    # --- carrying changes over -----------------------------------------------------------------

    def _carried_over(self, history: list, say: Callable[[data.Stored], str]) -> None:
        """The labels the file holds now, read by the worker, with the changes
        of `history` made again on them: the page's from then on (journalled
        anew), `say` telling what was done."""
        path = self._shown()

        def done(found: tuple[npt.NDArray[np.int8], list[str], data.Stored]) -> None:
            if path != self.path:
                return  # another file was chosen meanwhile
            grid, _, stored = found
            self.drop()
            self.edits = replayed(grid, stored[1], history)
            self.stored = stored
            self.journal = data.Journal(path, stored)
            for change in self.edits.history():
                self.journal.changed(change)
            self._draw()
            self.page.say(say(stored))

        def failed(message: str) -> None:
            self.page.say(message, error=True)

        self.page.run(self.page.job(lambda: data.labels(path), done, failed))

    def _on_reapply(self) -> None:
        history = self.edits.history()
        self.reapply_button.visible = False
        self._carried_over(history, lambda stored: f"{len(history)} changes of this page made again on the labels "
                                                   "saved meanwhile: look them over, then Save")

    def _on_restore(self) -> None:
        found = self.found
        if found is None:
            raise ValueError("there are no unsaved changes to restore")
        self.found = None
        self.restore_button.visible = self.discard_button.visible = False

        def say(stored: data.Stored) -> str:
            found.discard()  # the page's own journal holds them now
            onto = "" if found.painted_on(stored) else " (on the labels saved since they were painted)"
            return f"{len(found.history)} unsaved changes restored{onto}: look them over, then Save"

        self._carried_over(found.history, say)

    def _on_discard(self) -> None:
        found = self.found
        if found is None:
            raise ValueError("there are no unsaved changes to discard")
        found.discard()
        self.found = None
        self.restore_button.visible = self.discard_button.visible = False
        self.page.say(f"{len(found.history)} unsaved changes discarded")

def _check_file_name(name: object) -> str:
    """A "save as" name from the page: a plain file name ending in .h5vek."""
    if not isinstance(name, str) or not name.strip():
        raise ValueError("type the name of the new file")
    name = name.strip()
    if len(name) > MAX_FILE_NAME:
        raise ValueError(f"a file name of {len(name)} characters is longer than the {MAX_FILE_NAME} allowed")
    if (os.sep in name or (os.altsep and os.altsep in name) or name.startswith(".") or not name.isprintable()
            or "\\" in name):
        raise ValueError("save as takes a plain file name (no folder), written beside the file shown")
    if not name.lower().endswith(".h5vek"):
        raise ValueError("the new file's name must end in .h5vek")
    return name


def _free_name(path: str) -> str:
    """A name for "save as" beside `path` that no file has yet."""
    folder = os.path.dirname(os.path.abspath(path))
    stem = os.path.splitext(os.path.basename(path))[0]
    for k in range(1, 1000):
        name = f"{stem}-labels{'' if k == 1 else f'-{k}'}.h5vek"
        if not os.path.lexists(os.path.join(folder, name)):
            return name
    return f"{stem}-labels.h5vek"
