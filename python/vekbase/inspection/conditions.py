"""What counts as a defect: a condition on the gate maps and the labels,
evaluated cell by cell into a bool ``(nlines, cols)`` map.

Written as text, as rules files and the command line give it::

    polarity < 0                              an inverted echo (an air gap)
    amplitude > 90                            of the data gate (the last gate)
    shift(tof[bond]) > 20                     20 ns from the part's median time of flight
    label == "delamination"                   the cells of a label class
    (amplitude[1] > 80 or polarity < 0) and not label == "healthy"
    peak_frequency < 18                       a spectral map, in MHz

or built in code: ``inverted() | above("amplitude", 90)``, ``~labelled("healthy")``.

Grammar: ``or`` of ``and`` of ``not``-able terms; a term is a comparison
``VALUE OP NUMBER`` (OP one of < <= > >= == !=), a label test ``label == "name"``
(or !=) or a condition in parentheses.  A VALUE is a gate map quantity with an
optional gate in brackets (an index, 0 the first gate, or a name; none: the
last gate, where the echo of interest is gated; a thickness takes two,
``thickness[0, 1]``, by default the first and the last) or ``shift(VALUE)``,
its distance from its median over the part.  A comparison with an undefined
value (NaN) is false.
"""

from __future__ import annotations

import operator
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Mapping, NoReturn, Sequence, Union, cast

import numpy as np
import numpy.typing as npt

from ..gates import QUANTITIES

if TYPE_CHECKING:
    from ..gates import GateMaps
    from ..labels import Labels

__all__ = ["Condition", "Compare", "LabelIs", "All", "AnyOf", "Not", "parse_condition", "as_condition", "above",
           "below", "inverted", "shifted", "labelled", "defect_map"]

GateRef = Union[int, str]
_OPS: dict[str, Callable[[Any, Any], Any]] = {"<": operator.lt, "<=": operator.le, ">": operator.gt,
                                              ">=": operator.ge, "==": operator.eq, "!=": operator.ne}


class Condition:
    """A defect condition; combine with ``&``, ``|`` and ``~``."""

    def __and__(self, other: Condition) -> Condition:
        return All(_joined(All, self, other))

    def __or__(self, other: Condition) -> Condition:
        return AnyOf(_joined(AnyOf, self, other))

    def __invert__(self) -> Condition:
        return Not(self)

    def comparisons(self) -> list[Compare]:
        """The comparisons in it, in order."""
        raise NotImplementedError

    def classes(self) -> list[str]:
        """The label classes it tests."""
        raise NotImplementedError

    def evaluate(self, values: Mapping[Compare, npt.NDArray[Any]], labels: Labels | None,
                 shape: tuple[int, int]) -> npt.NDArray[np.bool_]:
        """The cells where it holds, from each comparison's map (`values`) and the labels."""
        raise NotImplementedError

    def text(self, nested: bool = False) -> str:
        raise NotImplementedError

    def __str__(self) -> str:
        return self.text()


