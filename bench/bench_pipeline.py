#!/usr/bin/env python3
"""The main road end to end: `build_diff_context` for each of the last 20
commits of a repository of real code from this machine (the Python standard
library, topped up with C headers from /usr/include), built with history in a
temporary folder.

    PYTHONPATH=build python3 bench/bench_pipeline.py [--files 2000] [--commits 20]

Each configuration (all cores, 2 cores) runs in a fresh process with an empty
corpus cache: a cold pass over the commits, then a warm pass over the same
commits. Reported per pass: median and maximum seconds per call, the peak
resident size of the process, the median of each stage of the document's
latency block, and the ratio of the median call to a baseline measured in the
same process: `get_raw_diff_text` of the same range (git's diff of the commit,
filtered and sanitized).
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

STAGES = ["pre_phase_ms", "parse_changed_ms", "universe_walk_ms", "discovery_ms", "parse_discovered_ms",
          "tokenization_ms", "graph_build_ms", "scoring_ms", "selection_ms"]

GIT_ENV = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull,
           "GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@example.invalid",
           "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@example.invalid"}


def git(root: Path, *args: str) -> str:
    return subprocess.run(["git", *args], cwd=root, env=GIT_ENV, check=True, capture_output=True,
                          text=True).stdout


def corpus(files: int) -> list[tuple[str, str]]:
    picked = []
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    for path in sorted(stdlib.rglob("*.py")):
        if "site-packages" in path.parts or path.stat().st_size > 200_000:
            continue
        try:
            picked.append(("py/" + str(path.relative_to(stdlib)), path.read_text(encoding="utf-8")))
        except (UnicodeDecodeError, OSError):
            continue
        if len(picked) >= files:
            return picked
    for path in sorted(Path("/usr/include").rglob("*.h")):
        if len(picked) >= files:
            break
        try:
            if path.is_file() and path.stat().st_size <= 200_000:
                picked.append(("include/" + str(path.relative_to("/usr/include")), path.read_text(encoding="utf-8")))
        except (UnicodeDecodeError, OSError):
            continue
    return picked


def edit(text: str, rng: random.Random) -> str:
    """A small, plausible change inside a function: one return line altered
    and one line added after it, or a line appended when there is none."""
    lines = text.split("\n")
    returns = [i for i, line in enumerate(lines) if line.strip().startswith("return ")]
    if not returns:
        return text + "\n# reviewed\n"
    i = rng.choice(returns)
    indent = lines[i][: len(lines[i]) - len(lines[i].lstrip())]
    lines[i] = lines[i] + "  # checked"
    lines.insert(i, f"{indent}_trace = {rng.randint(0, 999)}")
    return "\n".join(lines)


def build_repository(root: Path, files: int, commits: int) -> list[str]:
    rng = random.Random(7)
    texts = dict(corpus(files))
    for rel, text in texts.items():
        target = root / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "import")
    python_files = sorted(rel for rel in texts if rel.endswith(".py"))
    shas = []
    for n in range(commits):
        for rel in rng.sample(python_files, rng.randint(1, 3)):
            texts[rel] = edit(texts[rel], rng)
            (root / rel).write_text(texts[rel], encoding="utf-8")
        git(root, "commit", "-q", "-am", f"change {n}: tighten return values")
        shas.append(git(root, "rev-parse", "HEAD").strip())
    return shas


WORKER = r"""
import json, os, resource, statistics, sys, time
cpus = json.loads(sys.argv[3])
if cpus:
    os.sched_setaffinity(0, set(cpus))
os.environ["QUORVEL_TOKEN_CACHE_DIR"] = sys.argv[4]
import _quorvel as q
root, shas = sys.argv[1], json.loads(sys.argv[2])
out = {}
for name in ("cold", "warm"):
    calls, stages, baseline = [], {}, []
    for sha in shas:
        rng = f"{sha}~1..{sha}"
        t = time.perf_counter()
        q.get_raw_diff_text(root, rng)
        baseline.append(time.perf_counter() - t)
        t = time.perf_counter()
        doc = q.build_diff_context(root, rng)
        calls.append(time.perf_counter() - t)
        for k, v in doc["latency"].items():
            if k.endswith("_ms") and isinstance(v, float):
                stages.setdefault(k, []).append(v)
    out[name] = {"calls": calls, "baseline": baseline,
                 "stages": {k: statistics.median(v) for k, v in stages.items()},
                 "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}
print(json.dumps(out))
"""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--commits", type=int, default=20)
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="quorvel-bench-pipeline-"))
    try:
        repo = work / "repo"
        repo.mkdir()
        t = time.perf_counter()
        shas = build_repository(repo, args.files, args.commits)
        tracked = len(git(repo, "ls-files").splitlines())
        print(f"repository: {tracked} files, {len(shas)} measured commits (built in {time.perf_counter() - t:.1f}s)")
        all_cpus = sorted(os.sched_getaffinity(0))
        for label, cpus in (("all cores", all_cpus), ("2 cores", all_cpus[:2])):
            cache = work / f"cache-{len(cpus)}"
            done = subprocess.run([sys.executable, "-c", WORKER, str(repo), json.dumps(shas), json.dumps(cpus),
                                   str(cache)], check=True, capture_output=True, text=True, env=os.environ)
            result = json.loads(done.stdout)
            for name in ("cold", "warm"):
                r = result[name]
                median, worst = statistics.median(r["calls"]), max(r["calls"])
                base = statistics.median(r["baseline"])
                top = sorted(((r["stages"].get(k, 0.0), k) for k in STAGES), reverse=True)[:3]
                print(f"{label:>9} {name}: median {median:.3f}s  max {worst:.3f}s  "
                      f"peak RSS {r['peak_rss_mb']:.0f} MB  median/baseline {median / base:.1f}x  "
                      f"(baseline {base * 1000:.1f} ms)")
                print(" " * 15 + "largest stages (median ms): " +
                      ", ".join(f"{k} {v:.1f}" for v, k in top))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
