"""The cursor: the grid cell whose A-scan and B-scans are shown, its fields
(line, column: whole numbers, held to the grid, saying so) and the arrow keys
that step it.

Views that move it (a click on the C-scan or a B-scan) call :meth:`Cursor.move`;
the session draws the views at the cell it moved to.
"""

from __future__ import annotations

import math
from typing import Callable

from bokeh.events import DocumentReady
from bokeh.models import CustomJS, NumericInput

from .labelling import Grid
from .page import Page

__all__ = ["Cursor"]

# Arrow keys step the cursor unless a text field has the focus; the server
# holds the fields to the grid.
ARROW_KEYS_JS = """
if (window.__vekbase_arrows) { return; }
window.__vekbase_arrows = true;
document.addEventListener('keydown', (event) => {
  const target = event.composedPath()[0];
  if (target && ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName)) { return; }
  if (event.ctrlKey || event.metaKey || event.altKey) { return; }
  const step = {ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1]}[event.key];
  if (!step) { return; }
  event.preventDefault();
  if (step[0] !== 0) { line.value = (line.value ?? 0) + step[0]; }
  if (step[1] !== 0) { col.value = (col.value ?? 0) + step[1]; }
});
"""


class Cursor:
    """The cell (line, col) at `at` on the grid of the file shown; `on_move`
    is called with each cell it moves to."""

    def __init__(self, page: Page, on_move: Callable[[int, int], None]) -> None:
        self.page = page
        self.at = (0, 0)
        self.grid = Grid(1, 1, 1.0)
        self._on_move = on_move
        self._placing = False
        # Floats, so that 7.5 reaches the server and is refused (an integer
        # field would drop the point and read 75).
        self.line_input = NumericInput(title="Line", value=0, mode="float", name="line", width=70)
        self.col_input = NumericInput(title="Column", value=0, mode="float", name="col", width=70)
        for widget, what in ((self.line_input, "line"), (self.col_input, "column")):
            widget.on_change("value", page.guarded(lambda attr, old, new, what=what: self._on_input(what)))
        page.doc.js_on_event(DocumentReady, CustomJS(args=dict(line=self.line_input, col=self.col_input),
                                                     code=ARROW_KEYS_JS))

    def show_grid(self, grid: Grid) -> None:
        """The grid of the file now shown."""
        self.grid = grid

    def move(self, line: int, col: int) -> None:
        grid = self.grid
        if not (0 <= line < grid.nlines and 0 <= col < grid.cols):
            self._show(*self.at)
            raise IndexError(f"no A-scan at line {line}, column {col}: the grid has lines 0..{grid.nlines - 1} "
                             f"and columns 0..{grid.cols - 1}")
        self.at = (line, col)
        self._show(line, col)
        self._on_move(line, col)

    def _on_input(self, what: str) -> None:
        if self._placing:
            return
        typed = self.line_input.value if what == "line" else self.col_input.value
        if (not isinstance(typed, (int, float)) or isinstance(typed, bool) or not math.isfinite(typed)
                or typed != int(typed)):
            self._show(*self.at)
            raise ValueError(f"the cursor's {what} is a whole number, not {typed}")
        last = (self.grid.nlines if what == "line" else self.grid.cols) - 1
        wanted = int(typed)
        held = min(max(wanted, 0), last)
        line, col = (held, self.at[1]) if what == "line" else (self.at[0], held)
        if (line, col) != self.at:
            self.move(line, col)
        else:
            self._show(line, col)
        if held != wanted:
            self.page.say(f"{what} {wanted} is off the grid ({what}s 0..{last}): the cursor is at {what} {held}",
                          error=True)

    def _show(self, line: int, col: int) -> None:
        """Puts (line, col) in the fields.  Their change handler runs at each
        assignment and would move the cursor to the new line and the old
        column on the way: it stands aside meanwhile."""
        self._placing = True
        try:
            self.line_input.value, self.col_input.value = line, col
        finally:
            self._placing = False