@dataclass(frozen=True)
class Compare(Condition):
    """``quantity[gates] op value``, or with ``shift`` its distance from the
    map's median; ``gates`` empty: the default gates (see the module)."""

    quantity: str
    op: str
    value: float
    gates: tuple[GateRef, ...] = ()
    shift: bool = False

    def __post_init__(self) -> None:
        if self.quantity not in QUANTITIES:
            raise ValueError(f"unknown quantity {self.quantity!r} in a defect condition; choose from "
                             f"{', '.join(map(repr, QUANTITIES))}")
        if self.op not in _OPS:
            raise ValueError(f"unknown comparison {self.op!r}; choose from {', '.join(_OPS)}")
        wanted = 2 if self.quantity == "thickness" else 1
        if self.gates and len(self.gates) != wanted:
            raise ValueError(f"{self.quantity!r} takes {wanted} gate{'s' if wanted > 1 else ''} in a defect "
                             f"condition, not {len(self.gates)}")
        object.__setattr__(self, "value", float(self.value))

    def request(self, n_gates: int) -> tuple[Any, ...]:
        """The gate map it compares, as Scan.gate_maps takes it."""
        if n_gates == 0:
            raise ValueError(f"the defect condition uses the '{self.quantity}' gate map, which needs a gate")
        if self.gates:
            return (self.quantity, *self.gates)
        if self.quantity == "thickness":
            if n_gates < 2:
                raise ValueError("a 'thickness' defect condition needs two gates")
            return (self.quantity, 0, n_gates - 1)
        return (self.quantity, n_gates - 1)

    def comparisons(self) -> list[Compare]:
        return [self]

    def classes(self) -> list[str]:
        return []

    def evaluate(self, values: Mapping[Compare, npt.NDArray[Any]], labels: Labels | None,
                 shape: tuple[int, int]) -> npt.NDArray[np.bool_]:
        v = np.asarray(values[self], dtype=np.float64)
        if self.shift:
            finite = v[np.isfinite(v)]
            v = np.abs(v - (np.median(finite) if finite.size else np.nan))
        with np.errstate(invalid="ignore"):
            held = _OPS[self.op](v, self.value)
        if self.op == "!=":  # NaN != x holds in IEEE arithmetic; an undefined value holds nothing
            held &= ~np.isnan(v)
        return np.asarray(held, bool)

    def text(self, nested: bool = False) -> str:
        name = self.quantity + (f"[{', '.join(map(_gate_text, self.gates))}]" if self.gates else "")
        return f"{f'shift({name})' if self.shift else name} {self.op} {self.value:g}"


@dataclass(frozen=True)
class LabelIs(Condition):
    """The cells whose label class is (or with ``negate`` is not) ``name``."""

    name: str
    negate: bool = False

    def comparisons(self) -> list[Compare]:
        return []

    def classes(self) -> list[str]:
        return [self.name]

    def evaluate(self, values: Mapping[Compare, npt.NDArray[Any]], labels: Labels | None,
                 shape: tuple[int, int]) -> npt.NDArray[np.bool_]:
        if labels is None or not labels.has_name(self.name):
            known = ", ".join(map(repr, labels.names)) if labels is not None else "the scan has no labels"
            raise ValueError(f"the defect condition tests the label class {self.name!r}, which the scan does not "
                             f"have ({known})")
        held = np.asarray(labels.mask(self.name), bool).reshape(shape)
        return ~held if self.negate else held

    def text(self, nested: bool = False) -> str:
        return f"label {'!=' if self.negate else '=='} {_quoted(self.name)}"


@dataclass(frozen=True)
class _Group(Condition):
    parts: tuple[Condition, ...]
    word = ""

    def comparisons(self) -> list[Compare]:
        return [c for p in self.parts for c in p.comparisons()]

    def classes(self) -> list[str]:
        return [c for p in self.parts for c in p.classes()]

    def text(self, nested: bool = False) -> str:
        joined = f" {self.word} ".join(p.text(nested=True) for p in self.parts)
        return f"({joined})" if nested else joined

    def evaluate(self, values: Mapping[Compare, npt.NDArray[Any]], labels: Labels | None,
                 shape: tuple[int, int]) -> npt.NDArray[np.bool_]:
        out = np.full(shape, self.word == "and")
        for p in self.parts:
            held = p.evaluate(values, labels, shape)
            out = out & held if self.word == "and" else out | held
        return out


class All(_Group):
    """Every part holds."""

    word = "and"


class AnyOf(_Group):
    """At least one part holds."""

    word = "or"


@dataclass(frozen=True)
class Not(Condition):
    """The part does not hold (where a comparison's value is undefined too)."""

    part: Condition

    def comparisons(self) -> list[Compare]:
        return self.part.comparisons()

    def classes(self) -> list[str]:
        return self.part.classes()

    def evaluate(self, values: Mapping[Compare, npt.NDArray[Any]], labels: Labels | None,
                 shape: tuple[int, int]) -> npt.NDArray[np.bool_]:
        return ~self.part.evaluate(values, labels, shape)

    def text(self, nested: bool = False) -> str:
        return f"not {self.part.text(nested=True)}"


