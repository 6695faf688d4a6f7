"""How many threads the library's loops may use, in fresh processes as users
start them: the CPUs the process may use (affinity, cgroup CPU quota), the
environment (VEKBASE_NUM_THREADS, OMP_NUM_THREADS), threadpoolctl's limits,
the top-level names, and OpenMP loaded with sleeping idle threads."""

import ctypes
import json
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import vekbase
from vekbase import _vekbase as vb
from vekbase import threads as vthreads

CPUS = sorted(os.sched_getaffinity(0))


def child(code, **env):
    """What `code` prints as JSON in a fresh interpreter, with OpenMP's and the
    library's variables only as given."""
    clean = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_", "VEKBASE_"))}
    clean.update(env)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=clean,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1]), out.stderr


REPORT = """
    import json, os
    {before}
    import vekbase
    print(json.dumps([vekbase.threads(), vekbase._vekbase._threads()]))
"""


@pytest.mark.parametrize("cpus", [1, 2, len(CPUS)])
def test_the_default_is_the_cpus_the_process_may_use(cpus):
    if cpus > len(CPUS):
        pytest.skip(f"this process may use {len(CPUS)} CPUs")
    (count, native), _ = child(REPORT.format(before=f"os.sched_setaffinity(0, {CPUS[:cpus]})"))
    assert count == native == cpus


@pytest.mark.parametrize("env, expected", [
    ({"VEKBASE_NUM_THREADS": "3"}, 3),
    ({"VEKBASE_NUM_THREADS": " 5 ", "OMP_NUM_THREADS": "1"}, 5),  # the library's own variable wins
    ({"OMP_NUM_THREADS": "2"}, 2),
    ({"OMP_NUM_THREADS": "3,2"}, 3),  # OpenMP's outer level
])
def test_environment_variables(env, expected):
    (count, native), _ = child(REPORT.format(before=""), **env)
    assert count == native == expected


def test_set_threads_0_after_the_variable_goes_back_to_the_cpus():
    code = """
        import json, vekbase
        before = vekbase.threads()
        vekbase.set_threads(0)
        print(json.dumps([before, vekbase.threads()]))
    """
    (fixed, lifted), _ = child(code, VEKBASE_NUM_THREADS="3")
    assert (fixed, lifted) == (3, len(CPUS))


@pytest.mark.parametrize("text", ["0", "-2", "many", "1025", "2.5"])
def test_an_unusable_thread_count_is_ignored_with_a_warning(text):
    (count, _), err = child(REPORT.format(before=""), VEKBASE_NUM_THREADS=text)
    assert count == len(CPUS)
    assert f"VEKBASE_NUM_THREADS={text!r} is not a thread count from 1 to 1024; ignored" in err


WAIT_POLICY = """
    import ctypes, json, os, sys
    import vekbase
    # OpenMP 5.1's report of its settings, on stderr.
    ctypes.CDLL("libgomp.so.1").omp_display_env(1)
    print(json.dumps("OMP_WAIT_POLICY" in os.environ))
"""


@pytest.mark.parametrize("env, settings", [
    ({}, ["OMP_WAIT_POLICY = 'PASSIVE'", "GOMP_SPINCOUNT = '0'"]),  # sleep at once
    ({"OMP_WAIT_POLICY": "active"}, ["OMP_WAIT_POLICY = 'ACTIVE'"]),
    ({"GOMP_SPINCOUNT": "1000"}, ["GOMP_SPINCOUNT = '1000'"]),
])
def test_openmp_is_loaded_with_idle_threads_sleeping_unless_told_otherwise(env, settings):
    try:
        ctypes.CDLL("libgomp.so.1").omp_display_env
    except AttributeError:
        pytest.skip("this GNU OpenMP cannot report its settings (omp_display_env)")
    left_in_environment, err = child(WAIT_POLICY, **env)
    for setting in settings:
        assert setting in err
    # Set only while the module loaded: other libraries and child processes do not see it.
    assert left_in_environment == ("OMP_WAIT_POLICY" in env)


def test_top_level_names_and_limits():
    default = vekbase.threads()
    assert vekbase.threads.threads() == default == vb._threads()
    assert vekbase.set_threads is vthreads.set_threads
    try:
        vekbase.set_threads(3)
        assert vekbase.threads() == 3
        with vekbase.threads.limited(1):
            assert vekbase.threads() == 1
        assert vekbase.threads() == 3
    finally:
        vekbase.set_threads(0)
    assert vekbase.threads() == default
    # The callable module pickles by name, as modules do (functions using it travel to workers).
    assert pickle.loads(pickle.dumps(vekbase.threads)) is vekbase.threads
    with pytest.raises(ValueError, match="_set_default_threads: count must be 0 \\(OpenMP's setting\\) or 1 to 1024"):
        vb._set_default_threads(-1)


