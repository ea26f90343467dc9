#!/usr/bin/env python3
"""Impact analysis end to end: `build_impact` for each of the last 20 commits
of a repository of real code from this machine (the Python standard library,
topped up with C headers), built with history in a temporary folder by the
pipeline benchmark's builder.

    PYTHONPATH=build python3 bench/bench_impact.py [--files 2000] [--commits 20]

One process, warm corpus cache (a first pass over the commits warms it and is
not reported). Reported: median and maximum seconds per `build_impact` call
(JSON and markdown), and the ratio of the median call to two baselines
measured in the same process over the same ranges: `build_diff_context` (the
same analysis run, then selection instead of the impact report) and
`get_raw_diff_text` (git's diff of the commit). Other work on the machine
shows in the absolute figures; the ratios are the ones to compare.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_pipeline import build_repository, git  # noqa: E402

WORKER = r"""
import json, os, statistics, sys, time
os.environ["QUORVEL_TOKEN_CACHE_DIR"] = sys.argv[3]
os.environ["QUORVEL_NO_MARKER"] = "1"
import _quorvel as q
root, shas = sys.argv[1], json.loads(sys.argv[2])
ranges = [f"{sha}~1..{sha}" for sha in shas]
for rng in ranges:  # warms the corpus cache and the process-wide caches
    q.build_diff_context(root, rng)
def timed(call):
    out = []
    for rng in ranges:
        t = time.perf_counter()
        call(rng)
        out.append(time.perf_counter() - t)
    return out
callers = []
def impact_json(rng):
    doc = json.loads(q.build_impact(root, rng))
    callers.append(sum(len(d["callers"]) for d in doc["changed"]))
result = {
    "impact_json": timed(impact_json),
    "impact_markdown": timed(lambda rng: q.build_impact(root, rng, markdown=True)),
    "context": timed(lambda rng: q.build_diff_context(root, rng)),
    "raw_diff": timed(lambda rng: q.get_raw_diff_text(root, rng)),
    "callers": callers,
}
print(json.dumps(result))
"""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--commits", type=int, default=20)
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="quorvel-bench-impact-"))
    try:
        repo = work / "repo"
        repo.mkdir()
        t = time.perf_counter()
        shas = build_repository(repo, args.files, args.commits)
        tracked = len(git(repo, "ls-files").splitlines())
        print(f"repository: {tracked} files, {len(shas)} measured commits (built in {time.perf_counter() - t:.1f}s)")
        done = subprocess.run([sys.executable, "-c", WORKER, str(repo), json.dumps(shas), str(work / "cache")],
                              check=True, capture_output=True, text=True, env=os.environ)
        r = json.loads(done.stdout)
        context = statistics.median(r["context"])
        raw = statistics.median(r["raw_diff"])
        for name in ("impact_json", "impact_markdown", "context"):
            calls = r[name]
            median = statistics.median(calls)
            print(f"{name:>15}: median {median:.3f}s  max {max(calls):.3f}s  "
                  f"median/context {median / context:.2f}x  median/raw diff {median / raw:.1f}x")
        print(f"{'raw_diff':>15}: median {raw * 1000:.1f} ms;  callers per commit: median "
              f"{statistics.median(r['callers'])}, max {max(r['callers'])}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
