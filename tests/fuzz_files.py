"""Mutation fuzzer for the file readers.

A few small seed files of each format (written by our writers and by h5py, so
that HDF5's different object layouts are all exercised) are mutated: bit flips,
runs of bytes overwritten, integers of interesting values written over the
metadata, truncation at many offsets.  Every mutated file is read by every
reader (eager and deferred) in a child process with memory and time limits
(tests/sandbox.py) and the case is classified:

    read            every reader returned
    clean error     at least one reader raised a Python exception, none died
    crash (ours)    a signal or sanitizer report whose innermost frame of
                    interest lies in our module
    crash (libhdf5) the same inside the HDF5 library
    crash (other)   elsewhere, or no stack could be had
    timeout         still reading when its processor time was up
    out of memory   died for memory

A crash is located from a native stack: the report of AddressSanitizer when the
run is under it, otherwise the case is read again under the sanitizer build of
`make test-asan` (build/asan) or, without one, under gdb.  Crashes are grouped by
their innermost frames.

    python tests/fuzz_files.py --cases 10000 --seed 1     # `make fuzz` runs this
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from sandbox import UNDER_ASAN, Outcome, Sandbox

ROOT = Path(__file__).resolve().parent.parent
ASAN_PACKAGE = ROOT / "build" / "asan" / "pkg"

SCAN_READERS = ("io.read_h5vek", "VEKScan(mmap=True).load")
DATASET_READERS = ("io.read_h5vekd", "io._h5vekd_info")

CLASSES = ("read", "clean error", "crash (ours)", "crash (libhdf5)", "crash (other)", "timeout", "out of memory")


# --- seeds ---------------------------------------------------------------------------------


def _fixed_times(path, written_from: int) -> None:
    """HDF5 stamps objects with the time they were written (seconds, 32 bits);
    the same stamp everywhere makes a seed, and so every case, repeatable."""
    data = path.read_bytes()
    for t in range(written_from, int(time.time()) + 1):
        data = data.replace(t.to_bytes(4, "little"), (1_700_000_000).to_bytes(4, "little"))
    path.write_bytes(data)


def _scan_ours(path):
    from synthetic import echoes
    from vekbase import _vekbase as vb

    written_from = int(time.time())

    rng = np.random.default_rng(7)
    header = vb.VEKHeader(4, 3, 96, 250.0, -40, 12.5, True, False, "echo", "in", "through", "cell-7", 2,
                          {"operator": "lab-3", "gain_db": 12.5, "passes": 4})
    labels = vb.VEKLabels(np.array([0, 1, 2, -1] * 3, np.int8), ["healthy", "crack", "void"])
    vb.io.write_h5vek(str(path), echoes(rng, 12, 96), header, labels, [5, -1, 0] * 4)
    _fixed_times(path, written_from)


def _scan_h5py_contiguous(path):
    """Contiguous data, variable-length UTF-8 names, fixed and variable strings,
    in the newest object layout HDF5 1.10 reads."""
    import h5py
    from synthetic import echoes

    rng = np.random.default_rng(8)
    with h5py.File(path, "w", libver=("v110", "v110")) as f:
        g = f.create_group("header")
        for k, v in {"scanspline": 4, "nlines": 2, "scanlen": 64, "samplerate": 100.0, "tzero": 7,
                     "quality": np.uint8(1), "mode": "echo", "cellid": np.bytes_(b"c-12")}.items():
            g.attrs[k] = v
        f["data"] = echoes(rng, 8, 64)
        f["labels"] = np.array([0, 1, 1, -1, 0, 0, 1, -1], np.int8)
        f["label_names"] = np.array(["healthy", "delamination"], dtype=h5py.string_dtype())
        f["starts"] = np.arange(8, dtype=np.int32)


def _scan_h5py_filters(path):
    """Chunks that split the rows, shuffle and checksums, and enough attributes
    for HDF5 to keep them in dense storage (a fractal heap and a B-tree)."""
    import h5py
    from synthetic import echoes

    rng = np.random.default_rng(9)
    with h5py.File(path, "w", libver=("v110", "v110")) as f:
        g = f.create_group("header")
        g.attrs["scanspline"], g.attrs["nlines"], g.attrs["scanlen"] = 5, 2, 64
        for i in range(24):
            g.attrs[f"extra_{i:02d}"] = i * 1.5 if i % 2 else f"value {i}"
        f.create_dataset("data", data=echoes(rng, 10, 64), chunks=(3, 32), compression="gzip", shuffle=True,
                         fletcher32=True)
        f.create_dataset("labels", data=np.zeros(10, np.int8), chunks=(4,), compression="gzip")


def _small_scans():
    from synthetic import echoes
    from vekbase import _vekbase as vb

    rng = np.random.default_rng(10)
    return [vb.VEKScan.from_data(echoes(rng, nlines * cols, n), vb.VEKHeader(cols, nlines, n, 100.0, 0, 2.5), None,
                                 vb.VEKLabels(np.arange(nlines * cols) % 3 - 1, ["healthy", "crack"]))
            for nlines, cols, n in [(2, 3, 40), (2, 2, 64)]]


def _dataset_ours(path):
    from vekbase import _vekbase as vb

    written_from = int(time.time())
    ds = vb.VEKDataset(_small_scans())
    ds.Z = np.arange(30, dtype=np.float32).reshape(10, 3)
    ds.V = np.ones((10, 2), np.float32)
    ds.save(str(path))
    _fixed_times(path, written_from)


def _dataset_converted(path):
    from vekbase import _vekbase as vb

    written_from = int(time.time())
    inputs = []
    for k, s in enumerate(_small_scans()):
        inputs.append(str(path.parent / f"input-{k}.h5vek"))
        s.to_h5vek(inputs[-1])
    vb.io.convert_h5vek_to_h5vekd(inputs, str(path), -1.0)
    _fixed_times(path, written_from)


def _dataset_split(path):
    """A dataset file with a train/test split, read by the reader that reads the split."""
    from vekbase import _vekbase as vb

    written_from = int(time.time())
    ds = vb.VEKDataset(_small_scans())
    ds.train_indices, ds.test_indices = [0, 1, 2, 3, 4, 5, 8], [9, 7, 6]
    vb.io.write_h5vekd_split(str(path), ds, '{"by": "scan", "seed": 3}')
    _fixed_times(path, written_from)


SEEDS = {
    "scan-ours": (".h5vek", SCAN_READERS, _scan_ours),
    "scan-contiguous": (".h5vek", SCAN_READERS, _scan_h5py_contiguous),
    "scan-filters": (".h5vek", SCAN_READERS, _scan_h5py_filters),
    "dataset-ours": (".h5vekd", DATASET_READERS, _dataset_ours),
    "dataset-converted": (".h5vekd", DATASET_READERS, _dataset_converted),
    "dataset-split": (".h5vekd", ("io.read_h5vekd_split", "io.read_h5vekd"), _dataset_split),
}


def write_seeds(folder: Path) -> dict[str, tuple[bytes, str, tuple]]:
    seeds = {}
    for name, (suffix, readers, build) in SEEDS.items():
        path = folder / (name + suffix)
        build(path)
        seeds[name] = (path.read_bytes(), suffix, readers)
    return seeds


# --- mutations -------------------------------------------------------------------------------

INTERESTING = [0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
               0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF, 1 << 40, 4096, 65536]


def mutate(data: bytes, rng: np.random.Generator) -> tuple[str, bytes]:
    kind = ["bits", "bits", "run", "integer", "truncate"][int(rng.integers(5))]
    b = bytearray(data)
    n = len(b)
    if kind == "bits":
        for _ in range(int(rng.integers(1, 5))):
            b[int(rng.integers(n))] ^= 1 << int(rng.integers(8))
    elif kind == "run":
        length = int(rng.integers(1, 33))
        at = int(rng.integers(n))
        fill = [lambda k: bytes(k), lambda k: b"\xff" * k, lambda k: rng.bytes(k)][int(rng.integers(3))](length)
        b[at:at + length] = fill[: n - at]
    elif kind == "integer":
        width = [1, 2, 4, 8][int(rng.integers(4))]
        value = INTERESTING[int(rng.integers(len(INTERESTING)))] & ((1 << (8 * width)) - 1)
        at = int(rng.integers(max(1, n - width)))
        b[at:at + width] = value.to_bytes(width, "little")
    else:
        # Most of a file's metadata sits in its first few kilobytes.
        at = int(rng.integers(n)) if rng.random() < 0.5 else int(rng.integers(min(n, 4096)))
        del b[at:]
    return kind, bytes(b)


@dataclasses.dataclass
class Case:
    number: int
    seed: str
    mutation: str
    data: bytes
    suffix: str
    readers: tuple


def cases(seeds: dict, count: int, master: int):
    names = sorted(seeds)
    for i in range(count):
        rng = np.random.default_rng([master, i])
        name = names[i % len(names)]
        data, suffix, readers = seeds[name]
        kind, mutated = mutate(data, rng)
        yield Case(i, name, kind, mutated, suffix, readers)


# --- locating crashes ------------------------------------------------------------------------

FRAME = re.compile(r"^\s*#\d+\s+0x[0-9a-f]+\s+in\s+(?P<func>.+?)\s+(?P<where>\(.*\)|/\S+|\S+:\d+.*)$")
GDB_FRAME = re.compile(r"^#\d+\s+(?:0x[0-9a-f]+\s+in\s+)?(?P<func>\S+)\s*\(.*?\)\s*(?:from|at)\s+(?P<where>\S+)")
SKIP = ("libasan", "libubsan", "libc.so", "libc-", "sysdeps/", "libstdc++", "libz.so", "libgcc", "sanitizer_common",
        "asan_", "ubsan_", "/libsanitizer/", "libdeflate", "libgomp")


def frames_of(report: str) -> list[tuple[str, str]]:
    """(function, where) of each frame of the first stack in a sanitizer or gdb report."""
    frames = []
    started = False
    for line in report.splitlines():
        m = GDB_FRAME.match(line) or FRAME.match(line)
        if m:
            started = True
            frames.append((m.group("func"), m.group("where").strip("()")))
        elif started and not line.strip():
            break
    return frames


def locate(frames: list[tuple[str, str]]) -> tuple[str, list[str]]:
    """Where a crash lies (ours / libhdf5 / other) and its signature frames."""
    interesting = [(f, w) for f, w in frames if not any(s in w for s in SKIP)]
    signature = [f if f not in ("??", "<unknown>") else re.sub(r".*/", "", w) for f, w in interesting[:3]]
    for func, where in interesting:
        if "libhdf5" in where:
            return "libhdf5", signature
        if "_vekbase" in where or str(ROOT / "src") in where or "vekbase::" in func:
            return "ours", signature
    return "other", signature


def asan_environment() -> dict | None:
    if not (ASAN_PACKAGE / "vekbase").is_dir():
        return None
    runtimes = []
    for lib in ("libasan.so", "libubsan.so"):
        out = subprocess.run(["gcc", f"-print-file-name={lib}"], capture_output=True, text=True)
        runtimes.append(out.stdout.strip())
    return dict(os.environ, LD_PRELOAD=" ".join(runtimes), PYTHONPATH=f"{Path(__file__).parent}:{ASAN_PACKAGE}",
                ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:max_allocation_size_mb=2048",
                UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")


# The case read as the sandbox reads it (a child forked from an interpreter that
# has imported the module, under the same address-space limit): some faults show
# only with that memory layout.  A hang is stopped by a timer of processor time
# (SIGPROF, where gdb stops too), so a busy machine does not stop it elsewhere.
REPLAY = """
import os, resource, signal, sys
import numpy
from vekbase import _vekbase
import sandbox
pid = os.fork()
if pid == 0:
    resource.setrlimit(resource.RLIMIT_AS, (sandbox._mapped_bytes() + {memory},) * 2)
    signal.setitimer(signal.ITIMER_PROF, {alarm})
    sandbox.read_every_way({readers!r}, {path!r})
    os._exit(0)
