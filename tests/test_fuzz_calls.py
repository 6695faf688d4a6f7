"""Every public function and method called with hostile arguments (arrays of
edge shapes, layouts and contents; integers and floats at and beyond their
limits; objects in states their setters allow but their operations must
survive) in a sandboxed child: each outcome must be a result or a Python
exception, never a crash, a hang or a runaway allocation.

The calls are drawn by hypothesis (derandomised, so a run is repeatable):
VEKBASE_FUZZ_CALLS sets the total number of calls, spread over the functions
(`make fuzz` runs 5,000; the suite a few per function)."""

import collections
import math
import os

import pytest
from hypothesis import HealthCheck, given, reject, settings
from hypothesis import strategies as st

import fuzz_calls as fc
from sandbox import UNDER_ASAN

NAN, INF = math.nan, math.inf

# --- values ----------------------------------------------------------------------------------

EDGE_INTS = [0, 1, -1, 2, 3, 7, 127, 128, -128, -129, 255, 256, 65536, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32,
             2**53 + 1, 2**62, 2**63 - 1, -2**63, 2**63, 2**64, -2**64, 10**30]
ints = st.one_of(st.integers(-4, 70), st.sampled_from(EDGE_INTS))
small = st.integers(0, 12)
EDGE_FLOATS = [0.0, -0.0, 5e-324, 1e-45, 0.5, 1.0, 2.0, 3.0, 24.9, 25.0, 49.9, 50.0, 100.0, 250.0, 1e9, 1e30, 3.5e38,
               1e308, -1.0, -1e308, NAN, INF, -INF]
floats = st.one_of(st.floats(-1e4, 1e4), st.sampled_from(EDGE_FLOATS))
coords = st.one_of(st.integers(-2, 6), st.integers(-2, 6), ints)  # grid positions of the small scans
lengths = st.one_of(st.integers(-2, 210), ints)  # sample counts and windows
unit = st.one_of(st.floats(0.0, 1.0), st.floats(0.0, 1.0), st.sampled_from(EDGE_FLOATS))
times = st.one_of(st.floats(-100.0, 2500.0), st.floats(-100.0, 2500.0), st.sampled_from(EDGE_FLOATS))
WORDS = ["", "minmax", "zscore", "max", "absmax", "power", "decimate", "mean", "median", "sample", "x", "y", "X",
         "lp", "bp", "gate", "savgol", "medfilt", "detrend", "envelope", "normalize", "moving_average", "healthy",
         "unlabeled", "HEALTHY", "label3", "label-1", "label99999999999", "crack", "\u00e9\u00e9", "\x00", "a" * 300]
words = st.one_of(st.sampled_from(WORDS), st.text(max_size=6))


def choice(*valid):
    """Mostly a valid value of a text parameter, sometimes any text."""
    return st.one_of(st.sampled_from(valid), st.sampled_from(valid), words)

bools = st.sampled_from([True, False])
maybe = lambda s: st.one_of(st.none(), s)  # noqa: E731

DTYPES = ["float32"] * 5 + ["float64", "float16", "int8", "int32", "int64", "uint8", "bool", "complex64"]
LAYOUTS = ["c"] * 4 + ["fortran", "reversed", "stepped", "broadcast", "megabyte_rows", "readonly"]
FILLS = ["random"] * 4 + ["zeros", "nan", "inf", "huge", "tiny", "mixed", "integers"]
EXTENT = st.sampled_from([0, 1, 1, 2, 3, 5, 9, 17, 64, 200])


def arrays(ndim=2, dtypes=DTYPES, extent=EXTENT):
    """Array recipes; one in four has another number of dimensions than asked for."""
    dims = st.sampled_from([ndim] * 9 + [1, 2, 3]) if ndim else st.sampled_from([1, 2])
    shape = dims.flatmap(lambda n: st.tuples(*[extent] * n))
    return st.tuples(st.just("array"), st.sampled_from(dtypes), shape, st.sampled_from(LAYOUTS), st.sampled_from(FILLS))


matrices = arrays(2)
vectors = arrays(1)
samples = arrays(2, dtypes=["int8"] * 4 + DTYPES)
int_arrays = arrays(1, dtypes=["int8", "int32", "int64", "uint8", "float32"], extent=st.sampled_from([0, 1, 4, 12]))
int_lists = st.lists(ints, max_size=14)
name_lists = st.lists(words, max_size=5)
paths_in = st.sampled_from(["missing", "folder", "written", "garbage", "nested", "", "x.h5", ".h5vek",
                            "/dev/null.h5vek", "/proc/self/mem.h5vek", "written@.h5vekd"]).map(lambda k: ("path", k))
