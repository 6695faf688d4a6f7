"""Child processes run every parallel operation correctly and never hang: forked
after each kind of parallel call in the parent (GNU OpenMP's threads do not
survive fork, so such a child runs its loops on its own thread), and started
by forkserver and spawn, through os.fork, multiprocessing.Pool and
concurrent.futures.  Each script runs in its own process group with a time
limit, so a hang fails its test instead of the run."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from vekbase import _vekbase as vb

SCRIPT = textwrap.dedent("""
    import concurrent.futures, functools, hashlib, multiprocessing, os, sys, warnings
    import numpy as np
    from vekbase import _vekbase as vb

    # Python 3.12+ warns about fork in a process with threads (OpenMP's, here);
    # that is what is tested.
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

    FOLDER = os.environ["FORK_FOLDER"]
    SCAN = os.path.join(FOLDER, "scan.h5vek")
    ROWS, COLS = 2500, 1024  # 2.5 MB: every read and write goes through the parallel codec

    @functools.lru_cache(maxsize=None)
    def signals():
        rng = np.random.default_rng(5)
        t = np.arange(COLS, dtype=np.float32)
        x = 80 * np.exp(-0.5 * ((t - 300) / 6) ** 2) * np.cos(0.5 * t) + rng.normal(0, 5, (ROWS, COLS))
        return np.clip(np.rint(x), -128, 127).astype(np.int8)

    def write(path, data):
        vb.io.write_h5vek(path, data, vb.VEKHeader(ROWS // 50, 50, COLS, 250.0, 0, 1.0),
                          vb.VEKLabels.create_unlabeled(ROWS))

    # One call of each kind of parallel loop: the codec reading and writing,
    # row loops (images, spectra, datasets) and row-range loops (features, filters).
    KINDS = {
        "read": lambda: vb.io.read_h5vek(SCAN)[0],
        "write": lambda: write(os.path.join(FOLDER, f"out{os.getpid()}.h5vek"), signals()) or
                         vb.io.read_h5vek(os.path.join(FOLDER, f"out{os.getpid()}.h5vek"))[0],
        "image": lambda: vb.VEKScan(SCAN).image("absmax"),
        "psd": lambda: small().psd(128, 64)[1],
        "features": lambda: vb.utils.kurt(signals()[:200].astype(np.float32)),
        "preprocess": lambda: preprocessed(),
    }

    def small():  # 200 signals: far above the row loops' threshold, quick on one thread
        return vb.VEKScan.from_data(signals()[:200], vb.VEKHeader(5, 40, COLS, 250.0, 0, 1.0))

    def preprocessed():
        ds = vb.VEKDataset([small()], unsupervised=True)
        ds._preprocess("bp", cutoff_low=20e6, cutoff_high=60e6, fs=250e6)
        return ds.X

    def digest(kind):
        return hashlib.sha256(np.ascontiguousarray(KINDS[kind]()).tobytes()).hexdigest()

    def everything(_=None):
        return {kind: digest(kind) for kind in KINDS}, vb._threads()

    def forked_directly():
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, repr(everything()).encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            text = f.read()
        os.waitpid(pid, 0)
        return eval(text)

    def pooled(method):
        with multiprocessing.get_context(method).Pool(2) as pool:
            return pool.map(everything, range(2))

    def futures(method):
        context = multiprocessing.get_context(method)
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
            return list(executor.map(everything, range(2)))

    if __name__ == "__main__":
        parent_call, methods = sys.argv[1], sys.argv[2].split(",")
        print("default", vb._threads(), flush=True)
        write(SCAN, signals())
        if parent_call != "none":
            KINDS[parent_call]()
        expected = {kind: digest(kind) for kind in KINDS}
        ways = {"os.fork": lambda: [forked_directly()]}
        for m in methods:
            ways[f"Pool({m})"] = lambda m=m: pooled(m)
            ways[f"futures({m})"] = lambda m=m: futures(m)
        for name, way in ways.items():
            print(name, flush=True)
            for results, threads in way():
                assert results == expected, (name, results, expected)
                print("  threads", threads, flush=True)
        print("ok")
""")


def clean_environment(**extra):
    # OpenMP's own settings (which other libraries in this process may have
    # changed, Dask for one) stay out of the children's way.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_"))}
    env.update(extra)
    return env


def run_script(tmp_path, parent_call, methods, timeout=240):
    script = tmp_path / "forks.py"
    script.write_text(SCRIPT)
    env = clean_environment(FORK_FOLDER=str(tmp_path))
    p = subprocess.Popen([sys.executable, str(script), parent_call, ",".join(methods)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)  # the script and every child it made
        out, err = p.communicate()
        pytest.fail(f"hung (the last step started is the last line):\n{out}{err}")
    assert p.returncode == 0 and out.endswith("ok\n"), out + err
    return out


@pytest.mark.parametrize("parent_call", ["read", "write", "image", "psd", "features", "preprocess"])
def test_forked_children_after_a_parallel_call(tmp_path, parent_call):
    out = run_script(tmp_path, parent_call, ["fork"])
    # The pool stayed with the parent: each forked child runs its loops on one thread.
    assert out.count("threads 1") == 5


def test_children_of_forkserver_and_spawn_keep_their_threads(tmp_path):
    out = run_script(tmp_path, "read", ["forkserver", "spawn"])
    default = int(out.split()[1])
    threads = [int(line.split()[1]) for line in out.splitlines() if line.startswith("  threads")]
    assert len(threads) == 9
    assert threads[0] == 1  # os.fork after the parent's parallel read
    assert threads[1:] == [default] * 8  # fresh processes: OpenMP's default


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="OpenMP gives this machine one thread")
def test_a_child_forked_before_any_parallel_call_keeps_its_threads():
    code = textwrap.dedent("""
        import os
        import numpy as np
        from vekbase import _vekbase as vb
        scan = vb.VEKScan.from_data(np.ones((64, 32), np.int8), vb.VEKHeader(8, 8, 32, 1.0, 0, 1.0))
        pid = os.fork()
        if pid == 0:
            ok = vb._threads() > 1 and (scan.image("absmax") == 1).all() and vb._threads() > 1
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        raise SystemExit(os.waitstatus_to_exitcode(status))
    """)
    assert subprocess.run([sys.executable, "-c", code], timeout=60, env=clean_environment()).returncode == 0


def test_thread_limit():
    import vekbase.threads

    default = vekbase.threads.threads()
    try:
        assert vb._set_threads(1) == 0
        assert vekbase.threads.threads() == 1
        with vekbase.threads.limited(3):
            assert vb._threads() == 3
        assert vb._threads() == 1
    finally:
        vekbase.threads.set_threads(0)
    assert vb._threads() == default
    for count in (-1, 1025):
        with pytest.raises(ValueError, match="_set_threads: count must be 0"):
            vb._set_threads(count)
