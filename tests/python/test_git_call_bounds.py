"""The repository functions of the module are each one call under one bound:
the caller's CancelToken reaches every git child they wait on, their timeout
bounds the whole call rather than each child. A `git` on PATH that sleeps
before it runs the real one stands for a slow git."""
import json
import os
import shutil
import stat
import subprocess
import sys
import threading

import pytest

import _quorvel as q

REAL_GIT = shutil.which("git")


@pytest.fixture
def slow_git(tmp_path, monkeypatch):
    """Puts a `git` that sleeps `delay` seconds before the real one first on
    PATH (after the repository was made with the real one)."""

    def install(delay: str) -> None:
        bin_dir = tmp_path / "slow-bin"
        bin_dir.mkdir(exist_ok=True)
        wrapper = bin_dir / "git"
        wrapper.write_text(f"#!/bin/sh\nsleep {delay}\nexec '{REAL_GIT}' \"$@\"\n")
        wrapper.chmod(0o755)
        monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")

    return install


@pytest.fixture
def repo(git_repo):
    r = git_repo({"a.txt": "alpha\n"})
    r.write("a.txt", "alpha\nbeta\n")
    return r


def _cancelled_at(seconds, work):
    """Runs `work` inside the scope of a token cancelled after `seconds` on
    another thread; returns ("ok", value) or ("raised", exception)."""
    token = q.CancelToken()
    outcome = {}

    def body():
        try:
            outcome["ok"] = token.scope(work)
        except Exception as e:  # noqa: BLE001 - the test inspects it
            outcome["raised"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    threading.Timer(seconds, token.cancel).start()
    t.join(30)
    assert not t.is_alive(), "the call did not see the cancellation"
    return next(iter(outcome.items()))


def test_a_cancel_token_stops_every_repository_call(repo, slow_git):
    slow_git("60")
    for work in (lambda: q.get_raw_diff_text(repo.root, "HEAD"),
                 lambda: q.resolve_diff_range(repo.root, "HEAD"),
                 lambda: q.withheld_paths(repo.root, ["a.txt", "b.txt"])):
        kind, value = _cancelled_at(0.3, work)
        assert kind == "raised" and isinstance(value, q.GitError) and str(value) == "cancelled"


def test_the_timeout_bounds_the_whole_call(repo, slow_git):
    # Each child takes 0.3 s and the call needs many: together they pass 1 s.
    slow_git("0.3")
    with pytest.raises(q.GitError, match=r"^timeout after 1s$"):
        q.get_raw_diff_text(repo.root, "HEAD", 1)


# ---- git reading a FIFO of the repository ----
# A FIFO that git opens waits for a writer that never comes: every call must
# still end at its timeout, or within a moment of its caller's cancel, with
# its partial answer or a GitError.

_FIFO_CALLS = """
import json, sys, threading, time
import _quorvel as q

root, timeout, cancel_at = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
event = json.dumps({"session_id": "s1", "cwd": root, "tool_name": "Bash", "tool_input": {"command": "git status"}})
timed = {
    "build_diff_context": lambda: q.build_diff_context(root, "", timeout=timeout),
    "build_diff_context range": lambda: q.build_diff_context(root, "HEAD~1..HEAD", timeout=timeout),
    "build_diff_context full": lambda: q.build_diff_context(root, "", full=True, timeout=timeout),
    "build_locate": lambda: q.build_locate(root, "", timeout=timeout),
    "build_impact": lambda: q.build_impact(root, "", timeout=timeout),
    "build_impact range": lambda: q.build_impact(root, "HEAD~1..HEAD", timeout=timeout),
    "build_impact symbol": lambda: q.build_impact(root, "", symbol="f", timeout=timeout),
    "compute_scored_state": lambda: q.compute_scored_state(root, "", timeout=timeout),
    # The state is made first; the selection alone is timed.
    "select_with_params": (lambda: q.compute_scored_state(root, "", timeout=timeout), q.select_with_params),
    "get_raw_diff_text": lambda: q.get_raw_diff_text(root, "", timeout=timeout),
    "get_raw_diff_text range": lambda: q.get_raw_diff_text(root, "HEAD~1..HEAD", timeout=timeout),
}
cancelled = {
    "build_impact": lambda: q.build_impact(root, "", timeout=10 * timeout),
    "build_diff_context full": lambda: q.build_diff_context(root, "", full=True, timeout=10 * timeout),
    "resolve_diff_range": lambda: q.resolve_diff_range(root, "HEAD~1..HEAD"),
    "withheld_paths": lambda: q.withheld_paths(root, ["a.py", "sub/x.md"]),
    "build_project_graph": lambda: q.build_project_graph(root),
    "hook_respond": lambda: q.hook_respond("posttooluse", event),
}
token = q.CancelToken()
seen = {}

def run(name, work, scoped):
    if isinstance(work, tuple):
        make, use = work
        made = make()
        work = lambda: use(made)
    start = time.monotonic()
    try:
        value = token.scope(work) if scoped else work()
        if isinstance(value, str) and value.startswith("{"):
            value = json.loads(value).get("limits", [])
        kind = "answer", value if isinstance(value, list) else None
    except q.GitError as e:
        kind = "GitError", str(e)
    except Exception as e:
        kind = type(e).__name__, str(e)
    seen[name] = [round(time.monotonic() - start, 2), *kind]

threads = [threading.Thread(target=run, args=(f"{name} (timeout)", work, False)) for name, work in timed.items()]
threads += [threading.Thread(target=run, args=(f"{name} (cancel)", work, True)) for name, work in cancelled.items()]
for t in threads:
    t.start()
threading.Timer(cancel_at, token.cancel).start()
for t in threads:
    t.join()
print(json.dumps(seen))
"""


@pytest.mark.parametrize("fifo", [".gitignore", "sub/.gitignore", ".git/shallow", ".git/packed-refs",
                                  ".git/refs/heads/main", ".git/config"])
def test_git_reading_a_fifo_ends_every_call_on_time(git_repo, tmp_path, fifo):
    repo = git_repo({"a.py": "def f():\n    return 1\n", "sub/b.py": "from a import f\n\n\ndef g():\n    return f()\n"})
    repo.commit("two", {"a.py": "def f():\n    return 2\n"})
    repo.write("a.py", "def f():\n    return 3\n")
    target = repo.path / fifo
    target.parent.mkdir(parents=True, exist_ok=True)
    if target.exists():
        target.unlink()
    os.mkfifo(target)
    timeout, cancel_at = 2, 0.5
    env = {**os.environ, "QUORVEL_CACHE_DIR": str(tmp_path / "cache")}
    done = subprocess.run([sys.executable, "-c", _FIFO_CALLS, repo.root, str(timeout), str(cancel_at)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    seen = json.loads(done.stdout)
    late = {name: row for name, row in seen.items()
            if row[0] > (timeout if name.endswith("(timeout)") else cancel_at) + 1.5}
    assert late == {}
    # Each call gives its answer or a GitError, nothing else.
    assert {name: row for name, row in seen.items() if row[1] not in ("answer", "GitError")} == {}
    # An impact report cut short says why.
    impact = seen["build_impact (cancel)"]
    assert impact[1] == "GitError" or "cancelled" in impact[2]



def test_a_work_tree_file_that_became_a_fifo_is_never_waited_on(git_repo, tmp_path):
    # git lists the changed file as a regular one; once its diff is out, a
    # `git` on PATH puts a FIFO that nobody writes to in the file's place,
    # before the call reads the work-tree side's first bytes. A read that
    # opened it without O_NONBLOCK would wait for a writer for ever, and the
    # child would outlive its minute.
    repo = git_repo({"a.py": "def f():\n    return 1\n"})
    repo.write("a.py", "def f():\n    return 2\n")
    target, marker = repo.path / "a.py", tmp_path / "swapped"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "git").write_text(f"""#!/bin/sh
'{REAL_GIT}' "$@"
status=$?
case " $* " in
  *" diff "*) [ -e '{marker}' ] || {{ touch '{marker}'; rm -f '{target}'; mkfifo '{target}'; }} ;;
esac
exit $status
""")
    (bin_dir / "git").chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "QUORVEL_CACHE_DIR": str(tmp_path / "cache")}
    done = subprocess.run([sys.executable, "-c", "import sys, _quorvel as q; print(q.get_raw_diff_text(sys.argv[1], ''))",
                           repo.root], env=env, capture_output=True, text=True, timeout=60)
    assert marker.exists() and stat.S_ISFIFO(os.lstat(target).st_mode)
    # An answer, which withholds the file it could not read.
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("('# 1 file(s) withheld")