paths_out = st.sampled_from(["new", "new@.H5VEK", "new@.h5", "nested", "unwritable", "new@.h5vekd", "folder",
                             "written"]).map(lambda k: ("path", k))
dataset_paths_in = st.sampled_from(["missing@.h5vekd", "folder@.h5vekd", "written@.h5vekd", "split@.h5vekd",
                                    "garbage@.h5vekd",
                                    "nested@.h5vekd", "written", "x.H5VEKD", "/dev/null.h5vekd"]).map(
    lambda k: ("path", k))
dataset_paths_out = st.sampled_from(["new@.h5vekd", "new@.H5VEKD", "new", "nested@.h5vekd", "unwritable@.h5vekd",
                                     "folder@.h5vekd", "written@.h5vekd"]).map(lambda k: ("path", k))
progress = st.sampled_from(["quiet", "raises", "wrong signature", "not callable"]).map(lambda k: ("progress", k))

extra_values = st.one_of(ints, floats, words, bools, st.none(), st.lists(ints, max_size=3))
headers = st.fixed_dictionaries(
    {"scanspline": ints, "nlines": ints, "scanlen": ints, "samplerate": floats, "tzero": ints, "resolution": floats},
    optional={"interpolated": bools, "quality": bools, "mode": words, "cellid": words, "downsample_factor": ints,
              "extra": maybe(st.dictionaries(words, extra_values, max_size=3))},
).map(lambda d: ("header", d))
sane_headers = st.fixed_dictionaries(
    {"scanspline": small, "nlines": small, "scanlen": st.sampled_from([0, 1, 8, 64]), "samplerate": floats,
     "tzero": ints.filter(lambda v: -2**63 <= v < 2**63), "resolution": floats}).map(lambda d: ("header", d))
label_sets = st.tuples(st.just("labels"), st.lists(st.integers(-3, 6) | st.sampled_from([127, -128]), min_size=1,
                                                     max_size=14), name_lists)
healthy_names = st.lists(words, max_size=4).map(lambda n: ["healthy"] + n)
starts_values = st.one_of(st.none(), st.lists(st.integers(-2**31, 2**31 - 1) | st.integers(-2, 60), max_size=14),
                          int_arrays)

scan_setters = st.sampled_from([0, 0, 1]).flatmap(lambda some: st.lists(st.one_of(
    st.tuples(st.just("header"), sane_headers),
    st.tuples(st.just("veklabels"), label_sets),
    st.tuples(st.just("starts"), starts_values),
    st.tuples(st.just("path"), words),
), min_size=some, max_size=2 * some))


def scans(setters=scan_setters, deferred=bools):
    return st.tuples(st.just("scan"), st.integers(0, 4), st.integers(0, 4), st.sampled_from([0, 1, 2, 7, 64, 200]),
                     st.sampled_from(FILLS), st.sampled_from(["classes", "unlabeled"]),
                     st.sampled_from(["none", "per-signal"]), setters, deferred)


plain_scans = scans(setters=st.just([]))
dataset_setters = st.sampled_from([0, 0, 1]).flatmap(lambda some: st.lists(st.one_of(
    st.tuples(st.sampled_from(["Z", "V"]), maybe(matrices)),
    st.tuples(st.sampled_from(["train_indices", "test_indices"]), st.one_of(int_lists.map(
        lambda v: [x for x in v if -2**63 <= x < 2**63]), int_arrays)),
    st.tuples(st.just("shuffled"), bools),
), min_size=some, max_size=3 * some))
datasets = st.tuples(st.just("dataset"), st.lists(plain_scans, min_size=1, max_size=3), floats,
                     st.sampled_from([None, None, True, False]), dataset_setters)
relabel_maps = st.dictionaries(st.one_of(ints, words), st.one_of(ints, words), max_size=3)

# --- the calls ---------------------------------------------------------------------------------

ENTRIES = []


def call(target, receiver=None, *args, **kwargs):
    ENTRIES.append((target, st.tuples(st.just(target), receiver if receiver is not None else st.none(),
                                      st.tuples(*args).map(list), st.fixed_dictionaries(kwargs))))


for name, args in {
    "lp": (matrices, floats, floats), "bp": (matrices, floats, floats, floats), "normalize": (matrices, choice("minmax", "zscore", "max")),
    "savgol": (matrices, lengths, lengths), "medfilt": (matrices, lengths), "gate": (matrices, lengths, lengths),
    "detrend": (matrices,), "envelope": (matrices,), "moving_average": (matrices, lengths),
    "_lp_filtfilt": (matrices, floats, floats), "_bp_filtfilt": (matrices, floats, floats, floats),
}.items():
    call("preprocessing." + name, None, *args)
