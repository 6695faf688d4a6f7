"""Checks of the arguments of public calls, made before the compiled module sees
them: a value of the wrong type is reported with the parameter's name and what
it takes, never by the binding layer's list of the signatures it accepts.

Row selections mean the same everywhere: integers are rows (negative ones
counted from the end where the call says so), booleans are a mask with one
entry per row, as NumPy indexes with them.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Sequence

import numpy as np
import numpy.typing as npt

__all__ = ["number", "finite", "integer", "text", "flag", "row_selection", "describe"]


def describe(value: object) -> str:
    """A value as messages show it: its repr (shortened) and its type."""
    shown = repr(value)
    if len(shown) > 60:
        shown = shown[:57] + "..."
    return f"{shown} ({type(value).__name__})"


def _meaning(what: str | None) -> str:
    return f" ({what})" if what else ""


def number(value: object, name: str, what: str | None = None) -> float:
    """``value`` as a float when it is a real number (bool and text are not);
    ``what`` says what it means, for the message."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} takes a number{_meaning(what)}, not {describe(value)}")
    return float(value)


def finite(value: object, name: str, what: str | None = None, *, positive: bool = False) -> float:
    """A real number that is finite (and, with ``positive``, above 0)."""
    v = number(value, name, what)
    if not math.isfinite(v) or (positive and not v > 0):
        raise ValueError(f"{name} must be a finite number{' above 0' if positive else ''}{_meaning(what)}, "
                         f"not {v!r}")
    return v


def integer(value: object, name: str, what: str | None = None, *, minimum: int | None = None) -> int:
    """``value`` as an int when it is an integer (bool, floats and text are not)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} takes an integer{_meaning(what)}, not {describe(value)}")
    v = int(value)
    if minimum is not None and v < minimum:
        raise ValueError(f"{name} must be at least {minimum}{_meaning(what)}, not {v}")
    return v


def text(value: object, name: str, what: str | None = None, choices: Sequence[str] | None = None) -> str:
    """``value`` when it is a str (and, with ``choices``, one of them)."""
    if not isinstance(value, str):
        raise TypeError(f"{name} takes a str{_meaning(what)}, not {describe(value)}")
    if choices is not None and value not in choices:
        raise ValueError(f"{name} {value!r} is none of {', '.join(map(repr, choices))}")
    return value


def flag(value: object, name: str) -> bool:
    """``value`` when it is True or False."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} takes True or False, not {describe(value)}")
    return bool(value)


def row_selection(rows: object, n: int, name: str = "rows") -> npt.NDArray[np.int64]:
    """Rows of a matrix of ``n`` rows as int64 indices: integers as given (the
    callee checks their range), or a boolean mask of ``n`` entries as the rows
    where it is True."""
    if isinstance(rows, (str, bytes)) or rows is None:
        raise TypeError(f"{name} takes integer indices or a boolean mask, not {describe(rows)}")
    a: npt.NDArray[Any] = np.asarray(rows)
    if a.dtype == np.bool_:
        if a.ndim != 1 or a.shape[0] != n:
            raise ValueError(f"{name} as a boolean mask has {a.size} entries in shape {a.shape}; "
                             f"a mask has one per row, {n}")
        return np.flatnonzero(a).astype(np.int64)
    if a.size == 0:
        return np.zeros(0, np.int64)
    if a.dtype.kind not in "iu":
        raise TypeError(f"{name} takes integer indices or a boolean mask, not {a.dtype} values "
                        f"(such as {a.reshape(-1)[0].item()!r})")
    if a.ndim > 1:
        raise ValueError(f"{name} takes a 1-D list of indices, not an array of shape {a.shape}")
    if a.dtype.kind == "u" and a.size and a.max() > np.iinfo(np.int64).max:
        raise IndexError(f"{name} holds the index {int(a.max())}, beyond any row")
    return a.reshape(-1).astype(np.int64, copy=False)
