"""The short subset of the grammars sweep (scripts/sweep grammars): every
grammar with an external scanner, each of its constructs that reaches the
scanner, nested or repeated 256, 1,024 and 65,536 times (at most 700 KB),
read by the module under test in child processes, called from a thread
with a 1 MiB stack as a host's worker thread would. No input may end its
child by a signal or hang it; a file the engine cannot parse is left
unparsed instead."""
import json
import subprocess
import sys
from pathlib import Path

import _quorvel

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "scripts"))

import sweep_common  # noqa: E402
import sweep_grammars  # noqa: E402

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
                                        env=sweep_common.module_env(str(Path(_quorvel.__file__).parent)),
                                        as_limit_mib=512, wall_secs=2)
    assert [r.outcome for r in results] == ["ok", "crash:SIGSEGV", "ok", "killed", "ok"]
    assert [r.out.get("answer") for r in results] == ["python", None, "python", None, "python"]


def test_no_scanner_construct_ends_the_process(tmp_path):
    report = tmp_path / "sweep.json"
    done = subprocess.run(
        [sys.executable, str(SOURCE_DIR / "scripts/sweep"), "grammars", "--external", "--no-refine", "--jobs", "2",
         "--depths", ",".join(map(str, DEPTHS)), "--thread-stack", "1024", "--time-limit", "20",
         "--size-cap", str(SIZE_CAP),
         "--module-path", str(Path(_quorvel.__file__).resolve().parent), "--json", str(report)],
        capture_output=True, text=True, timeout=600)
    assert report.exists(), done.stdout[-3000:] + done.stderr[-3000:]
    rows = json.loads(report.read_text())
    assert {r["grammar"] for r in rows} == sweep_common.grammars_with_scanner()
    ended = [f"{r['grammar']} {r['construct']} depth {run['depth']}: {run['outcome']} {run['stderr'][-200:]}"
             for r in rows for run in r["runs"] if run["outcome"].startswith(ENDED)]
    assert ended == [], "\n".join(ended)
    # Every construct is read at least at its smallest depth.
    assert all(r["runs"] and r["runs"][0]["depth"] == DEPTHS[0] for r in rows)