os.waitpid(pid, 0)
"""


def core_stack(core: str) -> str:
    """gdb's backtrace of the crashing thread in a core file (removed after)."""
    try:
        if not shutil.which("gdb"):
            return ""
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        out = subprocess.run(["gdb", "-batch", "-nx", "-ex", "bt 40", os.path.realpath(sys.executable), core],
                             env=env, capture_output=True, text=True, timeout=300)
        return out.stdout if frames_of(out.stdout) else ""
    finally:
        os.unlink(core)


def native_stack(path: Path, readers: tuple, hang: bool, memory: int, alarm: int = 5) -> str:
    """The report of reading `path` again where a native stack can be had: under
    the sanitizer build (crashes only: its report is the richer) or gdb."""
    env = asan_environment()
    if env is not None and not hang:
        code = f"import sandbox; sandbox.read_every_way({readers!r}, {str(path)!r})"
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
        if frames_of(out.stderr):
            return out.stderr
    if shutil.which("gdb"):
        code = REPLAY.format(memory=memory, alarm=alarm, readers=readers, path=str(path))
        # The installed (uninstrumented) module, also when this run is under the
        # sanitizer, whose runtime must not be preloaded into gdb.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        env["PYTHONPATH"] = str(Path(__file__).parent)
        # A fault that depends on where memory lies may need a few tries, with
        # addresses fixed (gdb's default) and random.
        for randomization in ["on", "off", "on"]:
            try:
                out = subprocess.run(["gdb", "-batch", "-nx", "-ex", "set follow-fork-mode child", "-ex",
                                      f"set disable-randomization {randomization}", "-ex", "handle SIGPROF stop print",
                                      "-ex", "run", "-ex", "bt 40", "--args", sys.executable, "-c", code], env=env,
                                     capture_output=True, text=True, timeout=120 + 4 * alarm)
            except subprocess.TimeoutExpired:
                continue
            if frames_of(out.stdout):
                return out.stdout
    return ""


