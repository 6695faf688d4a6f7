"""A short seeded run of the file fuzzer (tests/fuzz_files.py; `make fuzz` runs
10,000 cases): mutated files of both formats never crash our module, never hang
in it and never exhaust memory; they read or are refused with a message naming
the file, printing nothing to stderr.  Crashes and hangs inside the HDF5 library
on crafted files are a known limitation (README) and pass here."""

import io

import fuzz_files as ff
from sandbox import Sandbox

CASES = 240


def test_seed_files_read(tmp_path):
    seeds = ff.write_seeds(tmp_path)
    with Sandbox() as sandbox:
        for name, (_, suffix, readers) in seeds.items():
            outcome = sandbox.run("sandbox:read_every_way", readers, str(tmp_path / (name + suffix)))
            assert outcome.status == "ok" and all(r == ("ok", None) for r in outcome.value), name


def test_mutated_files_read_or_are_refused_cleanly(tmp_path):
    results = ff.run(CASES, 20240601, tmp_path, timeout=5.0)
    text = io.StringIO()
    ff.report(results, text)
    ours = [r for r in results if r.cls in ("crash (ours)", "crash (other)")
            or (r.cls in ("timeout", "out of memory") and r.signature[:1] != ("libhdf5",))]
    assert not ours, text.getvalue()
    classes = {r.cls for r in results}
    assert {"read", "clean error"} <= classes, text.getvalue()
    assert not [r for r in results if r.cls in ("read", "clean error") and r.outcome.output], text.getvalue()
    assert not ff.unclear_errors(results), text.getvalue()
