#!/usr/bin/env python3
"""The agent hook's own cost: hook_respond on a repository of real code from
this machine (the Python standard library, topped up with C headers), built
with history in a temporary folder, with pending edits in the work tree.

    PYTHONPATH=build python3 bench/bench_hook.py [--files 2000] [--commits 5] [--pending 40]

Measured per event kind (median and maximum of the repeats), each as a ratio
to a baseline measured in the same run: `git status --porcelain` started as a
child of this process, the least a hook that looks at the repository costs.
- silent: a tool call that triggers nothing (its command is only parsed);
- recorded: a pre-tool git commit whose before-state is recorded;
- search: a Grep for a name that the pending change does not edit (the
  pending change is fingerprinted and its changed files fragmented);
- inspection: a post-tool git diff whose review is already on record.
Then long inputs, each timed at two sizes, n and 2n: a cost that grows in
proportion to the input shows a ratio near 2.
- pattern: a Grep whose pattern has n alternatives (outside a repository,
  so the pattern's names are all the call computes);
- escapes: a Grep whose pattern holds n escaped dots and n "::";
- gate calls: a pre-tool command of n git commits in the event's directory
  (its before-state is recorded);
- untracked: a Grep for a name in the repository with n new untracked files
  of 20 functions each (n = --untracked): the pending change is
  fingerprinted, and its files fragmented and matched to its hunks.
Last, the hook's budget: a gated commit of --staged new files (100,000 by
default) and a post-tool git status of them, each answered within the
hook's 20 s and a second, the review cut short by its deadline saying so.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_pipeline import GIT_ENV, build_repository, edit, git  # noqa: E402

import _quorvel as q  # noqa: E402


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), max(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--commits", type=int, default=5)
    parser.add_argument("--pending", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--untracked", type=int, default=1000)
    parser.add_argument("--staged", type=int, default=100000)
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="quorvel-bench-hook-"))
    os.environ["QUORVEL_CACHE_DIR"] = str(work / "cache")
    try:
        repo = work / "repo"
        repo.mkdir()
        build_repository(repo, args.files, args.commits)
        rng = random.Random(11)
        python_files = sorted(p for p in git(repo, "ls-files").splitlines() if p.endswith(".py"))
        for rel in rng.sample(python_files, args.pending):
            path = repo / rel
            path.write_text(edit(path.read_text(encoding="utf-8"), rng), encoding="utf-8")
        print(f"repository: {len(git(repo, 'ls-files').splitlines())} files, {args.pending} files with pending edits")

        def event(command=None, **extra):
            body = {"session_id": "bench", "cwd": str(repo), **extra}
            if command is not None:
                body["tool_input"] = {"command": command}
            return json.dumps(body)

        baseline, _ = timed(lambda: subprocess.run(["git", "status", "--porcelain"], cwd=repo, env=GIT_ENV,
                                                   check=True, capture_output=True), args.repeats)
        kinds = {
            "silent": lambda: q.hook_respond("pretooluse", event("ls -la && make test | tail -5")),
            "recorded": lambda: q.hook_respond("pretooluse", event("git commit -m 'bench'")),
            "search": lambda: q.hook_respond("posttooluse", event(tool_name="Grep",
                                                                  tool_input={"pattern": "no_such_name_here"})),
            "inspection": lambda: q.hook_respond("posttooluse", event("git diff")),
        }
        print(f"baseline (git status --porcelain): median {baseline * 1000:.1f} ms")
        for name, fn in kinds.items():
            fn()  # the first call creates the cache directory and, for inspections, the markers
            median, worst = timed(fn, args.repeats)
            print(f"{name:>10}: median {median * 1000:7.1f} ms  max {worst * 1000:7.1f} ms  "
                  f"median/baseline {median / baseline:5.2f}x")
        outside = str(work)

        def grep(pattern):
            return json.dumps({"cwd": outside, "tool_name": "Grep", "tool_input": {"pattern": pattern}})

        long_inputs = {
            "pattern": lambda n: grep("|".join(f"name{i}" for i in range(n))),
            "escapes": lambda n: grep("x" + "\\.::" * n + "last"),
        }
        def at_two_sizes(name, n, small, large, make_large=None, kind="posttooluse"):
            t_small, _ = timed(lambda: q.hook_respond(kind, small), 3)
            if make_large:
                make_large()
            t_large, _ = timed(lambda: q.hook_respond(kind, large), 3)
            print(f"{name:>10}: n={n} {t_small * 1000:7.1f} ms, 2n {t_large * 1000:7.1f} ms, "
                  f"ratio {t_large / t_small:4.2f}")

        for name, make in long_inputs.items():
            n = 100000
            at_two_sizes(name, n, make(n), make(2 * n))

        n = 500
        at_two_sizes("gate calls", n, event("git commit -m x; " * n), event("git commit -m x; " * 2 * n),
                     kind="pretooluse")

        def add_untracked(start, stop):
            scratch = repo / "scratch"
            scratch.mkdir(exist_ok=True)
            for i in range(start, stop):
                body = "".join(f"def f{i}_{k}(x):\n    return x + {k}\n\n\n" for k in range(20))
                (scratch / f"m{i}.py").write_text(body)

        n = args.untracked
        add_untracked(0, n)
        search = event(tool_name="Grep", tool_input={"pattern": "no_such_name_here"})
        at_two_sizes("untracked", n, search, search, lambda: add_untracked(n, 2 * n))
        staged = work / "staged"
        staged.mkdir()
        git(staged, "init", "-q", "-b", "main")
        (staged / "lib.py").write_text("def helper():\n    return 1\n")
        git(staged, "add", "lib.py")
        git(staged, "commit", "-q", "-m", "base")
        for i in range(args.staged):
            folder = staged / f"m{i // 1000}"
            folder.mkdir(exist_ok=True)
            (folder / f"f{i}.py").write_text(f"def f{i}():\n    return {i}\n")
        git(staged, "add", "-A")
        for name, kind, command, gate in (("gated commit", "pretooluse", "git commit -m x", True),
                                          ("status", "posttooluse", "git status", False)):
            body = json.dumps({"session_id": f"budget-{kind}", "cwd": str(staged), "tool_name": "Bash",
                               "tool_input": {"command": command}})
            t = time.perf_counter()
            answer = q.hook_respond(kind, body, gate=gate)
            spent = time.perf_counter() - t
            print(f"{name:>12}: {args.staged} staged files {spent:6.2f} s (budget 20 s and a second: "
                  f"{'within' if spent <= 21 else 'OVER'}), {'answered' if answer else 'silent'}")
        outcomes = [line.split(" ")[5] for line in (work / "cache" / "quorvel" / "hook.log").read_text().splitlines()]
        print("outcomes:", ", ".join(sorted(set(outcomes))))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
