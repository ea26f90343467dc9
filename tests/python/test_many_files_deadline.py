"""A change of very many files (a licence header, a mass rename, a vendored
tree) answered within its limits: every stage that runs over the changed
files stops with the run, and what a stopped run still does for its answer
is a short pass over them.

The shapes: one commit adding 100,000 two-line Python files, one adding
3,000 CMake files of 18 KB that each add `common` over and over (a diff of
54 MB, whose change runs were classified after the deadline), and one adding
four files of one 4.5 MB line each (each line's classification ran on for
seconds after the deadline). Each public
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

import pytest

from conftest import _GIT_ENV, init_repo

TIMEOUT = 5
CANCEL_AT = 1.0
GRACE = 1.0

_CALL = textwrap.dedent("""
    import json, sys, threading, time
    import _quorvel as q
    root, call, mode, arg = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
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
            reasons = json.loads(token.scope(lambda: q.build_impact(root, "HEAD~1..HEAD", timeout=timeout)))["limits"]
        elif call == "locate":
            doc = json.loads(token.scope(lambda: q.build_locate(root, "HEAD~1..HEAD", timeout=timeout)))
            reasons = doc["coverage"].get("limit_reasons", [])
        else:
            doc = token.scope(lambda: q.build_diff_context(root, "HEAD~1..HEAD", timeout=timeout))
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


# Per shape: its files, and the calls and modes that ran on past their limits.
SHAPES = {
    "python_100000_files": (_python_files, ("context", "locate", "impact"), ("timeout", "cancel")),
    "cmake_3000_files_adding_common": (_cmake_files, ("context",), ("timeout",)),
    "one_line_files_of_4_5_mb": (_one_line_files, ("context",), ("cancel",)),
}


@pytest.fixture(scope="module")
def shape_roots(tmp_path_factory):
    # Each shape's repository is made once for its calls and modes.
    made = {}

    def get(shape):
        if shape not in made:
            files = SHAPES[shape][0]()
            root = init_repo(tmp_path_factory.mktemp(shape) / "repo").path
            env = {**os.environ, **_GIT_ENV}
            subprocess.run(["git", "-C", str(root), "fast-import", "--quiet"], input=_fast_import_stream(files),
                           check=True, env=env)
            listed = subprocess.run(["git", "-C", str(root), "diff", "--name-only", "HEAD~1..HEAD"],
                                    capture_output=True, text=True, check=True, env=env).stdout.split()
            assert len(listed) == len(files)
            made[shape] = str(root)
        return made[shape]
    return get


CASES = [(shape, call, mode) for shape, (_, calls, modes) in SHAPES.items() for call in calls for mode in modes]


@pytest.mark.parametrize("shape,call,mode", CASES, ids=["-".join(c) for c in CASES])
def test_a_change_of_many_files_answers_within_a_second_of_its_limit(shape_roots, no_marker, shape, call, mode):
    arg = TIMEOUT if mode == "timeout" else CANCEL_AT
    try:
        done = subprocess.run([sys.executable, "-c", _CALL, shape_roots(shape), call, mode, str(arg)],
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
