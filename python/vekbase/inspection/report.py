"""The report of inspected parts: one self-contained HTML file (pictures
embedded as data URIs, no script, readable offline and printable), optionally
printed to PDF by a headless Chromium; and the same numbers as JSON and CSV
for automation.

The HTML tables mark each number's place in the JSON output: a row carries
``data-part`` (the part's index) and, for a defect, region or rule,
``data-defect``/``data-region``/``data-rule`` (its index in that list), and a
cell ``data-field``, the key of the number it shows (rounded for reading)."""

from __future__ import annotations

import base64
import csv
import datetime
import html
import io
import json
import math
import os
import pathlib
import shutil
import subprocess
import tempfile
from typing import Any, Sequence

from .._errors import StrPath, fspath
from .._replace import replace_with
from .part import Inspection

__all__ = ["report_html", "write_report", "write_json", "write_csv", "write_pdf", "report_dict", "CSV_COLUMNS"]

#: Defects listed per part in the HTML (the JSON holds them all).
LISTED = 200

CSV_COLUMNS = ("file", "part", "verdict", "region", "region_area_mm2", "defect_area_mm2", "defect_percent",
               "defect_count", "largest_defect_mm2", "largest_defect", "edge_defects", "failed_rules", "sha256",
               "error")

STYLE = """
body { font-family: "DejaVu Sans", Arial, sans-serif; margin: 1.5em auto; max-width: 60em; color: #222;
       line-height: 1.35; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; } h2 { font-size: 1.3em; border-bottom: 2px solid #444; }
h3 { font-size: 1.05em; margin: 1.2em 0 0.4em; }
table { border-collapse: collapse; margin: 0.4em 0 0.8em; font-size: 0.86em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
th { background: #eee; } td.n { text-align: right; font-variant-numeric: tabular-nums; }
.pass { color: #0a6b2d; font-weight: bold; } .fail { color: #b00020; font-weight: bold; }
.verdict { font-size: 1.25em; padding: 0.3em 0.6em; border: 2px solid currentColor; display: inline-block; }
figure { margin: 0.6em 0; } figure img { max-width: 100%; height: auto; } figcaption { font-size: 0.85em; }
.meta, .note { color: #555; font-size: 0.85em; } code { font-size: 0.95em; word-break: break-all; }
@media print {
  body { margin: 0; max-width: none; font-size: 10pt; }
  section.part { break-before: page; }
  figure, table, tr { break-inside: avoid; }
}
"""


