"""The viewer's label editing without a browser: cells under a box or a lasso
(compared with matplotlib's point-in-polygon test), class names typed in the
page, assignments undone and redone."""

import os

import numpy as np
import pytest
from matplotlib.path import Path

pytest.importorskip("bokeh")
from vekbase.viewer.labelling import Grid, LabelEdits, MAX_POLYGON_POINTS, check_class_name  # noqa: E402

GRID = Grid(nlines=9, cols=13, step=0.05)


def centres(grid):
    lines, cols = np.mgrid[0:grid.nlines, 0:grid.cols]
    return np.column_stack([((cols + 0.5) * grid.step).ravel(), ((lines + 0.5) * grid.step).ravel()])


@pytest.mark.parametrize("box", [(0.01, 0.2, 0.02, 0.3), (0.2, 0.01, 0.3, 0.02), (-5, 5, -5, 5), (0.3, 0.31, 0, 1),
                                 (0.7, 9.0, 0.1, 0.12), (-1, -0.5, 0, 1), (0.026, 0.074, 0.026, 0.074)])
def test_box_takes_the_cells_whose_centres_it_holds(box):
    x0, x1, y0, y1 = box
    c = centres(GRID)
    inside = ((c[:, 0] >= min(x0, x1)) & (c[:, 0] <= max(x0, x1)) & (c[:, 1] >= min(y0, y1)) & (c[:, 1] <= max(y0, y1)))
    np.testing.assert_array_equal(GRID.box(*box).ravel(), inside)


@pytest.mark.parametrize("seed", range(6))
def test_lasso_agrees_with_matplotlib(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(3, 40))
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radius = rng.uniform(0.05, 0.4, n)
    xs, ys = 0.3 + radius * np.cos(angles), 0.2 + radius * np.sin(angles)
    if seed % 2:  # a self-crossing lasso: the even-odd rule decides
        rng.shuffle(xs)
    # Centres lying exactly on an edge are a matter of rounding; keep them off the edges.
    xs, ys = xs + 1e-7, ys + 1e-7
    expected = Path(np.column_stack([xs, ys])).contains_points(centres(GRID))
    np.testing.assert_array_equal(GRID.polygon(xs, ys).ravel(), expected)


@pytest.mark.parametrize("xs, ys, message", [
    ([0, 1], [0, 1], "at least three points"),
    ([0, 1, np.nan], [0, 1, 2], "finite points"),
    ([0, 1, 2], [0, 1], "at least three points"),
    (np.zeros(MAX_POLYGON_POINTS + 1), np.zeros(MAX_POLYGON_POINTS + 1), "more than the"),
])
def test_malformed_lassos_are_refused(xs, ys, message):
    with pytest.raises(ValueError, match=message):
        GRID.polygon(xs, ys)


def test_cell_at_point():
    assert GRID.cell_at(0.051, 0.149) == (2, 1)
    assert GRID.cell_at(-0.001, 0.1) is None and GRID.cell_at(0.65, 0.1) is None and GRID.cell_at(np.nan, 0) is None


@pytest.mark.parametrize("name, message", [
    ("", "type a class name"), ("   ", "type a class name"), ("x" * 65, "65 characters"), ("a\nb", "printable"),
    ("Unlabeled", "use Erase"), (3, "is text"),
])
def test_class_names_refused(name, message):
    with pytest.raises(ValueError, match=message):
        check_class_name(name)


def test_assign_undo_redo_and_class_names():
    edits = LabelEdits(np.array([[-1, 0, 1], [1, -1, 0]], np.int8), ["healthy", "crack"])
    assert edits.class_value("CRACK") == 1 and edits.class_value(" Healthy ") == 0
    void = edits.class_value("void")
    assert void == 2 and edits.names == ["healthy", "crack", "void"]
    mask = np.array([[1, 1, 0], [0, 1, 0]], bool)
    assert edits.set(mask, void) == 3
    np.testing.assert_array_equal(edits.values, [[2, 2, 1], [1, 2, 0]])
    assert edits.set(mask, void) == 0  # nothing changes, nothing to undo
    assert edits.set(np.ones((2, 3), bool), -1) == 6
    assert edits.undo() and edits.undo() and not edits.undo()
    np.testing.assert_array_equal(edits.values, [[-1, 0, 1], [1, -1, 0]])
    assert edits.redo()
    np.testing.assert_array_equal(edits.values, [[2, 2, 1], [1, 2, 0]])
    edits.set(np.eye(2, 3, dtype=bool), 0)  # a new change drops what could be redone
    assert not edits.redo()
    assert edits.counts() == [(-1, "unlabeled", 0), (0, "healthy", 3), (1, "crack", 2), (2, "void", 1)]
    with pytest.raises(ValueError, match="no class with the value 3"):
        edits.set(mask, 3)


def test_changes_made_again_on_other_labels_match_classes_by_name():
    from vekbase.viewer.labelling import replayed

    edits = LabelEdits(np.full((3, 4), -1, np.int8), ["healthy", "void"])
    box = np.zeros((3, 4), bool)
    box[:2, :2] = True
    edits.set(box, edits.class_value("crack"))  # 4 cells
    edits.set(np.eye(3, 4, dtype=bool), 1)  # void on the diagonal
    edits.set(np.eye(3, 4, k=1, dtype=bool), -1)  # erased
    row = np.zeros((3, 4), bool)
    row[2] = True
    edits.set_each(row, np.tile(np.array([1, 0, 1, 0], np.int8), (3, 1)))  # predictions accepted: void, healthy
    # Someone else's labels meanwhile: other classes, in another order.
    theirs = np.zeros((3, 4), np.int8)
    again = replayed(theirs, ["healthy", "Crack", "delamination"], edits.history())
    assert again.names == ["healthy", "Crack", "delamination", "void"]
    expected = np.zeros((3, 4), np.int8)
    expected[:2, :2] = 1
    expected[np.eye(3, 4, dtype=bool)] = 3
    expected[np.eye(3, 4, k=1, dtype=bool)] = -1
    expected[2] = [3, 0, 3, 0]
    np.testing.assert_array_equal(again.values, expected)
    assert again.changed and len(again.history()) == 4  # each undoable
    again.undo()  # the accepted predictions go as one
    expected[2] = [0, 0, 3, -1]
    np.testing.assert_array_equal(again.values, expected)


def test_a_journal_gives_back_the_changes_made_and_not_undone(tmp_path):
    from vekbase.viewer import data

    path = str(tmp_path / "scan.h5vek")
    stored = (np.zeros(12, np.int8), ["healthy"])
    journal = data.Journal(path, stored)
    journal.changed([(np.array([0, 1, 2, 5]), "void")])
    journal.changed([(np.array([7]), None)])
    journal.undone()
    # Predictions accepted: several classes in one change, undone and redone as one.
    journal.changed([(np.array([8, 9]), "crack"), (np.array([10]), "void")])
    journal.undone()
    journal.redone()
    assert data.journals(path) == []  # held by its live page
    journal.close()
    with open(journal.file, "ab") as f:
        f.write(b'{"set": [[3, 1]], "na')  # cut short by a crash
    [found] = data.journals(path)
    assert [[(c.tolist(), n) for c, n in change] for change in found.history] == [
        [([0, 1, 2, 5], "void")], [([8, 9], "crack"), ([10], "void")]]
    assert found.painted_on(stored) and not found.painted_on((np.ones(12, np.int8), ["healthy"]))
    found.discard()
    assert data.journals(path) == [] and os.listdir(tmp_path) == []