def _joined(kind: type, *conditions: Condition) -> tuple[Condition, ...]:
    """The parts of `conditions` joined by one kind: a & b & c is one All of three."""
    out: list[Condition] = []
    for c in conditions:
        if not isinstance(c, Condition):
            raise TypeError(f"conditions combine with conditions, not {type(c).__name__}")
        out += c.parts if type(c) is kind else [c]  # type: ignore[attr-defined]
    return tuple(out)


# --- building in code ---------------------------------------------------------------------------


def _gates(gate: GateRef | Sequence[GateRef] | None) -> tuple[GateRef, ...]:
    if gate is None:
        return ()
    if isinstance(gate, (tuple, list)):
        return tuple(gate)
    return (cast(GateRef, gate),)


def above(quantity: str, level: float, gate: GateRef | Sequence[GateRef] | None = None) -> Compare:
    """Cells where the map of `quantity` (of `gate`, by default the last) exceeds `level`."""
    return Compare(quantity, ">", level, _gates(gate))


def below(quantity: str, level: float, gate: GateRef | Sequence[GateRef] | None = None) -> Compare:
    """Cells where the map of `quantity` lies under `level`."""
    return Compare(quantity, "<", level, _gates(gate))


def inverted(gate: GateRef | None = None) -> Compare:
    """Cells where the gate's echo is inverted (polarity -1), the mark of an air gap."""
    return Compare("polarity", "<", 0, _gates(gate))


def shifted(quantity: str, tolerance: float, gate: GateRef | Sequence[GateRef] | None = None) -> Compare:
    """Cells where the map of `quantity` lies more than `tolerance` from its median over the part."""
    return Compare(quantity, ">", tolerance, _gates(gate), shift=True)


def labelled(name: str) -> LabelIs:
    """Cells of the label class `name`."""
    return LabelIs(name)


# --- reading the text form ----------------------------------------------------------------------

_TOKEN = re.compile(r"""\s*(?:(?P<number>-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)|(?P<name>[A-Za-z_]\w*)|
                        (?P<string>"[^"]*"|'[^']*')|(?P<op><=|>=|==|!=|<|>)|(?P<punct>[()\[\],]))""", re.X)


def _gate_text(g: GateRef) -> str:
    return str(g) if isinstance(g, int) or re.fullmatch(r"[A-Za-z_]\w*", g) else _quoted(g)


def _quoted(text: str) -> str:
    return '"' + text + '"' if '"' not in text else "'" + text + "'"


