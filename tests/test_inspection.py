"""vekbase.inspection: regions of interest, defect conditions, the measurement
of connected defects against parts of known truth at several grid steps, the
acceptance rules, and whole parts inspected from their files."""

import hashlib
import json
import math
import re

import numpy as np
import pytest

import inspection_parts as parts
from vekbase import Gate, Header, Labels, Scan, VEKHeader, synthetic
from vekbase.inspection import (Grid, Region, Rules, above, defect_map, inspect, inverted, labelled, load_regions,
                                load_rules, measure, parse_condition, save_regions, shifted)

STEPS_MM = (0.01, 0.025, 0.05)
LEVEL = (parts.BACKGROUND + parts.PEAK) / 2
SPLIT = [Region.rectangle("left", 0, 0, parts.SPLIT_X, parts.HEIGHT_MM),
         Region.rectangle("right", parts.SPLIT_X, 0, parts.WIDTH_MM, parts.HEIGHT_MM)]


def matched(defects, shape):
    """The defect whose centroid lies nearest the shape's centre."""
    return min(defects, key=lambda d: math.hypot(d.centroid_mm[0] - shape.x, d.centroid_mm[1] - shape.y))


def area_tolerance(shape, step):
    """2% of the area, or half a row of cells along the boundary where that is more."""
    return max(0.02 * shape.area, 0.5 * shape.perimeter * step)


# --- the measurement against the truth ----------------------------------------------------------


@pytest.mark.parametrize("step", STEPS_MM, ids=[f"{s * 1000:g}um" for s in STEPS_MM])
def test_defects_measured_against_the_truth(step):
    amplitude = parts.amplitude_map(step)
    grid = Grid(*amplitude.shape, step)
    m = measure(amplitude > LEVEL, grid, SPLIT, sizing=amplitude)
    assert len(m.defects) == len(parts.SHAPES)  # the voids stay apart, the ring stays one
    assert m.background == parts.BACKGROUND
    assert [d.number for d in m.defects] == list(range(1, len(m.defects) + 1))
    assert all(a.area_mm2 >= b.area_mm2 for a, b in zip(m.defects, m.defects[1:]))
    for shape in parts.SHAPES:
        d = matched(m.defects, shape)
        assert abs(d.area_mm2 - shape.area) <= area_tolerance(shape, step), shape
        assert d.equivalent_diameter_mm == pytest.approx(math.sqrt(4 * d.area_mm2 / math.pi))
        assert d.cells * step * step == pytest.approx(d.area_mm2)
        # 6 dB drop: where the blurred echo falls half-way to the background.
        width, height = shape.extent
        assert abs(d.size_6db_mm[0] - width) <= 0.5 * step and abs(d.size_6db_mm[1] - height) <= 0.5 * step, shape
        assert abs(d.area_6db_mm2 - shape.area) <= area_tolerance(shape, step), shape
        # The peak: full contrast, but where the beam is wide for the defect.
        assert LEVEL < d.peak <= parts.PEAK
        assert d.peak == pytest.approx(parts.PEAK, abs=0.5) or shape.area < 20 * step * step
        x0, y0, x1, y1 = d.bbox_mm
        assert x0 <= shape.x - width / 2 + step and x1 >= shape.x + width / 2 - step
        assert y0 <= shape.y - height / 2 + step and y1 >= shape.y + height / 2 - step
    # The ellipse across the regions' boundary: its share of each.
    straddling = matched(m.defects, parts.STRADDLING)
    left = parts.STRADDLING.area_left_of(parts.SPLIT_X)
    tolerance = area_tolerance(parts.STRADDLING, step)
    assert abs(straddling.areas_mm2["left"] - left) <= tolerance
    assert abs(straddling.areas_mm2["right"] - (parts.STRADDLING.area - left)) <= tolerance
    assert straddling.region == "right" and straddling.edges == ("left", "right")
    # Per region: the defects' total share, their count and the largest inside.
    for region in m.regions:
        inside = [d.areas_mm2[region.name] for d in m.defects if region.name in d.areas_mm2]
        assert region.count == len(inside) and region.defect_area_mm2 == pytest.approx(sum(inside))
        assert region.defect_percent == pytest.approx(100 * region.defect_area_mm2 / region.area_mm2)
        assert region.largest_mm2 == pytest.approx(max(inside))
    left_region, right_region = m.regions
    assert left_region.area_mm2 == pytest.approx(parts.SPLIT_X * parts.HEIGHT_MM, abs=parts.HEIGHT_MM * step)
    assert left_region.count == 1 + len(parts.VOIDS) + 1  # the ellipse, the voids, the straddling one
    assert right_region.largest == straddling.number or right_region.largest_mm2 > straddling.areas_mm2["right"]


