"""Inspection results: defects measured in regions of interest, parts accepted
or rejected by rules, and a report to hand over.

The pieces, each usable on its own::

    from vekbase import Gate
    from vekbase.inspection import Region, inspect, load_rules, write_report

    regions = [Region.rectangle("die", 0.4, 0.3, 2.6, 2.0), Region.circle("pad", 1.0, 1.1, 0.35)]
    result = inspect("part.h5vek", [Gate(-20, 80, "interface"), Gate(150, 400, 0)], "polarity < 0",
                     regions=regions, rules=load_rules("rules.toml"), follow=0.5)
    result.passed, result.measurement.largest, [r.text for r in result.rules]
    write_report([result], "report.html")          # also write_json, write_csv

- regions of interest in mm (:class:`Region`, :func:`load_regions`, :func:`save_regions`);
- defect maps from a condition on gate maps and labels (:func:`parse_condition`, :func:`above`,
  :func:`inverted`, :func:`shifted`, :func:`labelled`, combined with ``&``, ``|``, ``~``);
- measurement of connected defects, 6 dB-drop sizing included (:func:`measure`);
- acceptance rules as data (:class:`Rules`, :func:`load_rules`);
- a whole part at once (:func:`inspect`, :class:`Inspection`);
- the report (:func:`write_report`, :func:`write_json`, :func:`write_csv`, :func:`write_pdf`) and its
  pictures (:mod:`vekbase.inspection.pictures`).

SciPy (the connected regions) and matplotlib (the pictures) come with the
``inspect`` extra: ``pip install 'vekbase[inspect]'``.
"""

from .conditions import (All, AnyOf, Compare, Condition, LabelIs, Not, above, as_condition, below, defect_map,
                         inverted, labelled, parse_condition, shifted)
from .measurement import Defect, Measurement, RegionResult, measure
from .part import Inspection, inspect, inspect_file
from .regions import Grid, Region, load_regions, save_regions
from .report import report_dict, report_html, write_csv, write_json, write_pdf, write_report
from .rules import Rule, RuleResult, Rules, load_rules
from .sections import Section, section

__all__ = ["Region", "Grid", "load_regions", "save_regions", "Condition", "Compare", "LabelIs", "All", "AnyOf", "Not",
           "parse_condition", "as_condition", "above", "below", "inverted", "shifted", "labelled", "defect_map",
           "measure",
           "Measurement", "Defect", "RegionResult", "Rule", "Rules", "RuleResult", "load_rules", "inspect",
           "inspect_file", "Inspection", "Section", "section", "report_html", "report_dict", "write_report",
           "write_json", "write_csv", "write_pdf"]
