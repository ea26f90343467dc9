"""The short subsets of the sweep (scripts/sweep): every grammar with an
external scanner, each of its constructs that reaches the scanner, nested or
repeated 256, 1,024 and 65,536 times (at most 700 KB), read from a thread
with a 1 MiB stack as a host's worker thread would; and a few constructs at
small depths read by every public call from threads of 64, 128 and 256 KiB
stacks. No input may end its child by a signal or hang it, and no call may
return more than a second after its timeout; a file the engine cannot parse
is left unparsed instead."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

import _quorvel

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "scripts"))

import sweep_common  # noqa: E402
import sweep_grammars  # noqa: E402

MODULE_DIR = str(Path(_quorvel.__file__).resolve().parent)
DEPTHS = [256, 1024, 65536]
# Inputs of at most 700 KB keep the subset within about a minute on two
# cores; the full sweep reads up to the changed-file cap.
SIZE_CAP = 700_000
ENDED = ("crash:", "killed", "exit:")


def test_every_grammar_has_constructs_and_every_scanner_grammar_reaches_its_scanner():
    registry = sweep_common.grammar_keys()
    assert len(registry) >= 40
    assert sorted(registry) == sorted(sweep_grammars.GRAMMARS)
    for grammar in sweep_common.grammars_with_scanner():
        assert any(c.scanner for c in sweep_grammars.GRAMMARS[grammar][1]), grammar


def test_the_sweep_tells_each_input_that_ends_its_child(tmp_path):
    # The inputs after one that ends the child go to a new child; a child
    # that stops answering is killed.
    call = """
if args["do"] == "segv":
    import os, signal
    os.kill(os.getpid(), signal.SIGSEGV)
if args["do"] == "hang":
    time.sleep(60)