for name, args in {
    "kurt": (matrices,), "time_index": (floats, floats, ints), "fft_spec": (arrays(0), floats),
    "spectral_entropy": (matrices, floats), "spectral_flatness": (matrices,), "spectral_centroid": (vectors, matrices),
    "spectral_energy_ratio": (vectors, matrices, floats), "row_hashes": (matrices,),
}.items():
    call("utils." + name, None, *args)
call("io.read_h5vek", None, paths_in)
call("io.write_h5vek", None, paths_out, samples, headers, label_sets, starts_values)
call("io.write_h5vek_labels", None, paths_in, paths_out, label_sets)
call("merge_labels", None, st.lists(label_sets, max_size=4))
call("io.read_h5vekd", None, dataset_paths_in)
call("io._h5vekd_info", None, dataset_paths_in)
call("io.read_h5vekd_split", None, dataset_paths_in)
call("io.write_h5vekd_split", None, dataset_paths_out, datasets, words)
call("io._h5vekd_split", None, dataset_paths_in)
call("io._h5vekd_provenance", None, dataset_paths_in)
call("io._write_h5vekd", None, dataset_paths_out, datasets, maybe(words),
     maybe(st.tuples(st.lists(floats, max_size=3), st.lists(ints, max_size=3), name_lists)))
call("io._convert", None, st.lists(paths_in, max_size=3), dataset_paths_out, floats, st.sampled_from([None, True, False]),
     progress=st.one_of(st.none(), progress))
call("io._write_h5vekd_rows", None, dataset_paths_out, matrices, maybe(vectors), name_lists,
     st.lists(st.lists(ints, min_size=2, max_size=2), max_size=3), st.lists(floats, max_size=3),
     st.lists(ints, max_size=3), bools)
call("_threads", None)
call("_set_threads", None, ints)
call("_set_default_threads", None, ints)
for target in ["io.convert_h5vek_to_h5vekd", "VEKDataset.convert_from_paths"]:
    call(target, None, st.lists(paths_in, max_size=3), dataset_paths_out, floats, st.sampled_from([None, True, False]),
         progress=st.one_of(st.none(), progress))
call("VEKDataset.load", None, dataset_paths_in)
identities = st.tuples(st.just("tuple"), st.lists(ints, min_size=5, max_size=7))
call("io._read_h5vek_versioned", None, paths_in, bools)
call("io._h5vekd_outline", None, dataset_paths_in)
call("io._convert_h5vek_to_h5vekd_versions", None, st.lists(paths_in, max_size=3), dataset_paths_out, floats,
     st.sampled_from([None, True, False]), st.lists(identities, max_size=3), progress=st.one_of(st.none(), progress))
call("io._file_identity", None, ints)
call("io._write_file", None, paths_out, st.binary(max_size=64))
call("io._stale_temporaries", None, paths_in)
call("io._write_h5vek_labels_if", None, paths_in, paths_out, label_sets, label_sets)
call("io._Temporary", None, paths_out)

call("VEKHeader", None, ints, ints, ints, floats, ints, floats, bools, bools, words, words, words, words, ints,
     maybe(st.dictionaries(words, extra_values, max_size=3)))
for name, args in {"time": (ints, ints), "json_str": (), "to_json": (), "copy": (), "__eq__": (headers,),
                   "__hash__": (), "__str__": (), "set:extra": (st.dictionaries(words, extra_values, max_size=3),),
                   "set:scanlen": (ints,), "set:samplerate": (floats,)}.items():
    call(name, headers, *args)

call("VEKLabels", None, st.one_of(int_lists, int_arrays), name_lists)
call("VEKLabels.create_unlabeled", None, ints)
call("VEKLabels.from_dict", None, st.fixed_dictionaries({"labels": st.one_of(int_lists, words),
                                                          "label_names": st.one_of(name_lists, ints)}))
for name, args in {
    "__getitem__": (ints,), "label_name": (ints,), "label_name_val": (ints,), "name_to_value": (words,),
    "has_name": (words,), "is_labeled": (), "max_label": (), "verify_integrity": (), "copy": (), "merge": (label_sets,),
    "take": (int_lists,), "relabel": (relabel_maps,), "clean_labels": (), "to_binary": (st.one_of(ints, words),),
    "to_one_hot": (), "_mask": (st.one_of(ints, words),), "_healthy_mask": (), "_labeled_mask": (),
    "_unlabeled_mask": (), "class_distribution": (), "to_dict": (), "get:unique_labels": (), "get:num_classes": (),
    "__len__": (), "__str__": (),
}.items():
    call(name, label_sets, *args)

