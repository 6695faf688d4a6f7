"""The inspection report as a reader meets it: the HTML file opened in headless
Chromium (every picture loads, the tables hold the numbers of the JSON output,
nothing is fetched), printed to PDF, and written from results computed in code."""

import json
import re

import numpy as np
import pytest

import inspection_parts as parts
from browser import chromium, in_a_browser, wait_for
from vekbase import Gate
from vekbase.inspection import Region, Rules, inspect, report_dict, write_json, write_pdf, write_report

pytestmark = in_a_browser()

STEP = 0.025


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    """A failing part with every kind of defect and a passing one without any,
    reported as HTML and JSON."""
    folder = tmp_path_factory.mktemp("report")
    full, empty = folder / "full.h5vek", folder / "empty <&> part.h5vek"
    parts.scan_of(parts.amplitude_map(STEP), STEP).save(full)
    parts.scan_of(parts.amplitude_map(STEP, []), STEP).save(empty)
    regions = [Region.rectangle("left", 0, 0, parts.SPLIT_X, parts.HEIGHT_MM),
               Region.polygon("right", [(parts.SPLIT_X, 0), (parts.WIDTH_MM, 0), (parts.WIDTH_MM, 3),
                                        (parts.SPLIT_X, 3)]),
               Region.circle("ring", 3.35, 1.95, 0.45)]
    rules = Rules.from_dict({"defects": {"where": "amplitude > 75"},
                             "rules": {"*": {"max_defect_percent": 10, "no_edge_defects": True},
                                       "ring": {"max_defect_area_mm2": 0.1}}})
    results = [inspect(path, [Gate(400, 800, name="echo")], rules=rules, regions=regions) for path in (full, empty)]
    write_report(results, folder / "report.html", title="Batch 7 <release>")
    write_json(results, folder / "report.json")
    return folder, results


def numbers_in_page(driver):
    """Every cell with a data-field, with the row's part and its place."""
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('td[data-field]')).map(td => {
            const row = td.closest('tr'), part = td.closest('[data-part]');
            return {part: part ? part.dataset.part : null, defect: row.dataset.defect, region: row.dataset.region,
                    rule: row.dataset.rule, field: td.dataset.field, text: td.textContent};
        });""")


SUMMARY = object()


def looked_up(part, cell):
    """The JSON number a cell shows (SUMMARY for the summary's own columns)."""
    if cell["defect"] is not None:
        record = part["defects"][int(cell["defect"])]
    elif cell["region"] is not None:
        record = part["regions"][int(cell["region"])]
    elif cell["rule"] is not None:
        record = part["rules"][int(cell["rule"])]
    else:
        return SUMMARY
    key, _, index = cell["field"].partition(".")
    value = record[key]
    return value[int(index)] if index else value


def test_the_report_in_a_browser_shows_the_json_numbers(report):
    folder, results = report
    document = json.loads((folder / "report.json").read_text())
    driver = chromium()
    try:
        driver.get((folder / "report.html").as_uri())
        wait_for(driver, "return document.readyState == 'complete' && "
                         "Array.from(document.images).every(i => i.complete)", what="the pictures")
        pictures = driver.execute_script(
            "return Array.from(document.images).map(i => [i.dataset.picture, i.naturalWidth, i.naturalHeight])")
        # The failing part: its map and the B-scan through its largest defect; the clean part: its map.
        assert [p[0] for p in pictures] == ["map", "bscan", "map"]
        assert all(width > 300 and height > 200 for _, width, height in pictures), pictures
        # Offline: nothing but the page itself and its embedded pictures.
        fetched = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
        assert all(name.startswith("data:") for name in fetched), fetched
        assert driver.title == "Batch 7 <release>"
        shown = {}
        for cell in numbers_in_page(driver):
            part = document["parts"][int(cell["part"])]
            if cell["field"] == "sha256":
                assert cell["text"] == part["sha256"]
                continue
            expected = looked_up(part, cell)
            if expected is SUMMARY:
                continue
            if cell["text"] == "\u2013":
                assert expected is None, cell
            else:
                assert float(cell["text"]) == pytest.approx(expected, rel=5e-4, abs=1e-9), cell
            row = (cell["part"], cell["defect"], cell["region"], cell["rule"])
            shown[row] = shown.get(row, 0) + 1
        # Every defect, region and rule of the JSON has its row, with all its numbers.
        expected_rows = {}
        for i, part in enumerate(document["parts"]):
            expected_rows.update({(str(i), str(k), None, None): 13 for k in range(len(part["defects"]))})
            expected_rows.update({(str(i), None, str(k), None): 7 for k in range(len(part["regions"]))})
            expected_rows.update({(str(i), None, None, str(k)): 1 if r["rule"] == "no_edge_defects" else 2
                                  for k, r in enumerate(part["rules"])})
        assert shown == expected_rows
        verdicts = driver.execute_script("return Array.from(document.querySelectorAll('p.verdict'))"
                                         ".map(p => p.textContent)")
        assert verdicts[0].startswith("FAIL: ") and verdicts[1] == "PASS: every rule holds"
        assert "empty <&> part.h5vek" in driver.execute_script("return document.body.textContent")
    finally:
        driver.quit()
    # The file itself: one document, no reference outside it.
    text = (folder / "report.html").read_text()
    assert not re.search(r"""(src|href)=["'](?!data:|#)""", text)


def test_the_report_prints_to_pdf_one_part_a_page(report, tmp_path):
    folder, results = report
    pdf = tmp_path / "report.pdf"
    write_pdf(folder / "report.html", pdf)
    data = pdf.read_bytes()
    assert data.startswith(b"%PDF-")
    pages = len(re.findall(rb"/Type\s*/Page[^s]", data))
    assert pages >= 1 + len(results)  # the summary, then each part from a new page


def test_the_json_output_holds_what_the_results_hold(report):
    folder, results = report
    document = json.loads((folder / "report.json").read_text())
    assert document["format"] == "vekbase-inspection" and document == json.loads(json.dumps(document))
    full = document["parts"][0]
    m = results[0].measurement
    assert [d["area_mm2"] for d in full["defects"]] == [d.area_mm2 for d in m.defects]
    assert full["regions"][2]["shape"] == {"name": "ring", "circle": [3.35, 1.95, 0.45]}
    assert [(r["region"], r["rule"], r["passed"]) for r in full["rules"] if not r["passed"]] == \
        [(r.region, r.rule, False) for r in results[0].failed]
    assert document["parts"][1]["defects"] == [] and document["parts"][1]["passed"]
    assert report_dict(results)["parts"][0]["sha256"] == results[0].checksum
    # Undefined numbers are written as null, never as NaN.
    assert "NaN" not in (folder / "report.json").read_text()
    np.testing.assert_equal(full["grid"], {"nlines": 120, "cols": 160, "step_mm": STEP})
