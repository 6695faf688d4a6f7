"""`vekbase inspect` as a user runs it: parts of known truth inspected in a
subprocess, many at once; the verdict lines, the report, the JSON and CSV
outputs and the exit statuses (0 pass, 3 fail, 1 error, 2 usage)."""

import csv
import json

import numpy as np
import pytest

import inspection_parts as parts
from test_cli import DAMAGED, damaged_copy, failing_hdf5, run, run_failing  # noqa: F401  (a fixture)

STEP = 0.025
GATE = ["--gate", "400", "800"]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Two parts (the truth part, and one with only its ellipse), regions
    splitting them in two, and rules in TOML."""
    folder = tmp_path_factory.mktemp("inspect")
    parts.scan_of(parts.amplitude_map(STEP), STEP).save(folder / "full.h5vek")
    parts.scan_of(parts.amplitude_map(STEP, parts.SHAPES[:1]), STEP).save(folder / "clean.h5vek")
    (folder / "rois.json").write_text(json.dumps({"regions": [
        {"name": "left", "rectangle": [0, 0, parts.SPLIT_X, parts.HEIGHT_MM]},
        {"name": "right", "rectangle": [parts.SPLIT_X, 0, parts.WIDTH_MM, parts.HEIGHT_MM]}]}))
    (folder / "rules.toml").write_text('[defects]\nwhere = "amplitude > 75"\n\n'
                                       '[rules."*"]\nmax_defect_count = 2\nmax_defect_area_mm2 = 0.8\n')
    return folder


def inspect(folder, *args, **kwargs):
    return run("inspect", *args, cwd=folder, **kwargs)


def test_passing_and_failing_parts_with_report_json_and_csv(folder):
    out = inspect(folder, "full.h5vek", "clean.h5vek", "missing.h5vek", *GATE, "--rois", "rois.json", "--rules",
                  "rules.toml", "-o", "report.html", "--json", "report.json", "--csv", "summary.csv", "-j", "2")
    assert out.returncode == 1, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith(f"full.h5vek: FAIL ({len(parts.SHAPES)} defects, largest ")
    assert "left: defects 8, at most 2" in lines[0] and "right: defects 3, at most 2" in lines[0]
    assert lines[1].startswith("clean.h5vek: PASS (1 defect, largest 0.7") and len(lines) == 2
    assert "vekbase: error: missing.h5vek: no such file" in out.stderr
    assert out.stderr.rstrip().endswith("vekbase: error: 1 of 3 files: not inspected")
    assert "inspecting: 100%" in out.stderr and "2/2" in out.stderr  # the progress bar
    document = json.loads((folder / "report.json").read_text())
    assert [p["name"] for p in document["parts"]] == ["full.h5vek", "clean.h5vek"]
    assert [p["passed"] for p in document["parts"]] == [False, True] and document["passed"] is False
    assert document["errors"] == [{"file": "missing.h5vek", "error": "missing.h5vek: no such file"}]
    full = document["parts"][0]
    assert len(full["defects"]) == len(parts.SHAPES) and full["file"] == "full.h5vek"
    ellipse = max(full["defects"], key=lambda d: d["area_mm2"])
    assert abs(ellipse["area_mm2"] - parts.SHAPES[0].area) <= 0.02 * parts.SHAPES[0].area
    rows = list(csv.DictReader((folder / "summary.csv").read_text().splitlines()))
    assert [(r["part"], r["region"], r["verdict"]) for r in rows] == [
        ("full.h5vek", "left", "fail"), ("full.h5vek", "right", "fail"), ("clean.h5vek", "left", "pass"),
        ("clean.h5vek", "right", "pass"), ("missing.h5vek", "", "error")]
    assert rows[0]["failed_rules"] == "max_defect_count" and rows[4]["error"] == "missing.h5vek: no such file"
    for row, region in zip(rows, full["regions"]):
        assert float(row["defect_percent"]) == region["defect_percent"]  # the same numbers, to the last digit
        assert int(row["defect_count"]) == region["count"] and row["sha256"] == full["sha256"]
    html = (folder / "report.html").read_text()
    assert html.startswith("<!DOCTYPE html>") and html.count('data-picture="map"') == 2
    assert "missing.h5vek" in html and "Not inspected" in html


@pytest.mark.parametrize("files, rules, status, verdicts", [
    (["clean.h5vek"], "rules.toml", 0, ["PASS"]),
    (["full.h5vek", "clean.h5vek"], "rules.toml", 3, ["FAIL", "PASS"]),
    (["clean.h5vek", "clean.h5vek", "clean.h5vek"], None, 0, ["PASS"] * 3),
])
def test_exit_status_says_whether_every_part_passes(folder, files, rules, status, verdicts):
    extra = ["--rules", rules] if rules else ["--defects", "amplitude > 75"]
    out = inspect(folder, *files, *GATE, "--rois", "rois.json", *extra, "-q")
    assert out.returncode == status, out.stderr
    assert [line.split(": ")[1].split()[0] for line in out.stdout.splitlines()] == verdicts
    assert out.stderr == ""


def test_a_damaged_file_is_reported_and_the_others_inspected(folder, failing_hdf5, tmp_path):
    bad = damaged_copy(folder / "clean.h5vek", tmp_path, "crashes.h5vek")
    out = run_failing(failing_hdf5, "inspect", folder / "clean.h5vek", bad, *GATE, "--defects", "amplitude > 75",
                      "--csv", tmp_path / "s.csv", "-q", cwd=tmp_path)
    assert out.returncode == 1
    assert out.stdout.startswith(f"{folder / 'clean.h5vek'}: PASS")
    assert out.stderr == f"vekbase: error: {bad}: {DAMAGED}\nvekbase: error: 1 of 2 files: not inspected\n"
    rows = list(csv.DictReader((tmp_path / "s.csv").read_text().splitlines()))
    assert [r["verdict"] for r in rows] == ["pass", "error"]


@pytest.mark.parametrize("args, status, message", [
    (["clean.h5vek", *GATE], 2, "no defect condition: give --defects CONDITION or --rules"),
    (["clean.h5vek", *GATE, "--defects", "amplitude >> 3"], 2, "--defects: defect condition 'amplitude >> 3'"),
    (["clean.h5vek", *GATE, "--defects", "polarity < 0", "--pdf", "r.pdf"], 2, "--pdf prints the HTML report"),
    (["clean.h5vek", "--defects", "polarity < 0", "--sizing", "tof"], 2, "--sizing names a gate map"),
    (["clean.h5vek", *GATE, "--defects", "polarity < 0", "--band", "30", "10"], 2, "a band needs LOW < HIGH"),
    (["clean.h5vek", *GATE, "--defects", "polarity < 0", "-j", "0"], 2, "not a number of parallel jobs"),
    (["clean.h5vek", *GATE, "--rules", "rules.toml", "--rois", "none.json"], 1, "none.json"),
    (["clean.h5vek", *GATE, "--rules", "rules.toml", "--rois", "rules.toml"], 1, "rules.toml: not a regions file"),
    (["clean.h5vek", "--defects", "amplitude > 3"], 1,
     "clean.h5vek: the defect condition uses the 'amplitude' gate map, which needs a gate"),
])
def test_usage_and_input_errors(folder, args, status, message):
    out = inspect(folder, *args, "-q")
    assert out.returncode == status and message in out.stderr, out.stderr
    assert "Traceback" not in out.stderr


def test_rules_naming_a_region_that_is_not_there(folder, tmp_path):
    rules = tmp_path / "rules.json"
    rules.write_text(json.dumps({"defects": {"where": "amplitude > 75"}, "rules": {"die": {"max_defect_count": 1}}}))
    out = inspect(folder, "clean.h5vek", *GATE, "--rules", rules)
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr == (f"vekbase: error: {rules}: rules name the region 'die', which is not among the regions "
                          "('part')\n")


def test_spectral_and_label_defects_from_the_command_line(folder, tmp_path):
    from vekbase import Labels, open_scan

    scan = open_scan(folder / "clean.h5vek", lazy=False)
    marked = (np.arange(scan.nlines)[:, None] < 10) & (np.arange(scan.cols)[None, :] < 20)
    scan.labels = Labels(marked.astype(int).ravel(), ["healthy", "void"])
    scan.save(tmp_path / "labelled.h5vek")
    out = inspect(tmp_path, "labelled.h5vek", "--defects", 'label == "void"', "--json", "l.json", "-q")
    assert out.returncode == 0, out.stderr
    (part,) = json.loads((tmp_path / "l.json").read_text())["parts"]
    assert part["defects"][0]["cells"] == 200 and part["defects"][0]["edges"] == ["part"]
    spectral = inspect(folder, "clean.h5vek", *GATE, "--defects", "peak_frequency < 20", "--sizing",
                       "peak_frequency", "--nfft", "1024", "--json", tmp_path / "s.json", "-q")
    assert spectral.returncode == 0, spectral.stderr
    (part,) = json.loads((tmp_path / "s.json").read_text())["parts"]
    assert part["defects"] == [] and part["settings"]["nfft"] == 1024  # every echo is at 25 MHz