call("VEKScan.from_data", None, samples, headers, starts_values, maybe(label_sets))
call("VEKScan", None, paths_in, bools)
for name, args in {
    "__getitem__": (st.one_of(ints, st.tuples(st.just("slice"), maybe(ints), maybe(ints), maybe(ints)),
                              st.tuples(st.just("tuple"), st.tuples(ints, ints))),),
    "scan": (coords,), "time": (maybe(coords),), "set_labels": (st.one_of(int_lists, int_arrays), name_lists),
    "image": (choice("max", "absmax", "power"),), "normalized_data": (),
    "_downsample": (lengths, choice("decimate", "mean", "median", "sample")),
    "_downsampled": (lengths, choice("decimate", "mean", "median", "sample")),
    "_rotate": (st.one_of(ints, st.sampled_from([90, 180, 270, -90, 360, 450])),),
    "_rotated": (st.one_of(ints, st.sampled_from([90, 180, 270, -90, 360, 450])),),
    "_mirror": (choice("x", "y"),), "_mirrored": (choice("x", "y"),),
    "_rectangle_select": (coords, coords, coords, coords), "_rectangle_select_ip": (coords, coords, coords, coords),
    "_time_range_select": (times, times), "_time_range_select_ip": (times, times),
    "_zgate_copy": (unit, lengths), "_zgate_ip": (unit, lengths), "copy": (), "_assign": (scans(),),
    "to_h5vek": (paths_out,), "_load_file": (paths_in,), "header_hash": (), "load": (), "get:data": (),
    "get:timescale": (), "get:samplespacing": (), "__len__": (), "set:starts": (starts_values,),
    "set:header": (headers,), "set:veklabels": (label_sets,),
    "_compute_stft": (lengths, lengths), "psd": (lengths, lengths), "power_spectrogram": (lengths, lengths),
}.items():
    call(name, scans(), *args)
call("scan", scans(), coords, coords)  # the (line, col) form
for name in ("_crop", "_crop_ip"):
    call(name, None, scans(), coords, coords, coords, coords)
windows = maybe(st.tuples(times, times))
for name, args in {
    "_read_rows": (ints, ints), "_take_rows": (st.one_of(int_lists, int_arrays),), "_signal": (coords, coords),
    "_region": (coords, coords, coords, coords), "_window": (times, times, coords, maybe(coords)),
    "_cscan": (choice("max", "absmax", "power"), windows),
    "_stream_time_range_select": (times, times), "_stream_time_range_select_ip": (times, times),
    "_stream_zgate": (unit, lengths), "_stream_zgate_ip": (unit, lengths),
    "_stream_downsample": (lengths, choice("decimate", "mean", "median", "sample")),
    "_stream_downsample_ip": (lengths, choice("decimate", "mean", "median", "sample")),
    "_stream_stft": (lengths, lengths), "_stream_psd": (lengths, lengths),
    "_stream_power_spectrogram": (lengths, lengths),
}.items():
    call(name, scans(), *args)
# Partial reads of files, and a file kept open for them.
both_paths_in = st.one_of(paths_in, dataset_paths_in)
call("io.read_rows", None, both_paths_in, coords, coords)
call("io.take_rows", None, both_paths_in, st.one_of(int_lists, int_arrays))
call("io.read_signal", None, paths_in, coords, coords)
call("io.read_region", None, paths_in, coords, coords, coords, coords)
call("io.read_window", None, paths_in, times, times, coords, maybe(coords))
call("io.cscan", None, paths_in, choice("max", "absmax", "power"), windows)
matrix_names = maybe(choice("data", "X", "Z", "V", "labels"))
call("io.RowReader", None, both_paths_in, matrix_names)
readers = st.tuples(st.just("reader"), st.sampled_from(["written", "written@.h5vekd"]), matrix_names)
outs = maybe(arrays(2, dtypes=["int8", "float32", "float64"], extent=st.sampled_from([0, 1, 2, 4, 6, 24])))
for name, args in {
    "read": (coords, coords, coords, maybe(coords)), "take": (st.one_of(int_lists, int_arrays),),
    "read_chunks": (st.one_of(int_lists, int_arrays),), "close": (), "get:dtype": (), "get:chunks": (),
    "__repr__": (),
}.items():
    call(name, readers, *args, **({"out": outs} if name in ("read", "take", "read_chunks") else {}))
QUANTITIES = ["amplitude", "peak", "polarity", "tof", "crossing", "thickness", "peak_frequency",
              "centroid_frequency", "band_energy"]