out["answer"] = q.get_language_for_file("a.py")
"""
    steps = ["answer", "segv", "answer", "hang", "answer"]
    results = sweep_common.run_children([(tmp_path, {"do": d}) for d in steps], call,
                                        env=sweep_common.module_env(MODULE_DIR), as_limit_mib=512, wall_secs=2)
    assert [r.outcome for r in results] == ["ok", "crash:SIGSEGV", "ok", "killed", "ok"]
    assert [r.out.get("answer") for r in results] == ["python", None, "python", None, "python"]


# (record, verdict): a call fails when it raises, or returns more than a
# second of its own time after its timeout or its cancel (the child counts
# a call's time past each limit that it met, divided by how long its
# busiest thread waited to run); a call without a timeout is held to its
# cancel only.
FAILURE_CASES = [
    ({"call": "locate", "secs": 3.0, "own_after_timeout": 1.0, "status": "parsed"}, None),
    ({"call": "locate", "secs": 3.2, "own_after_timeout": 1.2, "status": "parsed"}, "past timeout"),
    ({"call": "graph", "secs": 30.0, "status": "1 fragments"}, None),
    ({"call": "graph", "secs": 3.5, "after_cancel": 4.5, "own_after_cancel": 0.9, "status": "1 fragments"}, None),
    ({"call": "graph", "secs": 3.5, "after_cancel": 1.5, "own_after_cancel": 1.5, "status": "1 fragments"},
     "past cancel"),
    ({"call": "impact", "secs": 1.0, "after_cancel": 1.1, "own_after_cancel": 1.1, "status": "cancelled"},
     "past cancel"),
    ({"call": "context", "secs": 0.1, "error": "ValueError: x"}, "error ValueError: x"),
    # git's listing of the range did not end within the timeout: the call's
    # answer, in time; late, or from a call without a timeout, it fails.
    ({"call": "locate", "secs": 5.0, "error": "GitError: timeout after 5s"}, None),
    ({"call": "locate", "secs": 6.5, "own_after_timeout": 1.5, "error": "GitError: timeout after 5s"},
     "past timeout"),
    ({"call": "context", "secs": 0.2, "error": "GitError: not a git repository: /x"},
     "error GitError: not a git repository: /x"),
    ({"call": "graph", "secs": 5.0, "error": "GitError: timeout after 5s"}, "error GitError: timeout after 5s"),
    # a cancelled project graph raises "cancelled": its answer once the
    # cancel came, in time; before any cancel, or late, it fails.
    ({"call": "graph", "secs": 1.2, "after_cancel": 0.2, "own_after_cancel": 0.2, "error": "GitError: cancelled"},
     None),
    ({"call": "graph", "secs": 0.5, "error": "GitError: cancelled"}, "error GitError: cancelled"),
    ({"call": "graph", "secs": 3.0, "after_cancel": 2.0, "own_after_cancel": 2.0, "error": "GitError: cancelled"},
     "past cancel"),
]


@pytest.mark.parametrize("record,verdict", FAILURE_CASES)
def test_a_call_fails_a_second_after_its_timeout_or_its_cancel(record, verdict):
    assert sweep_common.call_failure(record) == verdict


def _done(call):
    return {"call": call, "status": "complete", "secs": 0.1}


# (caller, outcome, what the input's calls said, the calls' outcomes): an
# input that ends its child charges the call it was in, every call that had
# not returned when they ran side by side, or its last call when all of them
# had returned.
RECORD_CASES = [
    ("main", "ok", {"calls": [_done("locate"), _done("hook")]}, [("locate", "complete"), ("hook", "complete")]),
    ("64K", "crash:SIGSEGV", {"calls": [_done("locate")], "running": "hook"},
     [("locate", "complete"), ("hook", "crash:SIGSEGV")]),
    ("64K", "killed", {}, [("locate", "killed")]),
    ("side", "crash:SIGSEGV", {"calls": [_done("hook")]}, [("hook", "complete"), ("locate", "crash:SIGSEGV")]),
    ("main", "crash:SIGABRT", {"calls": [_done("locate"), _done("hook")]},
     [("locate", "complete"), ("hook", "crash:SIGABRT after its return")]),
]


@pytest.mark.parametrize("caller,outcome,said,outcomes", RECORD_CASES)
def test_an_input_that_ends_its_child_charges_its_calls(caller, outcome, said, outcomes):
    res = sweep_common.ChildResult(outcome, 1.0, None, said)
    records = sweep_common.call_records(res, ["locate", "hook"], caller)
    assert [(r["call"], r.get("ended", r.get("status"))) for r in records] == outcomes


def test_the_calls_read_the_change_as_git_stages_it(tmp_path):
    # The range names the two commits; the second's files are also the
    # index over HEAD, and the work tree's.
    before = {"README.md": "notes\n", "a.py": "x = 1\n"}
    after = {"a.py": "x = 2\n", **{f"p{i}/m.py": f"y = {i}\n" for i in range(50)}}
    rng = sweep_common.make_repo(tmp_path, before, after)

    def git(*args):
        return subprocess.run(["git", *args], cwd=tmp_path, check=True, capture_output=True, text=True).stdout
    assert sorted(git("diff", "--name-only", rng).split()) == sorted(after)
    assert sorted(git("diff", "--cached", "--name-only").split()) == sorted(after)
    assert git("status", "--porcelain", "--untracked-files=all").split("\n")[:-1] == \
        [f"{'M ' if p in before else 'A '} {p}" for p in sorted(after)]
    assert all((tmp_path / p).read_text() == t for p, t in after.items())


def _sweep(tmp_path, *options):
    report = tmp_path / "sweep.json"
    done = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts/sweep"), "grammars", "--jobs", "2",
                           "--module-path", MODULE_DIR, "--json", str(report), *options],
                          capture_output=True, text=True, timeout=600)
    assert report.exists(), done.stdout[-3000:] + done.stderr[-3000:]
    return json.loads(report.read_text())


def _failing(rows):
    return [f"{r['grammar']} {r['construct']} depth {run['depth']} {run['caller']} {run['call']}: {run['outcome']} "
            f"{run['stderr'][-200:]}" for r in rows for run in r["runs"] if run["failed"]]


def test_no_scanner_construct_ends_the_process(tmp_path):
    rows = _sweep(tmp_path, "--external", "--depths", ",".join(map(str, DEPTHS)), "--callers", "1024K",
                  "--calls", "locate", "--timeout", "20", "--size-cap", str(SIZE_CAP))
    assert {r["grammar"] for r in rows} == sweep_common.grammars_with_scanner()
    ended = [f for f in _failing(rows) if f.split(": ", 1)[1].startswith(ENDED)]
    assert ended == [], "\n".join(ended)
    # Every construct is read at least at its smallest depth.
    assert all(r["runs"] and min(run["depth"] for run in r["runs"]) == DEPTHS[0] for r in rows)


# Constructs that nest in a scanner's state, in the parser's stack and in
# the engine's own walks of the tree, at depths a host thread of a small
# stack meets.
SMALL_STACK_ROWS = {"python": "lists,fstring-interp", "json": "arrays", "rust": "nested-comments",
                    "ruby": "heredocs"}
SMALL_DEPTHS = [1, 16, 256]
SMALL_STACKS = ["64K", "128K", "256K"]


def test_every_call_from_a_small_stack_answers(tmp_path):
    rows = []
    for grammar, constructs in SMALL_STACK_ROWS.items():
        rows += _sweep(tmp_path, "--grammars", grammar, "--constructs", constructs, "--callers",
                       ",".join(SMALL_STACKS), "--depths", ",".join(map(str, SMALL_DEPTHS)), "--timeout", "10",
                       "--grace", "5")
    assert len(rows) == sum(len(c.split(",")) for c in SMALL_STACK_ROWS.values())
    # Every call, from every caller, at every depth.
    for r in rows:
        assert sorted((run["depth"], run["caller"], run["call"]) for run in r["runs"]) == sorted(
            (d, caller, call) for d in SMALL_DEPTHS for caller in SMALL_STACKS for call in sweep_common.CALLS), r
    failing = _failing(rows)
    assert failing == [], "\n".join(failing)
