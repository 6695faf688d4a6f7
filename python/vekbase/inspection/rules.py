"""Acceptance rules as data: limits on the defects of each region of interest,
read from a small TOML or JSON file, each evaluated to pass or fail with the
measured value beside the limit.  A part passes when every rule does.

A rules file (TOML; the JSON form has the same tables as objects)::

    [defects]
    where = "polarity < 0"        # what counts as a defect (vekbase.inspection.conditions)
    min_area_mm2 = 0.01           # smaller specks are not counted

    [rules."die attach"]          # a region of the regions file
    max_defect_percent = 10       # defect area, % of the region's
    max_defect_area_mm2 = 0.5     # the largest single defect's area inside the region
    max_defect_count = 3          # defects with a cell in the region
    no_edge_defects = true        # no defect touching or crossing the region's edge

    [rules."*"]                   # every region
    max_defect_percent = 25
"""

from __future__ import annotations

import json
import math
import numbers
import os
from dataclasses import dataclass
from typing import Any, Mapping, Sequence

from .._errors import StrPath, readable
from .conditions import Condition, parse_condition
from .measurement import Measurement, RegionResult

__all__ = ["Rule", "RuleResult", "Rules", "load_rules", "RULES", "EVERY_REGION"]

#: A rules table that applies to every region.
EVERY_REGION = "*"

#: Each rule: what it limits (the measured value), and how the value is read from a region.
RULES: dict[str, tuple[str, Any]] = {
    "max_defect_percent": ("defect area (% of the region)", lambda r: r.defect_percent),
    "max_defect_area_mm2": ("largest defect (mm\u00b2)", lambda r: r.largest_mm2),
    "max_defect_count": ("defects", lambda r: r.count),
    "no_edge_defects": ("defects on the region's edge", lambda r: r.edge_defects),
}


@dataclass(frozen=True)
class RuleResult:
    """One rule evaluated on one region."""

    region: str
    rule: str
    limit: float | bool
    measured: float
    passed: bool

    @property
    def text(self) -> str:
        what = RULES[self.rule][0]
        limit = "none" if self.rule == "no_edge_defects" else f"at most {self.limit:g}"
        return f"{self.region}: {what} {self.measured:.4g}, {limit}: {'pass' if self.passed else 'FAIL'}"

    def to_dict(self) -> dict[str, Any]:
        return {"region": self.region, "rule": self.rule, "limit": self.limit, "measured": self.measured,
                "passed": self.passed}


@dataclass(frozen=True)
class Rule:
    """A limit on one region (``region`` '*': every region)."""

    region: str
    rule: str
    limit: float | bool

    def __post_init__(self) -> None:
        if self.rule not in RULES:
            raise ValueError(f"unknown rule {self.rule!r} for region {self.region!r}; the rules are "
                             f"{', '.join(RULES)}")
        limit = self.limit
        if self.rule == "no_edge_defects":
            if not isinstance(limit, bool):
                raise ValueError(f"rule no_edge_defects of region {self.region!r} is true or false, not {limit!r}")
        elif (isinstance(limit, bool) or not isinstance(limit, numbers.Real) or not math.isfinite(limit)
              or limit < 0):
            raise ValueError(f"rule {self.rule} of region {self.region!r} is a number of at least 0, not {limit!r}")

    def evaluate(self, region: RegionResult) -> RuleResult:
        measured = float(RULES[self.rule][1](region))
        passed = measured == 0 if self.rule == "no_edge_defects" else measured <= float(self.limit)
        return RuleResult(region.name, self.rule, self.limit, measured, bool(passed))


@dataclass(frozen=True)
class Rules:
    """The rules of a part, with what counts as a defect where the file says."""

    rules: tuple[Rule, ...] = ()
    where: Condition | None = None
    min_area_mm2: float | None = None

    def regions(self) -> list[str]:
        """The regions the rules name (besides '*')."""
        return list(dict.fromkeys(r.region for r in self.rules if r.region != EVERY_REGION))

    def check_regions(self, names: Sequence[str]) -> None:
        """Refuses rules for regions that are not among `names` (a rule that
        is never evaluated would let a failing part pass)."""
        missing = [n for n in self.regions() if n not in names]
        if missing:
            raise ValueError(f"rules name the region{'s' if len(missing) > 1 else ''} "
                             f"{', '.join(map(repr, missing))}, which {'are' if len(missing) > 1 else 'is'} not "
                             f"among the regions ({', '.join(map(repr, names))})")

    def evaluate(self, measurement: Measurement) -> list[RuleResult]:
        """Every rule on every region it applies to, region by region."""
        self.check_regions([r.name for r in measurement.regions])
        out = []
        for region in measurement.regions:
            for rule in self.rules:
                if rule.region in (region.name, EVERY_REGION):
                    if rule.rule == "no_edge_defects" and not rule.limit:
                        continue
                    out.append(rule.evaluate(region))
        return out

    @classmethod
    def from_dict(cls, document: Mapping[str, Any]) -> Rules:
        """Rules from the tables of a rules file (see the module's help)."""
        unknown = sorted(set(document) - {"defects", "rules"})
        if unknown:
            raise ValueError(f"unknown tables {', '.join(map(repr, unknown))}; a rules file has 'defects' and "
                             f"'rules'")
        defects = document.get("defects", {})
        if not isinstance(defects, Mapping) or set(defects) - {"where", "min_area_mm2"}:
            raise ValueError("the 'defects' table has 'where' (a condition) and 'min_area_mm2'")
        where = defects.get("where")
        condition = None if where is None else parse_condition(where)
        min_area = defects.get("min_area_mm2")
        if min_area is not None and (isinstance(min_area, bool) or not isinstance(min_area, (int, float))
                                     or not min_area >= 0):
            raise ValueError(f"min_area_mm2 is an area of at least 0 mm\u00b2, not {min_area!r}")
        tables = document.get("rules", {})
        if not isinstance(tables, Mapping):
            raise ValueError("'rules' holds one table per region: [rules.\"name\"]")
        rules = []
        for region, limits in tables.items():
            if not isinstance(limits, Mapping):
                raise ValueError(f"the rules of region {region!r} are a table of limits, not {limits!r}")
            rules += [Rule(str(region), name, limit) for name, limit in limits.items()]
        return cls(tuple(rules), condition, None if min_area is None else float(min_area))


def load_rules(path: StrPath) -> Rules:
    """The rules of a TOML file (``.toml``) or a JSON file (any other name)."""
    source = readable(path)
    try:
        if os.path.splitext(source)[1].lower() == ".toml":
            try:
                import tomllib
            except ModuleNotFoundError:  # Python 3.10
                raise ValueError("TOML rules are read by Python 3.11's tomllib; give them as JSON") from None

            with open(source, "rb") as f:
                document = tomllib.load(f)
        else:
            with open(source, encoding="utf-8") as f:
                document = json.load(f)
        if not isinstance(document, dict):
            raise ValueError("a rules file holds tables ('defects', 'rules')")
        return Rules.from_dict(document)
    except (ValueError, UnicodeDecodeError) as e:  # TOML's and JSON's decode errors are ValueErrors
        raise ValueError(f"{source}: {e}") from None