gate_lists = st.lists(st.tuples(times, times, st.one_of(choice("tzero", "interface"), st.integers(-1, 4), ints)),
                      max_size=4)
map_lists = st.lists(st.one_of(st.tuples(choice(*QUANTITIES), st.one_of(st.integers(-1, 4), ints)),
                               st.tuples(choice(*QUANTITIES), st.integers(-1, 4), st.integers(-1, 4))), max_size=6)
call("_gate_maps", scans(), gate_lists, map_lists, follow=unit, threshold=unit, velocity=maybe(floats),
     band=maybe(st.tuples(floats, floats)), spectrum_length=maybe(st.one_of(lengths, ints)))

call("VEKDataset", None, st.lists(scans(), max_size=3), floats, st.sampled_from([None, True, False]))
STRATEGIES = ["lp", "bp", "gate", "savgol", "medfilt", "detrend", "envelope", "normalize", "moving_average", "hp"]
for name, args in {
    "_relabel": (relabel_maps,), "class_distribution": (), "copy": (), "get_cube_X": (coords,),
    "get_cube_V": (coords,), "get_cube_Z": (coords,), "get_cube_labels": (coords,), "to_binary": (st.one_of(ints, words),),
    "to_one_hot": (), "set:Z": (maybe(matrices),), "set:V": (maybe(matrices),),
    "set:train_indices": (st.one_of(int_lists, int_arrays),), "get:spatial": (), "get:cube_counts": (),
    "get:handler_ids": (), "get:labels": (), "get:X": (), "get:num_features": (), "get:dataset_label_names": (),
    "__str__": (), "save": (dataset_paths_out,),
}.items():
    call(name, datasets, *args)
call("_preprocess", datasets, st.sampled_from(STRATEGIES), cutoff=floats, cutoff_low=floats, cutoff_high=floats,
     fs=floats, mode=choice("minmax", "zscore", "max"), window_length=lengths, polyorder=lengths, kernel_size=lengths,
     start=lengths, end=lengths, window=lengths)

TOTAL = int(os.environ.get("VEKBASE_FUZZ_CALLS", "0")) or 3 * len(ENTRIES)
PER_ENTRY = max(3, -(-TOTAL // len(ENTRIES)))


# --- the test ----------------------------------------------------------------------------------


OUTCOMES = collections.Counter()


@pytest.fixture(scope="module", autouse=True)
def outcome_table():
    """With VEKBASE_FUZZ_CALLS set (`make fuzz`), the outcomes of all calls at the end."""
    yield
    if os.environ.get("VEKBASE_FUZZ_CALLS"):
        print(f"\n{sum(OUTCOMES.values())} fuzzed calls:")
        for outcome, n in OUTCOMES.most_common():
            print(f"  {outcome:<28}{n:>6}")


def acceptable(outcome) -> bool:
    if outcome.status == "ok":
        return True
    if outcome.status == "error":
        # SystemError is the interpreter's complaint about a broken extension.
        return outcome.error_type not in ("SystemError", "BuildFailed")
    # The sanitizer aborts where operator new would throw std::bad_alloc.
    return UNDER_ASAN and outcome.status == "oom"


def test_every_public_callable_is_called():
    from vekbase import _vekbase as vb

    called = {t.split(".")[-1].split(":")[-1] for t, _ in ENTRIES}
    public = set()
    for owner in (vb, vb.preprocessing, vb.utils, vb.io, vb.VEKHeader, vb.VEKLabels, vb.VEKScan, vb.VEKDataset):
        public |= {n for n, v in vars(owner).items() if callable(v) and not n.startswith("__")}
    missing = public - called - {"VEKHeader", "VEKLabels", "VEKScan", "VEKDataset", "handler_from_data", "from_file",
                                 "FileChangedError"}
    assert not missing


@pytest.mark.parametrize("target, strategy", ENTRIES, ids=[f"{i}-{t}" for i, (t, _) in enumerate(ENTRIES)])
@settings(max_examples=PER_ENTRY, deadline=None, database=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much])
@given(data=st.data())
def test_call_ends_in_a_result_or_an_exception(sandbox, target, strategy, data):
    call = data.draw(strategy, label="call")
    outcome = sandbox.run("fuzz_calls:execute", call)
    if outcome.error_type == "BuildFailed":
        reject()
    OUTCOMES[{"ok": "result", "error": outcome.error_type}.get(outcome.status, outcome.status)] += 1
    assert acceptable(outcome), f"{fc.describe(call)}\n-> {outcome.describe()}"