def _number(value: Any, digits: int = 4) -> str:
    """A number for reading: `digits` significant digits (none: '-')."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "\u2013"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, int):
        return str(value)
    if abs(value) >= 10 ** digits:
        return f"{value:.0f}"
    return f"{value:.{digits}g}"


def _cell(value: Any, field: str | None = None) -> str:
    numeric = isinstance(value, (int, float)) and not isinstance(value, bool)
    attrs = (f' data-field="{html.escape(field)}"' if field else "") + (' class="n"' if numeric else "")
    text = _number(value) if numeric or value is None or isinstance(value, bool) else str(value)
    return f"<td{attrs}>{html.escape(text)}</td>"


def _table(heads: Sequence[str], rows: Sequence[str], cls: str) -> str:
    head = "".join(f"<th>{html.escape(h)}</th>" for h in heads)
    return f'<table class="{cls}"><thead><tr>{head}</tr></thead><tbody>{"".join(rows)}</tbody></table>'


def _verdict(passed: bool) -> str:
    return f'<span class="{"pass" if passed else "fail"}">{"PASS" if passed else "FAIL"}</span>'


def _picture(data: bytes | None, alt: str, caption: str, name: str) -> str:
    if not data:
        return ""
    source = "data:image/png;base64," + base64.b64encode(data).decode("ascii")
    return (f'<figure><img src="{source}" alt="{html.escape(alt)}" data-picture="{name}">'
            f"<figcaption>{html.escape(caption)}</figcaption></figure>")


def _part(index: int, p: Inspection) -> str:
    m = p.measurement
    tag = f'data-part="{index}"'
    failed = p.failed
    said = ("every rule holds" if not failed else f"{len(failed)} of {len(p.rules)} rules fail") if p.rules \
        else "no rules given: measured only"
    out = [f'<section class="part" id="part-{index + 1}" {tag}>',
           f"<h2>{html.escape(p.name)}</h2>",
           f'<p class="verdict {"pass" if p.passed else "fail"}">{"PASS" if p.passed else "FAIL"}: {said}</p>',
           f'<p class="meta">Defects: <code>{html.escape(p.condition)}</code>; {len(m.defects)} found.</p>']
    out.append(_picture(p.pictures.get("map"), f"{p.shown_label} of {p.name} with regions and defects",
                        f"{p.shown_label}, regions (dashed) and defects (outlined, numbered by decreasing area; "
                        f"x and y in mm from the grid's corner).", "map"))
    if p.rules:
        rows = []
        for i, r in enumerate(p.rules):
            limit = _cell("none") if r.rule == "no_edge_defects" else _cell(r.limit, "limit")
            rows.append(f'<tr {tag} data-rule="{i}">{_cell(r.region)}{_cell(r.rule)}{_cell(r.measured, "measured")}'
                        f"{limit}<td>{_verdict(r.passed)}</td></tr>")
        out += ["<h3>Rules</h3>", _table(["region", "rule", "measured", "limit", "verdict"], rows, "rules")]
    rows = [f'<tr {tag} data-region="{i}">{_cell(r.name)}{_cell(r.description)}{_cell(r.area_mm2, "area_mm2")}'
            f'{_cell(r.defect_area_mm2, "defect_area_mm2")}{_cell(r.defect_percent, "defect_percent")}'
            f'{_cell(r.count, "count")}{_cell(r.largest_mm2, "largest_mm2")}{_cell(r.largest, "largest")}'
            f'{_cell(r.edge_defects, "edge_defects")}</tr>' for i, r in enumerate(m.regions)]
    out += ["<h3>Regions</h3>", _table(["region", "shape", "area (mm\u00b2)", "defect area (mm\u00b2)", "defects (%)",
                                         "count", "largest (mm\u00b2)", "largest #", "on the edge"], rows, "regions")]
    if m.defects:
        rows = []
        for i, d in enumerate(m.defects[:LISTED]):
            size = d.size_6db_mm or (None, None)
            rows.append(
                f'<tr {tag} data-defect="{i}">{_cell(d.number, "number")}{_cell(d.area_mm2, "area_mm2")}'
                f'{_cell(d.equivalent_diameter_mm, "equivalent_diameter_mm")}{_cell(size[0], "size_6db_mm.0")}'
                f'{_cell(size[1], "size_6db_mm.1")}{_cell(d.area_6db_mm2, "area_6db_mm2")}{_cell(d.peak, "peak")}'
                f'{_cell(d.centroid_mm[0], "centroid_mm.0")}{_cell(d.centroid_mm[1], "centroid_mm.1")}'
                f'{_cell(d.bbox_mm[0], "bbox_mm.0")}{_cell(d.bbox_mm[1], "bbox_mm.1")}'
                f'{_cell(d.bbox_mm[2], "bbox_mm.2")}{_cell(d.bbox_mm[3], "bbox_mm.3")}'
                f'{_cell(d.region or chr(0x2013))}{_cell(", ".join(d.edges) or chr(0x2013))}</tr>')
        more = (f'<p class="note">The {LISTED} largest of {len(m.defects)} defects; the JSON output lists all.</p>'
                if len(m.defects) > LISTED else "")
        out += ["<h3>Defects</h3>", _table(
            ["#", "area (mm\u00b2)", "eq. diameter (mm)", "6 dB x (mm)", "6 dB y (mm)", "6 dB area (mm\u00b2)",
             "peak", "centroid x", "centroid y", "x0", "y0", "x1", "y1", "region", "on the edge of"], rows,
            "defects"), more,
            f'<p class="note">Area: the defect cells; 6 dB: where the sizing map falls half-way from the defect\'s '
            f'peak to the background ({_number(m.background)}), interpolated between cells. Positions in mm.</p>']
    if p.section is not None or "bscan" in p.pictures:
        out.append(_picture(p.pictures.get("bscan"), f"B-scan through the largest defect of {p.name}",
                            "B-scan along the grid line through the largest defect (dashed: its extent), with the "
                            "gates.", "bscan"))
    header = [f"<tr>{_cell(k)}{_cell(v if not isinstance(v, (dict, list)) else json.dumps(v))}</tr>"
              for k, v in p.header.items()]
    out += ["<h3>Acquisition</h3>", _table(["field", "value"], header, "header")]
    gates = [f"<tr>{_cell(g.name or str(i))}{_cell(g.describe())}</tr>" for i, g in enumerate(p.gates)]
    settings = [f"<tr>{_cell(k)}{_cell(_setting(v))}</tr>" for k, v in p.settings.items()]
    out += ["<h3>Gates and settings</h3>", _table(["gate", "window"], gates, "gates") if gates else
            '<p class="note">No gates: the defects come from the labels.</p>',
            _table(["setting", "value"], settings, "settings")]
    out.append(f'<p class="meta">File <code>{html.escape(str(p.path))}</code>, SHA-256 '
               f'<code data-field="sha256">{html.escape(str(p.checksum))}</code>; '
               f"vekbase {html.escape(p.version)}.</p>")
    out.append("</section>")
    return "\n".join(out)


def _setting(value: Any) -> str:
    return "\u2013" if value is None else ", ".join(map(str, value)) if isinstance(value, list) else str(value)


def report_html(parts: Sequence[Inspection], title: str = "Inspection report",
                errors: Sequence[tuple[str, str]] = ()) -> str:
    """The report as one HTML document (pictures drawn where a part has none yet)."""
    from .. import __version__

    for p in parts:
        if "map" not in p.pictures:
            p.draw()
    passed = sum(p.passed for p in parts)
    when = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    rows = []
    for i, p in enumerate(parts):
        worst = max(p.measurement.regions, key=lambda r: r.defect_percent)
        largest = p.measurement.largest
        rows.append(f'<tr data-part="{i}"><td><a href="#part-{i + 1}">{html.escape(p.name)}</a></td>'
                    f"<td>{_verdict(p.passed)}</td>{_cell(len(p.measurement.defects), 'defects')}"
                    f"{_cell(largest.area_mm2 if largest else None, 'largest_mm2')}"
                    f"{_cell(worst.name)}{_cell(worst.defect_percent, 'worst_percent')}"
                    f"{_cell(len(p.failed), 'failed')}</tr>")
    errors_html = ""
    if errors:
        items = "".join(f"<tr>{_cell(path)}{_cell(message)}</tr>" for path, message in errors)
        errors_html = ("<h3>Not inspected</h3>" + _table(["file", "problem"], [items], "errors"))
    summary = _table(["part", "verdict", "defects", "largest (mm\u00b2)", "worst region", "defects (%)",
                      "rules failed"], rows, "summary")
    return "\n".join([
        "<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{html.escape(title)}</title><style>{STYLE}</style></head><body>",
        f"<header><h1>{html.escape(title)}</h1>",
        f'<p class="meta">{len(parts)} part{"s" if len(parts) != 1 else ""}: {passed} pass, '
        f"{len(parts) - passed} fail{f', {len(errors)} not inspected' if errors else ''}. "
        f"Made {html.escape(when)} by vekbase {html.escape(__version__)}.</p></header>",
        '<section id="summary"><h2>Summary</h2>', summary, errors_html, "</section>",
        *(_part(i, p) for i, p in enumerate(parts)), "</body></html>"])


def write_report(parts: Sequence[Inspection], path: StrPath, title: str = "Inspection report",
                 errors: Sequence[tuple[str, str]] = (), pdf: StrPath | None = None) -> None:
    """Writes the HTML report to `path` (and, with `pdf`, prints it there; see :func:`write_pdf`)."""
    target = replace_with(path, report_html(parts, title, errors))
    if pdf is not None:
        write_pdf(target, pdf)


def report_dict(parts: Sequence[Inspection], errors: Sequence[tuple[str, str]] = ()) -> dict[str, Any]:
    """Every number of the report, as the JSON output holds it."""
    from .. import __version__

    return {"format": "vekbase-inspection", "version": 1, "vekbase": __version__,
            "made": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "passed": all(p.passed for p in parts) and not errors, "parts": [p.to_dict() for p in parts],
            "errors": [{"file": f, "error": e} for f, e in errors]}


def write_json(parts: Sequence[Inspection], path: StrPath, errors: Sequence[tuple[str, str]] = ()) -> None:
    """Writes :func:`report_dict` as JSON (NaN written as null)."""
    replace_with(path, json.dumps(_plain(report_dict(parts, errors)), indent=1, allow_nan=False) + "\n")


def _plain(value: Any) -> Any:
    """`value` with NaN and infinities as None, which JSON can hold."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def csv_rows(parts: Sequence[Inspection], errors: Sequence[tuple[str, str]] = ()) -> list[dict[str, Any]]:
    """One row per part and region (and one per file not inspected)."""
    out = []
    for p in parts:
        for r in p.measurement.regions:
            failed = [f"{v.rule}" for v in p.failed if v.region == r.name]
            out.append({"file": p.path, "part": p.name, "verdict": "pass" if p.passed else "fail", "region": r.name,
                        "region_area_mm2": r.area_mm2, "defect_area_mm2": r.defect_area_mm2,
                        "defect_percent": r.defect_percent, "defect_count": r.count,
                        "largest_defect_mm2": r.largest_mm2, "largest_defect": r.largest or "",
                        "edge_defects": r.edge_defects, "failed_rules": " ".join(failed), "sha256": p.checksum or "",
                        "error": ""})
    for path, message in errors:
        out.append({**{k: "" for k in CSV_COLUMNS}, "file": path, "part": os.path.basename(path),
                    "verdict": "error", "error": message})
    return out