def test_threadpoolctl_limits_the_library():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    default = vekbase.threads()
    openmp = [lib for lib in threadpoolctl.threadpool_info() if lib["internal_api"] == "openmp"]
    assert any("libgomp" in lib["filepath"] for lib in openmp)
    with threadpoolctl.threadpool_limits(1):
        assert vekbase.threads() == 1
    with threadpoolctl.threadpool_limits(limits=2, user_api="openmp"):
        assert vekbase.threads() == min(2, default)
    assert vekbase.threads() == default
    # A count set for the library is used as given.
    with vekbase.threads.limited(2), threadpoolctl.threadpool_limits(1):
        assert vekbase.threads() == 2


def test_shares():
    usable = vthreads.usable_cpus()
    assert usable == min(len(CPUS), usable)
    assert vthreads.share(1) == usable
    assert vthreads.share(usable + 5) == 1
    assert vthreads.share(2) == max(1, usable // 2)


# --- control groups ------------------------------------------------------------------------


def fake_proc(tmp_path, cgroup, mounts, files):
    """A /proc/self with these cgroup and mountinfo lines, and control files (path: text)."""
    proc = tmp_path / "proc"
    proc.mkdir(parents=True)
    (proc / "cgroup").write_text("".join(line + "\n" for line in cgroup))
    (proc / "mountinfo").write_text("".join(line + "\n" for line in mounts))
    for path, text in files.items():
        target = tmp_path / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    return str(proc)


def v2_mount(tmp_path, root="/"):
    return f"30 25 0:26 {root} {tmp_path}/cg2 rw,nosuid - cgroup2 cgroup2 rw,nsdelegate"


def v1_mount(tmp_path, root="/"):
    return f"31 25 0:27 {root} {tmp_path}/cpu rw,nosuid - cgroup cgroup rw,cpu,cpuacct"


@pytest.mark.parametrize("files, quota", [
    ({"cg2/cpu.max": "max 100000\n"}, None),
    ({"cg2/cpu.max": "250000 100000\n"}, 2.5),
    ({"cg2/cpu.max": "max 100000\n", "cg2/job/cpu.max": "50000 100000\n"}, 0.5),
    # A parent's limit binds its children.
    ({"cg2/cpu.max": "300000 100000\n", "cg2/job/cpu.max": "max 100000\n", "cg2/job/task/cpu.max": "max\n"}, 3.0),
    ({"cg2/job/task/cpu.max": "garbage\n"}, None),
    ({}, None),
])
def test_cgroup_v2_quota(tmp_path, files, quota):
    proc = fake_proc(tmp_path, ["0::/job/task"], [v2_mount(tmp_path)], files)
    assert vthreads.cpu_quota(proc) == quota


def test_cgroup_v1_quota_and_the_tightest_of_both(tmp_path):
    files = {"cpu/docker/cpu.cfs_quota_us": "150000\n", "cpu/docker/cpu.cfs_period_us": "100000\n",
             "cpu/cpu.cfs_quota_us": "-1\n", "cpu/cpu.cfs_period_us": "100000\n"}
    proc = fake_proc(tmp_path, ["4:cpu,cpuacct:/docker", "0::/"], [v1_mount(tmp_path)], files)
    assert vthreads.cpu_quota(proc) == 1.5
    both = tmp_path / "both"
    proc = fake_proc(both, ["4:cpu,cpuacct:/docker", "0::/"], [v1_mount(both), v2_mount(both)],
                     {**files, "cg2/cpu.max": "100000 100000\n"})
    assert vthreads.cpu_quota(proc) == 1.0


def test_a_container_sees_its_own_group_as_the_root(tmp_path):
    # Inside a container the mount's root is the container's group, which
    # /proc/self/cgroup names by its full path.
    proc = fake_proc(tmp_path, ["0::/kubepods/pod1"], [v2_mount(tmp_path, root="/kubepods/pod1")],
                     {"cg2/cpu.max": "200000 100000\n"})
    assert vthreads.cpu_quota(proc) == 2.0


def test_no_control_groups(tmp_path):
    assert vthreads.cpu_quota(str(tmp_path / "missing")) is None
