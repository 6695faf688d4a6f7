"""The cursor: the grid cell whose A-scan and B-scans are shown, its fields
(line, column) and the arrow keys that step it.

Views that move it (a click on the C-scan or a B-scan) call :meth:`Cursor.move`;
the session draws the views at the cell it moved to.
"""

from __future__ import annotations

from typing import Callable

from bokeh.events import DocumentReady
from bokeh.models import CustomJS, NumericInput

from .labelling import Grid
from .page import Page

__all__ = ["Cursor"]

# Arrow keys move the cursor unless a text field has the focus.
ARROW_KEYS_JS = """
if (window.__vekbase_arrows) { return; }
window.__vekbase_arrows = true;
document.addEventListener('keydown', (event) => {
  const target = event.composedPath()[0];
  if (target && ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName)) { return; }
  const step = {ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1]}[event.key];
  if (!step) { return; }
  event.preventDefault();
  const clamp = (v, hi) => Math.min(Math.max(v, 0), hi);
  if (step[0] !== 0) { line.value = clamp((line.value ?? 0) + step[0], line.high ?? 0); }
  if (step[1] !== 0) { col.value = clamp((col.value ?? 0) + step[1], col.high ?? 0); }
});
"""


class Cursor:
    """The cell (line, col) at `at` on the grid of the file shown; `on_move`
    is called with each cell it moves to."""

    def __init__(self, page: Page, on_move: Callable[[int, int], None]) -> None:
        self.at = (0, 0)
        self.grid = Grid(1, 1, 1.0)
        self._on_move = on_move
        self._placing = False
        self.line_input = NumericInput(title="Line", value=0, mode="int", low=0, name="line", width=90)
        self.col_input = NumericInput(title="Column", value=0, mode="int", low=0, name="col", width=90)
        for widget in (self.line_input, self.col_input):
            widget.on_change("value", page.guarded(lambda attr, old, new: self._on_input()))
        page.doc.js_on_event(DocumentReady, CustomJS(args=dict(line=self.line_input, col=self.col_input),
                                                     code=ARROW_KEYS_JS))

    def show_grid(self, grid: Grid) -> None:
        """The grid of the file now shown: the fields' limits."""
        self.grid = grid
        self.line_input.update(high=grid.nlines - 1)
        self.col_input.update(high=grid.cols - 1)

    def move(self, line: int, col: int) -> None:
        grid = self.grid
        if not (0 <= line < grid.nlines and 0 <= col < grid.cols):
            self._show(*self.at)
            raise IndexError(f"no A-scan at line {line}, column {col}: the grid has lines 0..{grid.nlines - 1} "
                             f"and columns 0..{grid.cols - 1}")
        self.at = (line, col)
        self._show(line, col)
        self._on_move(line, col)

    def _on_input(self) -> None:
        if self._placing:
            return
        line, col = self.line_input.value, self.col_input.value
        if not all(isinstance(v, int) and not isinstance(v, bool) for v in (line, col)):
            self._show(*self.at)
            raise ValueError("the cursor's line and column are whole numbers")
        if (line, col) != self.at:
            self.move(line, col)

    def _show(self, line: int, col: int) -> None:
        """Puts (line, col) in the fields.  Their change handler runs at each
        assignment and would move the cursor to the new line and the old
        column on the way: it stands aside meanwhile."""
        self._placing = True
        try:
            self.line_input.value, self.col_input.value = line, col
        finally:
            self._placing = False