def test_a_dark_defect_a_silent_background_and_no_defects():
    step = 0.025
    amplitude = parts.amplitude_map(step)
    grid = Grid(*amplitude.shape, step)
    # A lost back-wall echo: the defects are darker than the background.
    dark = parts.BACKGROUND + parts.PEAK - amplitude
    m = measure(dark < LEVEL, grid, sizing=dark)
    ellipse = matched(m.defects, parts.SHAPES[0])
    assert ellipse.peak == pytest.approx(parts.BACKGROUND, abs=1.0)
    assert abs(ellipse.size_6db_mm[0] - parts.SHAPES[0].extent[0]) <= 0.5 * step
    # Over a silent background (0) the 6 dB level is half the peak: the blurred
    # edge crosses it outside the shape.
    silent = amplitude - parts.BACKGROUND
    wide = measure(silent > (parts.PEAK - parts.BACKGROUND) / 2, grid, sizing=silent, background=0.0)
    assert matched(wide.defects, parts.SHAPES[0]).size_6db_mm[0] == pytest.approx(ellipse.size_6db_mm[0], abs=step)
    none = measure(np.zeros(grid.shape, bool), grid, sizing=amplitude)
    assert none.defects == [] and none.largest is None
    assert none.regions[0].name == "part" and none.regions[0].count == 0 and none.regions[0].largest is None


def test_small_defects_are_left_out_and_edges_count_the_grid_border():
    grid = Grid(6, 8, 0.1)
    mask = np.zeros(grid.shape, bool)
    mask[0, 0] = True                 # one cell in the corner: on the part's edge
    mask[2:4, 2:4] = True             # four cells inside
    mask[3, 6:8] = mask[4, 7] = True  # three cells reaching the right border
    m = measure(mask, grid, [Region.whole(), Region.rectangle("middle", 0.2, 0.2, 0.4, 0.4)])
    assert [d.cells for d in m.defects] == [4, 3, 1]
    assert [d.edges for d in m.defects] == [("middle",), ("part",), ("part",)]
    assert m.defects[0].areas_mm2 == pytest.approx({"part": 0.04, "middle": 0.04})
    assert m.region("middle").edge_defects == 1 and m.region("part").edge_defects == 2
    kept = measure(mask, grid, min_area_mm2=0.02)
    assert [d.cells for d in kept.defects] == [4, 3] and kept.numbers.max() == 2
    # Corners touch: 8-connected.
    diagonal = np.eye(5, dtype=bool)
    assert len(measure(diagonal, Grid(5, 5, 0.1)).defects) == 1
    with pytest.raises(ValueError, match=re.escape("a defect map of shape (5, 5) for a grid of 6 x 8")):
        measure(diagonal, grid)


# --- regions ------------------------------------------------------------------------------------


def test_region_masks_take_the_cells_whose_centres_lie_inside():
    from matplotlib.path import Path

    grid = Grid(37, 53, 0.05)
    x, y = grid.centres()
    xx, yy = np.meshgrid(x, y)
    rect = Region.rectangle("r", 2.2, 0.31, 0.4, 1.52)  # corners in any order
    np.testing.assert_array_equal(rect.mask(grid), (xx >= 0.4) & (xx <= 2.2) & (yy >= 0.31) & (yy <= 1.52))
    disc = Region.circle("c", 1.3, 0.9, 0.61)
    np.testing.assert_array_equal(disc.mask(grid), np.hypot(xx - 1.3, yy - 0.9) <= 0.61)
    rng = np.random.default_rng(3)
    for n in (3, 5, 9, 17):  # star-shaped polygons, some of them crossing themselves
        angles = np.sort(rng.uniform(0, 2 * np.pi, n)) if n % 2 else rng.uniform(0, 2 * np.pi, n)
        radii = rng.uniform(0.3, 0.9, n)
        points = np.c_[1.3 + radii * np.cos(angles), 0.9 + radii * np.sin(angles)] + 1e-7
        ours = Region.polygon("p", points).mask(grid)
        theirs = Path(np.vstack([points, points[:1]]), closed=True).contains_points(np.c_[xx.ravel(), yy.ravel()])
        if n % 2:  # a simple polygon: the same cells as matplotlib's
            np.testing.assert_array_equal(ours, theirs.reshape(grid.shape))
        else:  # crossing itself: the even-odd rule, against a crossing count
            crossings = np.zeros(xx.shape, int)
            for (xa, ya), (xb, yb) in zip(points, np.roll(points, -1, axis=0)):
                between = (ya > yy) != (yb > yy)
                crossings += between & (xx < xa + (yy - ya) * (xb - xa) / (yb - ya))
            np.testing.assert_array_equal(ours, crossings % 2 == 1)
    labels = Labels(np.where(xx > 1.0, 1, 0).ravel(), ["healthy", "die"])
    np.testing.assert_array_equal(Region.label_class("die area", "die").mask(grid, labels), xx > 1.0)
    with pytest.raises(ValueError, match=re.escape("region 'v': the scan has no label class 'void' ('healthy', "
                                                   "'die')")):
        Region.label_class("v", "void").mask(grid, labels)


