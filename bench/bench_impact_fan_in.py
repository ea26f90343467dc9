#!/usr/bin/env python3
"""Impact analysis of one helper called from many places: a git repository of
N Python modules that each call one helper (and every tenth has a test), then
a commit that changes the helper; `build_impact` of that commit, untrimmed,
for N and for 2N callers.

    PYTHONPATH=build python3 bench/bench_impact_fan_in.py [--callers 1500] [--change signature]
        [--per-module 1]

With --per-module K, each module holds K calling functions (N modules of
K callers, then 2N modules), so that callers crowded into files are measured
too.

Each size runs in its own process, warmed by one call; reported: the best of
three calls (JSON and markdown) per size and the ratio of 2N to N, which
stays near 2 while the analysis grows linearly with the callers. Other work
on the machine shows in the absolute figures; the ratios are the ones to
compare.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_pipeline import git  # noqa: E402

UNTRIMMED = 1 << 31

WORKER = r"""
import json, os, sys, time
os.environ["QUORVEL_TOKEN_CACHE_DIR"] = sys.argv[2]
os.environ["QUORVEL_NO_MARKER"] = "1"
import _quorvel as q
root, budget = sys.argv[1], int(sys.argv[3])
def best(markdown):
    times = []
    for _ in range(3):
        t = time.perf_counter()
        out = q.build_impact(root, "HEAD~1..HEAD", budget=budget, markdown=markdown)
        times.append(time.perf_counter() - t)
    return min(times), out
q.build_impact(root, "HEAD~1..HEAD", budget=budget)
json_s, doc = best(False)
md_s, _ = best(True)
callers = sum(len(d["callers"]) + d.get("compatible_callers", 0) for d in json.loads(doc)["changed"])
print(json.dumps({"json": json_s, "markdown": md_s, "callers": callers}))
"""

HELPER_OLD = "def helper(value):\n    return value\n"
HELPER_NEW = {
    "signature": "def helper(value, scale=1):\n    return value * scale\n",
    "body": "def helper(value):\n    return value + 0\n",
}


def build_repository(root: Path, callers: int, change: str, per_module: int = 1) -> None:
    git(root, "init", "-q")
    (root / "app").mkdir()
    (root / "tests").mkdir()
    (root / "app" / "__init__.py").write_text("")
    (root / "app" / "helper.py").write_text(HELPER_OLD)
    for i in range(callers):
        functions = "".join(f"\n\ndef f_{i:05d}{'' if k == 0 else f'_{k}'}(x):\n    return helper(x) + {i}\n"
                            for k in range(per_module))
        (root / "app" / f"m{i:05d}.py").write_text(
            f"from app.helper import helper\n{functions}\n\ndef g_{i:05d}(y):\n    return y * 2\n")
        if i % 10 == 0:
            (root / "tests" / f"test_m{i:05d}.py").write_text(
                f"from app.m{i:05d} import f_{i:05d}\n\n\ndef test_f_{i:05d}():\n    assert f_{i:05d}(1) == {i + 1}\n")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "callers")
    (root / "app" / "helper.py").write_text(HELPER_NEW[change])
    git(root, "commit", "-q", "-am", "change the helper")


def measure(work: Path, callers: int, change: str, per_module: int) -> dict:
    repo = work / f"repo{callers}"
    repo.mkdir()
    build_repository(repo, callers, change, per_module)
    done = subprocess.run([sys.executable, "-c", WORKER, str(repo), str(work / f"cache{callers}"), str(UNTRIMMED)],
                          check=True, capture_output=True, text=True, env=os.environ)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--callers", type=int, default=1500)
    parser.add_argument("--change", choices=sorted(HELPER_NEW), default="signature")
    parser.add_argument("--per-module", type=int, default=1)
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="quorvel-bench-fan-in-"))
    try:
        small = measure(work, args.callers, args.change, args.per_module)
        large = measure(work, 2 * args.callers, args.change, args.per_module)
        for name in ("json", "markdown"):
            print(f"{name:>9}: {args.callers} modules {small[name]:.3f}s ({small['callers']} callers), "
                  f"{2 * args.callers} modules {large[name]:.3f}s ({large['callers']} callers), "
                  f"ratio {large[name] / small[name]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