# --- running -------------------------------------------------------------------------------------


@dataclasses.dataclass
class Result:
    case: Case
    cls: str
    outcome: Outcome
    signature: tuple = ()


def classify(outcome: Outcome) -> str:
    if outcome.status == "ok":
        return "clean error" if any(r[0] == "error" for r in outcome.value) else "read"
    return {"timeout": "timeout", "oom": "out of memory", "error": "crash"}.get(outcome.status, "crash")


def run(count: int, master: int, folder: Path, timeout: float = 20.0, memory: int = 2 << 30,
        progress: bool = False) -> list[Result]:
    seeds = write_seeds(folder)
    results = []
    start = time.monotonic()
    # A crash's core gives its stack as it happened: some faults depend on where
    # the heap lies, and a replay does not meet them again.
    with Sandbox(timeout=timeout, memory=memory, cores=True) as sandbox:
        for case in cases(seeds, count, master):
            path = folder / f"case{case.suffix}"
            path.write_bytes(case.data)
            outcome = sandbox.run("sandbox:read_every_way", case.readers, str(path))
            result = Result(case, classify(outcome), outcome)
            if result.cls in ("crash", "timeout", "out of memory"):
                kept = folder / f"{result.cls}-{case.number}{case.suffix}"
                shutil.copy(path, kept)
                report = outcome.output
                if not frames_of(report) and outcome.core:
                    report = core_stack(outcome.core)
                elif outcome.core:
                    os.unlink(outcome.core)
                if not frames_of(report) and result.cls != "out of memory":
                    report = native_stack(kept, case.readers, result.cls == "timeout", memory,
                                          alarm=max(1, int(timeout / 2)))
                where, signature = locate(frames_of(report))
                result.signature = (where,) + tuple(signature)
                if result.cls == "crash":
                    result.cls = f"crash ({where})"
                result.outcome.output = report or outcome.output
            results.append(result)
            if progress and (case.number + 1) % 500 == 0:
                print(f"  {case.number + 1} cases, {time.monotonic() - start:.0f} s", file=sys.stderr)
    return results