def write_csv(parts: Sequence[Inspection], path: StrPath, errors: Sequence[tuple[str, str]] = ()) -> None:
    """Writes :func:`csv_rows` as CSV with a header line."""
    buffer = io.StringIO()
    writer = csv.DictWriter(buffer, fieldnames=CSV_COLUMNS, lineterminator="\n")
    writer.writeheader()
    writer.writerows(csv_rows(parts, errors))
    replace_with(path, buffer.getvalue())


def write_pdf(report: StrPath, pdf: StrPath, timeout: float = 300.0) -> None:
    """Prints the HTML file `report` to `pdf` with a headless Chromium (Debian's
    ``chromium``); ``FileNotFoundError`` where there is none."""
    source = os.path.abspath(fspath(report))
    target = os.path.abspath(fspath(pdf))
    browser = next((b for b in (shutil.which(n) for n in ("chromium", "chromium-browser", "google-chrome")) if b),
                   None)
    if browser is None:
        raise FileNotFoundError("printing the report to PDF needs Chromium (apt-get install chromium)")
    with tempfile.TemporaryDirectory(prefix="vekbase-pdf-") as scratch:
        printed = os.path.join(scratch, "report.pdf")
        # Chromium refuses to run as root inside its sandbox; the page is our
        # own file, without scripts or anything fetched.
        sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
        command = [browser, "--headless=new", *sandbox, "--disable-gpu", "--no-pdf-header-footer",
                   f"--user-data-dir={os.path.join(scratch, 'profile')}", f"--print-to-pdf={printed}",
                   pathlib.Path(source).as_uri()]
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)
        if done.returncode != 0 or not os.path.exists(printed):
            raise RuntimeError(f"Chromium could not print {source} to PDF: {done.stderr.strip()[-300:]}")
        with open(printed, "rb") as f:
            replace_with(target, f.read())