def test_regions_files_round_trip_and_say_what_is_wrong(tmp_path):
    regions = [Region.rectangle("die attach", 0.4, 0.3, 2.6, 2.0), Region.polygon("lead", [(0, 0), (1, 0), (0.5, 1)]),
               Region.circle("via", 1.0, 1.1, 0.35), Region.label_class("bond", "bonded"), Region.whole("all")]
    path = tmp_path / "rois.json"
    save_regions(path, regions)
    assert load_regions(path) == regions
    assert json.loads(path.read_text())["regions"][0] == {"name": "die attach", "rectangle": [0.4, 0.3, 2.6, 2.0]}
    one = lambda **shape: {"regions": [{"name": "a", **shape}]}  # noqa: E731
    for document, message in [
        (one(circle=[1, 1]), "region 'a': a circle is [x, y, radius] in mm, not [1, 1]"),
        (one(square=1), "region 'a' has the unknown keys 'square'"),
        (one(circle=[0, 0, 1], rectangle=[0, 0, 1, 1]), "region 'a' has 2 shapes"),
        (one(circle=[0, 0, -1]), "region 'a': a circle's radius is positive, not -1"),
        (one(polygon=[[0, 0], [1, 1]]), "region 'a': a polygon has at least 3 vertices, not 2"),
        (one(rectangle=[0, 0, 0, 1]), "region 'a': a rectangle has two corners that differ"),
        (one(rectangle=[0, 0, "1", 1]), "region 'a': a corner is a finite number of mm, not '1'"),
        ({"regions": [{"name": "a", "whole": True}, {"name": "a", "whole": True}]}, "region names must differ"),
        ({"regions": {}}, 'a regions file is {"regions": [...]}'),
        ({"units": "inch", "regions": []}, "regions are given in mm, not 'inch'"),
    ]:
        path.write_text(json.dumps(document))
        with pytest.raises(ValueError, match=re.escape(f"{path}: {message}")):
            load_regions(path)
    path.write_text("{not json")
    with pytest.raises(ValueError, match=re.escape(f"{path}: not a regions file (JSON)")):
        load_regions(path)
    with pytest.raises(FileNotFoundError):
        load_regions(tmp_path / "missing.json")


# --- conditions ---------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def maps():
    rng = np.random.default_rng(0)
    values = {q: rng.normal(0, 30, (9, 11)).astype(np.float32) for q in ("amplitude", "tof", "peak_frequency")}
    values["tof"][0, :3] = np.nan
    values["polarity"] = np.sign(rng.normal(size=(9, 11))).astype(np.int8)
    return values


@pytest.mark.parametrize("text, expected", [
    ("amplitude > 10", lambda v: v["amplitude"] > 10),
    ("polarity < 0", lambda v: v["polarity"] < 0),
    ("not tof >= 0", lambda v: ~(v["tof"] >= 0)),  # NaN: the comparison is false, its negation true
    ("tof != 5", lambda v: (v["tof"] != 5) & ~np.isnan(v["tof"])),
    ("shift(tof) > 20", lambda v: np.abs(v["tof"] - np.nanmedian(v["tof"])) > 20),
    ("amplitude > 10 and polarity < 0 or peak_frequency <= -40.5",
     lambda v: ((v["amplitude"] > 10) & (v["polarity"] < 0)) | (v["peak_frequency"] <= -40.5)),
    ("amplitude > 10 and (polarity < 0 or not tof < 1e1)",
     lambda v: (v["amplitude"] > 10) & ((v["polarity"] < 0) | ~(v["tof"] < 10))),
])
def test_conditions_evaluate_as_numpy_does(maps, text, expected):
    condition = parse_condition(text)
    values = {c: maps[c.quantity] for c in condition.comparisons()}
    np.testing.assert_array_equal(condition.evaluate(values, None, (9, 11)), expected(maps))
    assert parse_condition(str(condition)) == condition