def unclear_errors(results: list[Result]) -> list[tuple[Case, str]]:
    """Clean errors whose message names neither the file nor a text fixed by the format."""
    fixed = ("'data' dataset must be 2-D", "expected a string dataset", "Labels array cannot be empty.",
             "array2d: rows*cols overflows size_t", "expected a 2-D dataset", "'cube_shapes' dataset must be 2-D")
    found = []
    for r in results:
        if r.cls != "clean error":
            continue
        for item in r.outcome.value:
            if item[0] == "error" and "(" + str(Path(r.case.suffix)) not in item[2]:
                message = item[2]
                if not re.search(r"\w+\(.*\): ", message) and message not in fixed:
                    found.append((r.case, f"{item[1]}: {message}"))
    return found


def report(results: list[Result], out=sys.stdout) -> None:
    counts = collections.Counter(r.cls for r in results)
    by_seed = collections.defaultdict(collections.Counter)
    for r in results:
        by_seed[r.case.seed][r.cls] += 1
    print(f"{len(results)} mutated files", file=out)
    header = f"{'outcome':<16}" + "".join(f"{s:>19}" for s in sorted(by_seed)) + f"{'total':>8}"
    print(header, file=out)
    for cls in CLASSES:
        row = f"{cls:<16}" + "".join(f"{by_seed[s][cls]:>19}" for s in sorted(by_seed)) + f"{counts[cls]:>8}"
        print(row, file=out)
    crashes = collections.defaultdict(list)
    for r in results:
        if r.cls.startswith("crash") or r.cls in ("timeout", "out of memory"):
            crashes[(r.cls, r.signature)].append(r)
    if crashes:
        print("\ndistinct failures (by class and innermost frames):", file=out)
        for (cls, signature), rs in sorted(crashes.items(), key=lambda kv: -len(kv[1])):
            first = rs[0].case
            where = f" in {signature[0]}" if cls in ("timeout", "out of memory") and signature else ""
            print(f"  {len(rs):4d} x {cls}{where}: {' < '.join(signature[1:]) or '(no stack)'}"
                  f"   e.g. case {first.number} ({first.seed}, {first.mutation})", file=out)
    noisy = [r for r in results if r.cls in ("read", "clean error") and r.outcome.output]
    print(f"\nfiles read or refused with something printed to stderr: {len(noisy)}", file=out)
    for r in noisy[:5]:
        print(f"  case {r.case.number} ({r.case.seed}): {r.outcome.output[:200]!r}", file=out)
    unclear = unclear_errors(results)
    print(f"\nclean errors whose message names neither the file nor a fixed text: {len(unclear)}", file=out)
    for case, message in unclear[:20]:
        print(f"  case {case.number} ({case.seed}): {message[:200]}", file=out)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--keep", type=Path, help="folder that keeps the seeds and crashing files")
    args = parser.parse_args(argv)
    folder = args.keep or Path(tempfile.mkdtemp(prefix="vekbase-fuzz-"))
    folder.mkdir(parents=True, exist_ok=True)
    print(f"fuzzing the readers{' under AddressSanitizer' if UNDER_ASAN else ''}: {args.cases} cases, "
          f"seed {args.seed}, files in {folder}", file=sys.stderr)
    results = run(args.cases, args.seed, folder, timeout=args.timeout, progress=True)
    report(results)
    ours = [r for r in results if r.cls in ("crash (ours)", "crash (other)")
            or (r.cls in ("timeout", "out of memory") and r.signature[:1] != ("libhdf5",))]
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
