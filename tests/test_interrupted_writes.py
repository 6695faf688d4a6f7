"""Every writer killed with SIGKILL at random moments while it overwrites an
existing file (tests/killed_writers.py does the killing): the old file stays
byte-identical (or, when the kill came after the rename, the new file is
whole), a killed writer leaves at most a temporary no live writer holds, the
next writer to the folder removes it, and nothing is left at the end.

Each writer runs on a file system with unnamed temporaries (O_TMPFILE: a kill
leaves nothing) and, through a stand-in that refuses O_TMPFILE as some file
systems do, with named ones (a kill leaves one, for the next writer to remove).

VEKBASE_KILL_RUNS sets the kills per writer and kind of temporary (`make fuzz`
runs thousands in all)."""

import json
import os
import subprocess
import sys

import pytest

from conftest import preload_library
from killed_writers import KINDS

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = int(os.environ.get("VEKBASE_KILL_RUNS", "0")) or 16
ROWS, SCANLEN = 1000, 1024

# open() as on a file system without unnamed files: O_TMPFILE refused with
# EOPNOTSUPP, everything else passed on.
NO_TMPFILE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

#define PASS_ON(real_name)                                                          \
    va_list ap;                                                                     \
    va_start(ap, flags);                                                            \
    mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(ap, mode_t) : 0;       \
    va_end(ap);                                                                     \
    if ((flags & O_TMPFILE) == O_TMPFILE) {                                         \
        errno = EOPNOTSUPP;                                                         \
        return -1;                                                                  \
    }                                                                               \
    static int (*real)(const char *, int, ...);                                     \
    if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, real_name); \
    return real(path, flags, mode);

int open(const char *path, int flags, ...) { PASS_ON("open") }
int open64(const char *path, int flags, ...) { PASS_ON("open64") }
"""


@pytest.fixture(scope="module")
def no_tmpfile(tmp_path_factory):
    return preload_library(tmp_path_factory, "no_tmpfile", NO_TMPFILE,
                           "the stand-in for a file system without unnamed files")


@pytest.mark.parametrize("temporaries", ["unnamed", "named"])
@pytest.mark.parametrize("kind", KINDS)
def test_killed_writers_leave_nothing(tmp_path, request, kind, temporaries):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    if temporaries == "named":
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(request.getfixturevalue("no_tmpfile"))]))
    out = subprocess.run([sys.executable, os.path.join(HERE, "killed_writers.py"), kind, str(tmp_path), str(RUNS),
                          str(KINDS.index(kind)), str(ROWS), str(SCANLEN)], capture_output=True, text=True, env=env,
                         timeout=600)
    assert out.returncode == 0, out.stderr
    counts = json.loads(out.stdout)
    print(f"\n{kind} ({temporaries} temporaries, a write takes {counts['duration']:.3f} s): {counts['kills']} kills, "
          f"{counts['interrupted']} interrupted an overwrite (old file kept in all), {counts['completed']} came "
          f"after it was done; {counts['left']} temporaries left by killed writers, all removed by the next write")
    assert counts["kills"] == RUNS and counts["at_end"] == []
    if temporaries == "named":
        assert not counts["unnamed"]  # the stand-in took effect