def test_conditions_built_in_code_read_back_from_their_text():
    built = (inverted("bond") | above("amplitude", 90)) & ~labelled("healthy") & shifted("thickness", 15, (0, 1))
    assert str(built) == ('(polarity[bond] < 0 or amplitude > 90) and not label == "healthy" and '
                          'shift(thickness[0, 1]) > 15')
    assert parse_condition(str(built)) == built
    assert [c.request(3) for c in built.comparisons()] == [("polarity", "bond"), ("amplitude", 2),
                                                           ("thickness", 0, 1)]
    assert parse_condition("thickness > 3").comparisons()[0].request(3) == ("thickness", 0, 2)
    assert built.classes() == ["healthy"]


@pytest.mark.parametrize("text, message", [
    ("", "an empty defect condition; for example 'polarity < 0'"),
    ("depth > 3", "defect condition 'depth > 3': unknown quantity 'depth' (choose from amplitude"),
    ("amplitude >", "defect condition 'amplitude >': expected number, found the end at character 12"),
    ("amplitude = 3", "defect condition 'amplitude = 3': unexpected '= 3' at character 11"),
    ("amplitude > 3 polarity < 0", "unexpected 'polarity' at character 15"),
    ("(amplitude > 3", "expected ), found the end at character 15"),
    ("amplitude[1.5] > 3", "a gate's index is a whole number from 0 at character 11"),
    ("label > 'void'", "a label is compared with == or !="),
    ("thickness[0] > 2", "'thickness' takes 2 gates in a defect condition, not 1"),
])
def test_bad_conditions_say_where(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        parse_condition(text)


# --- rules --------------------------------------------------------------------------------------

RULES_TOML = """
[defects]
where = "amplitude > 75"
min_area_mm2 = 0.001

[rules.left]
max_defect_percent = {percent}
max_defect_area_mm2 = 0.8
no_edge_defects = {edges}

[rules."*"]
max_defect_count = {count}
"""


@pytest.fixture(scope="module")
def measured():
    amplitude = parts.amplitude_map(0.025)
    return measure(amplitude > LEVEL, Grid(*amplitude.shape, 0.025), SPLIT, sizing=amplitude)


@pytest.mark.parametrize("percent, edges, count, failing", [
    (20, "false", 10, []),
    (5, "false", 10, [("left", "max_defect_percent")]),
    (20, "true", 10, [("left", "no_edge_defects")]),
    (20, "false", 3, [("left", "max_defect_count")]),
    (5, "true", 2, [("left", "max_defect_percent"), ("left", "no_edge_defects"), ("left", "max_defect_count"),
                    ("right", "max_defect_count")]),
])
def test_rules_pass_and_fail_with_the_measured_values(tmp_path, measured, percent, edges, count, failing):
    path = tmp_path / "rules.toml"
    path.write_text(RULES_TOML.format(percent=percent, edges=edges, count=count))
    rules = load_rules(path)
    assert str(rules.where) == "amplitude > 75" and rules.min_area_mm2 == 0.001
    results = rules.evaluate(measured)
    left, right = measured.regions
    by_rule = {(r.region, r.rule): r for r in results}
    assert [(r.region, r.rule) for r in results if not r.passed] == failing
    assert by_rule["left", "max_defect_percent"].measured == pytest.approx(left.defect_percent)
    assert by_rule["left", "max_defect_area_mm2"].measured == pytest.approx(left.largest_mm2)
    assert by_rule["right", "max_defect_count"].measured == right.count == 3  # rectangle, ring, straddling ellipse
    assert by_rule["right", "max_defect_count"].passed == (count >= 3)
    assert (("left", "no_edge_defects") in by_rule) == (edges == "true")
    # The same rules as JSON.
    as_json = tmp_path / "rules.json"
    as_json.write_text(json.dumps({"defects": {"where": "amplitude > 75", "min_area_mm2": 0.001},
                                   "rules": {"left": {"max_defect_percent": percent, "max_defect_area_mm2": 0.8,
                                                      "no_edge_defects": edges == "true"},
                                             "*": {"max_defect_count": count}}}))
    assert load_rules(as_json).evaluate(measured) == results


@pytest.mark.parametrize("document, message", [
    ({"rules": {"left": {"max_area": 1}}},
     "unknown rule 'max_area' for region 'left'; the rules are max_defect_percent"),
    ({"rules": {"left": {"max_defect_count": -1}}}, "rule max_defect_count of region 'left' is a number of at least 0"),
    ({"rules": {"left": {"no_edge_defects": 1}}}, "rule no_edge_defects of region 'left' is true or false, not 1"),
    ({"rule": {}}, "unknown tables 'rule'; a rules file has 'defects' and 'rules'"),
    ({"defects": {"where": "x >"}}, "defect condition 'x >': unknown quantity 'x'"),
    ({"defects": {"min_area_mm2": -1}}, "min_area_mm2 is an area of at least 0 mm\u00b2, not -1"),
])
def test_bad_rules_files(tmp_path, document, message):
    path = tmp_path / "rules.json"
    path.write_text(json.dumps(document))
    with pytest.raises(ValueError, match=re.escape(f"{path}: {message}")):
        load_rules(path)


def test_rules_for_a_region_that_is_not_there_are_refused(measured):
    rules = Rules.from_dict({"rules": {"die": {"max_defect_count": 1}}})
    with pytest.raises(ValueError, match=re.escape("rules name the region 'die', which is not among the regions "
                                                   "('left', 'right')")):
        rules.evaluate(measured)


# --- whole parts --------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def part_file(tmp_path_factory):
    """The truth part at 25 um as a scan file: one echo per A-scan of the map's
    amplitude, inverted over the straddling ellipse."""
    step = 0.025
    amplitude = parts.amplitude_map(step)
    x, y = Grid(*amplitude.shape, step).centres()
    inverted_cells = parts.STRADDLING.inside(*np.meshgrid(x, y))
    path = tmp_path_factory.mktemp("inspection") / "part.h5vek"
    parts.scan_of(amplitude, step, inverted=inverted_cells).save(path)
    return path, amplitude, inverted_cells


GATES = [Gate(400, 800, name="echo")]


def test_a_part_inspected_from_its_file(part_file, tmp_path):
    path, amplitude, inverted_cells = part_file
    rules = Rules.from_dict({"rules": {"left": {"max_defect_percent": 20, "max_defect_count": 8},
                                       "right": {"max_defect_area_mm2": 0.2}}})
    result = inspect(path, GATES, "amplitude > 75", rules=rules, regions=SPLIT)
    assert result.name == "part.h5vek" and result.path == str(path)
    assert result.checksum == hashlib.sha256(path.read_bytes()).hexdigest()
    m = result.measurement
    assert len(m.defects) == len(parts.SHAPES)
    for shape in parts.SHAPES:  # the echoes' amplitudes, rounded to int8 samples
        d = matched(m.defects, shape)
        assert abs(d.area_mm2 - shape.area) <= area_tolerance(shape, 0.025), shape
        assert abs(d.size_6db_mm[0] - shape.extent[0]) <= 0.5 * 0.025
    failed = [(r.region, r.rule) for r in result.failed]
    assert failed == [("right", "max_defect_area_mm2")] and not result.passed
    assert result.shown == ("amplitude", 0) and result.shown_label == "amplitude of gate echo (counts)"
    # The B-scan runs through the largest defect's centroid.
    largest = m.largest
    assert result.section.line == int(largest.centroid_mm[1] / 0.025) and result.section.samples.shape[0] == 160
    # Inverted echoes only: the straddling ellipse.
    polarity = inspect(path, GATES, inverted(), regions=SPLIT, checksum=False)
    assert [matched(polarity.defects, parts.STRADDLING).number] == [d.number for d in polarity.defects]
    assert polarity.checksum is None and polarity.passed and polarity.rules == []
    np.testing.assert_array_equal(polarity.measurement.numbers > 0, inverted_cells)


def test_a_lazy_scan_stays_on_disk_and_labels_make_defects(part_file):
    path, amplitude, _ = part_file
    from vekbase import open_scan

    scan = open_scan(path)
    labelled_cells = amplitude > LEVEL
    scan.labels = Labels(labelled_cells.astype(int).ravel(), ["healthy", "void"])
    result = inspect(scan, where='label == "void"', regions=[Region.label_class("voids", "void")], bscan=False)
    assert not scan.loaded and result.maps == {} and result.shown == ()
    assert result.measurement.regions[0].defect_percent == 100.0
    assert len(result.defects) == len(parts.SHAPES)


def test_a_spectral_map_tells_echoes_of_another_frequency(tmp_path):
    """Echoes of 15 MHz inside a part otherwise echoing at 25 MHz: the same
    amplitude everywhere, only their peak frequency tells them."""
    step = 0.05
    grid = Grid(24, 30, step)
    x, y = grid.centres()
    xx, yy = np.meshgrid(x, y)
    low = (xx - 0.8) ** 2 + (yy - 0.6) ** 2 <= 0.3 ** 2
    scan = parts.scan_of(np.full(grid.shape, 90.0), step, frequency=np.where(low, 15.0, 25.0))
    result = inspect(scan, [Gate(450, 750)], "peak_frequency < 20", sizing="peak_frequency", checksum=False)
    np.testing.assert_array_equal(result.measurement.numbers > 0, low)
    assert result.defects[0].peak == pytest.approx(15.0, abs=0.5)
    assert result.shown_label == "peak frequency of gate 0 (MHz)"


def test_inspect_says_what_is_missing(part_file):
    path, _, _ = part_file
    with pytest.raises(ValueError, match=re.escape("no defect condition: give where= (for example 'polarity < 0')")):
        inspect(path, GATES)
    with pytest.raises(ValueError, match=re.escape("the defect condition uses the 'amplitude' gate map, which needs "
                                                   "a gate")):
        inspect(path, (), "amplitude > 3")
    with pytest.raises(ValueError, match=re.escape("the defect condition tests the label class 'void', which the "
                                                   "scan does not have ('healthy')")):
        inspect(path, (), 'label == "void"')
    with pytest.raises(ValueError, match=re.escape("rules name the region 'die', which is not among the regions "
                                                   "('part')")):
        inspect(path, GATES, "amplitude > 3", rules=Rules.from_dict({"rules": {"die": {"max_defect_count": 0}}}))
    # A file's header may say nothing of the grid step (0).
    unknown = Scan.from_array(np.zeros((4, 8), np.int8), VEKHeader(2, 2, 8, 100.0, 0, 0.0))
    with pytest.raises(ValueError, match=re.escape("the grid step is unknown (the header's resolution is 0 um)")):
        inspect(unknown, [Gate(0, 40)], "amplitude > 3")
    assert inspect(unknown, [Gate(0, 40)], "amplitude > 3", resolution_um=20.0).measurement.grid.step_mm == 0.02


def test_defect_maps_from_gate_maps_and_labels(part_file):
    path, amplitude, inverted_cells = part_file
    from vekbase import open_scan

    scan = open_scan(path)
    maps = scan.gate_maps(GATES, ["polarity", "amplitude"])
    np.testing.assert_array_equal(defect_map("polarity < 0", maps), inverted_cells)
    both = defect_map(inverted() & above("amplitude", 75, "echo"), maps)
    np.testing.assert_array_equal(both, inverted_cells & (maps["amplitude", "echo"] > 75))
    labels = Labels(inverted_cells.astype(int).ravel(), ["healthy", "void"])
    np.testing.assert_array_equal(defect_map('label != "void"', None, labels, amplitude.shape), ~inverted_cells)
    with pytest.raises(ValueError, match=re.escape("the defect condition uses the 'tof' gate map, which needs a gate")):
        defect_map("tof > 3", None, labels, amplitude.shape)
    with pytest.raises(KeyError, match=re.escape("no map ('tof', 0)")):
        defect_map("tof > 3", maps)


def test_the_demo_part_is_measured_against_its_truth():
    """vekbase.synthetic's delaminated ellipse, found by its inverted echo."""
    acq = synthetic.acquisition(48, 64, 300, tzero=1500, seed=3)
    h = acq.header
    scan = Scan.from_array(acq.data, Header(nlines=h["nlines"], cols=h["scanspline"], scanlen=h["scanlen"],
                                            samplerate=h["samplerate"], tzero=h["tzero"], resolution=h["resolution"]))
    gates = [Gate(-20, 80, "interface"), Gate(150, 400, 0)]
    result = inspect(scan, gates, "polarity < 0", follow=0.5)
    (d,) = result.defects
    cell = (h["resolution"] / 1000) ** 2
    assert d.cells == acq.truth.delaminated.sum() and d.area_mm2 == pytest.approx(d.cells * cell)