class _Parser:
    def __init__(self, text: str) -> None:
        self.text = text
        self.tokens: list[tuple[str, str, int]] = []
        at = 0
        while text[at:].strip():
            m = _TOKEN.match(text, at)
            if m is None:
                raise self.error(f"unexpected {text[at:].strip()[:12]!r}",
                                 at + len(text[at:]) - len(text[at:].lstrip()))
            kind = str(m.lastgroup)
            self.tokens.append((kind, m.group(kind), m.start(kind)))
            at = m.end()
        self.i = 0

    def error(self, what: str, at: int | None = None) -> ValueError:
        if at is None:
            at = self.tokens[self.i][2] if self.i < len(self.tokens) else len(self.text)
        return ValueError(f"defect condition {self.text!r}: {what} at character {at + 1}")

    def fail(self, what: str, at: int | None = None) -> NoReturn:
        raise self.error(what, at)

    def peek(self) -> tuple[str, str]:
        return self.tokens[self.i][:2] if self.i < len(self.tokens) else ("end", "")

    def take(self, kind: str, value: str | None = None) -> str:
        k, v = self.peek()
        if k != kind or (value is not None and v != value):
            self.fail(f"expected {value or kind}, found {v or 'the end'}")
        self.i += 1
        return v

    def joined(self, word: str, kind: type, part: Callable[[], Condition]) -> Condition:
        """`part` once, or several times joined by `word` into one `kind`."""
        parts = [part()]
        while self.peek() == ("name", word):
            self.i += 1
            parts.append(part())
        return parts[0] if len(parts) == 1 else kind(tuple(parts))

    def condition(self) -> Condition:
        return self.joined("or", AnyOf, self.term)

    def term(self) -> Condition:
        return self.joined("and", All, self.factor)

    def factor(self) -> Condition:
        kind, value = self.peek()
        if (kind, value) == ("name", "not"):
            self.i += 1
            return Not(self.factor())
        if (kind, value) == ("punct", "("):
            self.i += 1
            inner = self.condition()
            self.take("punct", ")")
            return inner
        if (kind, value) == ("name", "label"):
            self.i += 1
            op = self.take("op")
            if op not in ("==", "!="):
                self.fail("a label is compared with == or !=")
            return LabelIs(self.take("string")[1:-1], negate=op == "!=")
        shift = (kind, value) == ("name", "shift")
        if shift:
            self.i += 1
            self.take("punct", "(")
        quantity = self.take("name")
        if quantity not in QUANTITIES:
            self.fail(f"unknown quantity {quantity!r} (choose from {', '.join(QUANTITIES)}, shift(...), label)")
        gates: list[GateRef] = []
        if self.peek() == ("punct", "["):
            self.i += 1
            while True:
                k, v = self.peek()
                if k not in ("number", "name", "string"):
                    self.fail("expected a gate (an index or a name)")
                if k == "number" and not re.fullmatch(r"\d+", v):
                    self.fail("a gate's index is a whole number from 0")
                self.i += 1
                gates.append(int(v) if k == "number" else v[1:-1] if k == "string" else v)
                if self.peek() != ("punct", ","):
                    break
                self.i += 1
            self.take("punct", "]")
        if shift:
            self.take("punct", ")")
        op = self.take("op")
        number = float(self.take("number"))
        try:
            return Compare(quantity, op, number, tuple(gates), shift)
        except ValueError as e:
            self.fail(str(e))


def parse_condition(text: str) -> Condition:
    """The condition written as `text` (the grammar in this module's help)."""
    if not isinstance(text, str):
        raise TypeError(f"a defect condition is a text or a Condition, not {type(text).__name__}")
    parser = _Parser(text)
    if not parser.tokens:
        raise ValueError("an empty defect condition; for example 'polarity < 0' or 'amplitude > 90'")
    condition = parser.condition()
    if parser.i < len(parser.tokens):
        parser.fail(f"unexpected {parser.tokens[parser.i][1]!r}")
    return condition


def as_condition(condition: Condition | str) -> Condition:
    """`condition` itself, or the condition its text describes."""
    return condition if isinstance(condition, Condition) else parse_condition(condition)


def defect_map(condition: Condition | str, maps: GateMaps | None, labels: Labels | None = None,
               shape: tuple[int, int] | None = None) -> npt.NDArray[np.bool_]:
    """The cells where `condition` holds, a bool ``(nlines, cols)`` map, from
    gate maps holding every map it compares (``Scan.gate_maps`` of the
    requests its comparisons make) and, for label tests, the scan's labels;
    `shape` where there are no maps."""
    condition = as_condition(condition)
    n_gates = len(maps.gates) if maps is not None else 0
    values: dict[Compare, npt.NDArray[Any]] = {}
    for c in condition.comparisons():
        request = c.request(n_gates)  # without gate maps: says which one it needs
        values[c] = cast("GateMaps", maps)[request]
    if shape is None:
        if maps is None or not len(maps):
            raise ValueError("defect_map: give the grid's shape where there are no gate maps")
        shape = maps[next(iter(maps))].shape
    return condition.evaluate(values, labels, shape)
