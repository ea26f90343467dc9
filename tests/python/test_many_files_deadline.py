"""A change of very many files (a licence header, a mass rename, a vendored
tree) answered within its limits: every stage that runs over the changed
files stops with the run, and what a stopped run still does for its answer
is a short pass over them.

The shapes: one commit adding 100,000 two-line Python files, one adding
3,000 CMake files of 18 KB that each add `common` over and over (a diff of
54 MB, whose change runs were classified after the deadline), and one adding
four files of one 4.5 MB line each (each line's classification ran on for
seconds after the deadline), and a work tree of 100,000 untracked two-line
files, cancelled once they are read. Each public
call over the range runs in a child interpreter, either with a short
timeout or with a token cancelled from another thread during the call; the
work it does after either must take less than a second, and the answer
must name the limit it met. The work is measured as the process's CPU time
(a loaded machine stretches the wall time after the limit, not the work;
git's own children, which run under the call's deadline, are not in it). The
repositories are made with `git fast-import` and never checked out: the
range is read from git's objects, and writing the files would cost the test
seconds."""
import json
import os
import subprocess
import sys
import textwrap
from typing import Callable, NamedTuple

import pytest

from conftest import _GIT_ENV, init_repo

TIMEOUT = 5
CANCEL_AT = 1.0
GRACE = 1.0

_CALL = textwrap.dedent("""
    import json, sys, threading, time
    import _quorvel as q
    root, call, mode, arg, rng = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
    token = q.CancelToken()
    at_limit = []
    def limit():
        # The process's CPU time (every thread's) when the timeout is due or
        # the cancel is made.
        time.sleep(arg)
        at_limit.append(time.process_time())
        if mode == "cancel":
            token.cancel()
    threading.Thread(target=limit, daemon=True).start()
    timeout = 60 if mode == "cancel" else int(arg)
    try:
        if call == "impact":
            reasons = json.loads(token.scope(lambda: q.build_impact(root, rng, timeout=timeout)))["limits"]
        elif call == "locate":
            doc = json.loads(token.scope(lambda: q.build_locate(root, rng, timeout=timeout)))
            reasons = doc["coverage"].get("limit_reasons", [])
        else:
            doc = token.scope(lambda: q.build_diff_context(root, rng, timeout=timeout))
            reasons = doc["coverage"].get("limit_reasons", [])
    except q.GitError as e:
        # On a loaded machine git's own diff of the range may not end within
        # the timeout: the call then fails naming it, which is an answer too.
        if mode != "timeout" or not str(e).startswith("timeout after"):
            raise
        reasons = ["deadline"]
    cpu = time.process_time()
    print(json.dumps({"cpu_after_limit": cpu - at_limit[0] if at_limit else None, "reasons": reasons}))
""")



def _fast_import_stream(files: dict[str, str]) -> bytes:
    # Two commits on main: a README, then every file of `files` added.
    def commit(message: str, entries: dict[str, str]) -> list[bytes]:
        out = [b"commit refs/heads/main\n", b"committer t <t@t.invalid> 1700000000 +0000\n",
               b"data %d\n%s\n" % (len(message), message.encode())]
        for path, text in entries.items():
            data = text.encode()
            out.append(b"M 100644 inline %s\ndata %d\n%s\n" % (path.encode(), len(data), data))
        return out
    return b"".join(commit("base", {"README.md": "notes\n"}) + [b"\n"] + commit("add many", files))


def _python_files():
    return {f"pkg{j // 1000}/m{j}.py": f"def f{j}():\n    return {j}\n" for j in range(100_000)}


def _cmake_files():
    text = "add_subdirectory(common)\ninclude(common)\n" * (18 * 1024 // 41)
    return dict.fromkeys((f"m{j}/CMakeLists.txt" for j in range(3000)), text)


def _one_line_files():
    # Four files of one minified line of 4.5 MB each: the change
    # classification read each line whole (seconds a file, a string per
    # token) without looking at the run.
    line = "a=b+1;" * 750_000
    return {f"data/m{j}.txt": f"x{j} = [" + line + "]\n" for j in range(4)}


class Shape(NamedTuple):
    files: Callable[[], dict[str, str]]
    calls: tuple[str, ...]
    modes: tuple[str, ...]
    # Untracked files are written to the work tree after the base commit and
    # the call reviews the work tree against HEAD; otherwise they are
    # committed and the call reviews that commit.
    untracked: bool = False
    cancel_at: float = CANCEL_AT
    # Further cancels, each a case of its own (its id names the instant).
    also_cancel_at: tuple[float, ...] = ()


# Per shape: its files, and the calls and modes that ran on past their limits.
SHAPES = {
    "python_100000_files": Shape(_python_files, ("context", "locate", "impact"), ("timeout", "cancel")),
    "cmake_3000_files_adding_common": Shape(_cmake_files, ("context",), ("timeout",)),
    "one_line_files_of_4_5_mb": Shape(_one_line_files, ("context",), ("cancel",)),
    # Cancelled once the files are read: the tables of 100,000 files, their
    # fragments and their selection were walked whole after the cancel; and
    # while they are read: every file was still resolved and read.
    "untracked_python_100000_files": Shape(_python_files, ("context",), ("cancel",), untracked=True, cancel_at=3.0,
                                           also_cancel_at=(0.5,)),
}


@pytest.fixture(scope="module")
def shape_roots(tmp_path_factory):
    # Each shape's repository is made once for its calls and modes.
    made = {}

    def get(shape):
        if shape not in made:
            spec = SHAPES[shape]
            files = spec.files()
            root = init_repo(tmp_path_factory.mktemp(shape) / "repo").path
            env = {**os.environ, **_GIT_ENV}
            stream = _fast_import_stream({} if spec.untracked else files)
            subprocess.run(["git", "-C", str(root), "fast-import", "--quiet"], input=stream, check=True, env=env)
            if spec.untracked:
                subprocess.run(["git", "-C", str(root), "reset", "--quiet", "--hard", "main"], check=True, env=env)
                for path, text in files.items():
                    (root / path).parent.mkdir(exist_ok=True)
                    (root / path).write_text(text)
                listing = ["ls-files", "--others", "--exclude-standard"]
            else:
                listing = ["diff", "--name-only", "HEAD~1..HEAD"]
            listed = subprocess.run(["git", "-C", str(root), *listing],
                                    capture_output=True, text=True, check=True, env=env).stdout.split()
            assert len(listed) == len(files)
            made[shape] = str(root)
        return made[shape]
    return get


CASES = [(shape, call, mode, arg) for shape, spec in SHAPES.items() for call in spec.calls for mode in spec.modes
         for arg in ((TIMEOUT,) if mode == "timeout" else (spec.cancel_at, *spec.also_cancel_at))]


def _case_id(case) -> str:
    shape, call, mode, arg = case
    shown = "-".join((shape, call, mode))
    return shown if mode == "timeout" or arg == SHAPES[shape].cancel_at else f"{shown}-at-{arg:g}s"


@pytest.mark.parametrize("shape,call,mode,arg", CASES, ids=[_case_id(c) for c in CASES])
def test_a_change_of_many_files_answers_within_a_second_of_its_limit(shape_roots, no_marker, shape, call, mode, arg):
    spec = SHAPES[shape]
    rng = "HEAD" if spec.untracked else "HEAD~1..HEAD"
    try:
        done = subprocess.run([sys.executable, "-c", _CALL, shape_roots(shape), call, mode, str(arg), rng],
                              capture_output=True, text=True, timeout=40)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} {mode}: no answer within 40 s")
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout)
    if result["cpu_after_limit"] is None:
        return  # answered before its limit
    # The work done after the limit, in CPU seconds of the whole process: on
    # a loaded machine the wall time after it stretches, the work does not.
    assert result["cpu_after_limit"] < GRACE, result
    assert ("deadline" if mode == "timeout" else "cancelled") in result["reasons"], result


# A run past its deadline still lists and accounts every changed file (that
# is what lets it show the change), reads the diff text and answers: the
# memory of those stages is the call's peak. They held a few records per file
# at once: every section of the diff with its paths, the listing while the
# diff text was read, the listing twice while it grew, and a section record
# per file of the patch reader (some 1.4 KiB per file: 1.7 GB for a million
# files). The child keeps to two cores, so that the C library's per-thread
# heaps are the same on any machine.
_PEAK_OF_AN_EXPIRED_RUN = textwrap.dedent("""
    import json, os, sys
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    import _quorvel as q
    def peak_kib():
        return int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM:")).split()[1])
    before = peak_kib()
    doc = q.build_diff_context(sys.argv[1], "HEAD~1..HEAD", timeout=60)
    print(json.dumps({"grown_kib": peak_kib() - before, "changed": len(doc["changed_files"]),
                      "reasons": doc["coverage"].get("limit_reasons", [])}))
""")

BYTES_PER_CHANGED_FILE = 1200


def test_the_stages_every_run_passes_hold_little_per_changed_file(shape_roots, no_marker, monkeypatch):
    monkeypatch.setenv("QUORVEL_TEST_DEADLINE_EXPIRED", "1")
    files = len(_python_files())
    done = subprocess.run([sys.executable, "-c", _PEAK_OF_AN_EXPIRED_RUN, shape_roots("python_100000_files")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout)
    assert result["changed"] == files and "deadline" in result["reasons"], result
    assert result["grown_kib"] * 1024 < BYTES_PER_CHANGED_FILE * files, result
