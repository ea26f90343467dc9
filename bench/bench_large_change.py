#!/usr/bin/env python3
"""The main job on a large repository, against its floors and against the
baseline build, every ratio measured in one run.

    PYTHONPATH=build python3 bench/bench_large_change.py --baseline DIR [--runs 5] [--case stdlib|pipeline2000]

Two repositories are built in a temporary folder: "stdlib", the machine's
Python standard library (about 1,800 files) in three commits, and
"pipeline2000", the 2,000-file repository of bench_pipeline.py (standard
library and C headers, four commits). In both the last commit edits the same
three standard-library files, and that commit is the range.

Each measurement is a fresh child process (its peak resident size is its
own; the corpus cache was filled once beforehand), and the measurements of
one run are interleaved, so that the load of the machine falls on all of
them alike; the figures are medians over the runs:

- `build_diff_context` in the default mode, with the module under test, on
  all CPUs and on one (affinity set before the import, so that the worker
  pool takes that size), and with the baseline build on all CPUs; its parse
  stage is the document's parse_changed_ms plus parse_discovered_ms;
- the bare tree-sitter parse of exactly the files that call parses
  (quorvel_bench_bare_parse: the list from the engine's own analysis, then a
  parse on as many threads as there are CPUs);
- `build_project_graph` and `build_impact` of the same change, with the
  module under test and with the baseline build.

DIR is the directory of the baseline's `_quorvel` module; the module under
test is the one the environment imports. The bare-parse program is looked
for in build/ (configure with -DQUORVEL_BUILD_BENCH=ON and build the target
quorvel_bench_bare_parse) unless --bare-parse names it.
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

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_pipeline import build_repository, edit, git  # noqa: E402

RANGE = "HEAD~1..HEAD"

CHILD = r"""
import json, os, resource, sys, time
module_dir, cpus, kind, root, cache = sys.argv[1:6]
os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})
os.environ["QUORVEL_TOKEN_CACHE_DIR"] = cache
os.environ["QUORVEL_NO_MARKER"] = "1"
sys.path.insert(0, module_dir)
import _quorvel as q
out = {}
t = time.perf_counter()
if kind == "context":
    doc = q.build_diff_context(root, sys.argv[6])
    out["seconds"] = time.perf_counter() - t
    lat = doc.get("latency", {})
    out["parse_ms"] = lat.get("parse_changed_ms", 0.0) + lat.get("parse_discovered_ms", 0.0)
    out["stages"] = {k: v for k, v in lat.items() if k.endswith("_ms")}
    out["parsed_files"] = doc.get("coverage", {}).get("resources", {}).get("parsed_files")
elif kind == "project_graph":
    pg = q.build_project_graph(root)
    out["seconds"] = time.perf_counter() - t
    t = time.perf_counter()
    del pg
    out["delete_seconds"] = time.perf_counter() - t
elif kind == "impact":
    q.build_impact(root, sys.argv[6])
    out["seconds"] = time.perf_counter() - t
out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""


def stdlib_texts() -> dict[str, str]:
    """The standard library's Python files up to 200 kB, by relative path."""
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    texts = {}
    for path in sorted(stdlib.rglob("*.py")):
        if "site-packages" in path.parts or path.stat().st_size > 200_000:
            continue
        try:
            texts[str(path.relative_to(stdlib))] = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
    return texts


def commit_change(root: Path, prefix: str, texts: dict[str, str]) -> None:
    """The measured commit: the same three standard-library files edited the
    same way in both repositories (one under `prefix`)."""
    rng = random.Random(28)
    for rel in rng.sample(sorted(texts), 3):
        (root / (prefix + rel)).write_text(edit(texts[rel], rng), encoding="utf-8")
    git(root, "commit", "-q", "-am", "tighten return values")


def stdlib_repository(root: Path, texts: dict[str, str]) -> None:
    """The standard library in three commits, then the measured change."""
    git(root, "init", "-q", "-b", "main")
    names = sorted(texts)
    for c in range(3):
        for rel in names[c::3]:
            target = root / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(texts[rel], encoding="utf-8")
        git(root, "add", "-A")
        git(root, "commit", "-q", "-m", f"import part {c + 1}")
    commit_change(root, "", texts)


def child(module_dir: str, cpus: list[int], kind: str, root: Path, cache: Path) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    done = subprocess.run([sys.executable, "-c", CHILD, module_dir, ",".join(map(str, cpus)), kind, str(root),
                           str(cache), RANGE], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise SystemExit(f"{kind} with {module_dir} failed: {done.stderr[-2000:]}")
    return json.loads(done.stdout)


def bare_parse(program: Path, file_list: Path, threads: int) -> dict:
    done = subprocess.run([str(program), "parse", str(file_list), str(threads), "3"], capture_output=True,
                          text=True, check=True)
    out = json.loads(done.stdout)
    out["seconds"] = statistics.median(out["seconds"])
    return out


def measure_case(name: str, root: Path, work: Path, args, current: str, all_cpus: list[int]) -> None:
    cache = work / f"cache-{name}"
    # Fills the corpus cache, so that every measurement below finds it warm.
    child(current, all_cpus, "context", root, cache)
    child(args.baseline, all_cpus, "context", root, cache)
    file_list = work / f"parsed-{name}.txt"
    listed = subprocess.run([str(args.bare_parse), "list", str(root), RANGE], capture_output=True, text=True,
                            check=True, env={**os.environ, "QUORVEL_TOKEN_CACHE_DIR": str(cache)})
    file_list.write_text(listed.stdout)

    plan = [("context", "current", all_cpus), ("context", "current", all_cpus[:1]),
            ("context", "baseline", all_cpus), ("project_graph", "current", all_cpus),
            ("project_graph", "baseline", all_cpus), ("impact", "current", all_cpus),
            ("impact", "baseline", all_cpus)]
    results: dict = {}
    for run in range(args.runs):
        for kind, build, cpus in plan:
            module = current if build == "current" else args.baseline
            results.setdefault((kind, build, len(cpus)), []).append(child(module, cpus, kind, root, cache))
        results.setdefault(("bare", "", len(all_cpus)), []).append(bare_parse(args.bare_parse, file_list,
                                                                              len(all_cpus)))
        print(f"  run {run + 1}/{args.runs} done (load {os.getloadavg()[0]:.1f})", flush=True)

    def med(key, field="seconds"):
        return statistics.median(r[field] for r in results[key])

    n = len(all_cpus)
    whole = med(("context", "current", n))
    one = med(("context", "current", 1))
    parse = med(("context", "current", n), "parse_ms") / 1000
    bare = med(("bare", "", n))
    bare_info = results[("bare", "", n)][0]
    call_files = results[("context", "current", n)][0]["parsed_files"]
    print(f"\n{name}: {len(git(root, 'ls-files').splitlines())} files; the call parses {call_files} files, "
          f"the bare parse {bare_info['parsed']} of the {bare_info['listed']} listed "
          f"({bare_info['bytes'] / 1e6:.1f} MB; the rest have no tree-sitter grammar)")
    print(f"  build_diff_context, {n} CPUs: {whole:.2f}s (parse stage {parse:.2f}s); 1 CPU: {one:.2f}s; "
          f"bare parse on {n} threads: {bare:.3f}s")
    stages = results[("context", "current", n)]
    keys = sorted({k for r in stages for k in r["stages"]})
    print("  stages (median ms): " + ", ".join(f"{k[:-3]} {statistics.median(r['stages'].get(k, 0) for r in stages):.0f}"
                                                for k in keys if k != "total_ms"))
    rows = [
        ("whole call / bare parse", whole / bare, "<= 4"),
        ("parse stage / bare parse", parse / bare, "<= 1.5"),
        (f"1 CPU / {n} CPUs (whole call)", one / whole, ">= 4"),
    ]
    for kind in ("context", "project_graph", "impact"):
        cur, base = med((kind, "current", n)), med((kind, "baseline", n))
        rows.append((f"{kind}: baseline / current ({base:.2f}s / {cur:.2f}s)", base / cur,
                     ">= 2.5" if kind != "context" else ""))
    for kind in ("context", "project_graph", "impact"):
        cur, base = med((kind, "current", n), "peak_mb"), med((kind, "baseline", n), "peak_mb")
        rows.append((f"{kind}: peak memory current / baseline ({cur:.0f} / {base:.0f} MB)", cur / base, "<= 1"))
    cur_del = med(("project_graph", "current", n), "delete_seconds")
    base_del = med(("project_graph", "baseline", n), "delete_seconds")
    print(f"  deleting the project graph: current {cur_del * 1000:.0f} ms, baseline {base_del * 1000:.0f} ms")
    for label, value, goal in rows:
        print(f"  {label:<64} {value:6.2f}  {goal}")


def main() -> int:
    here = Path(__file__).resolve().parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", required=True, help="directory of the baseline build's _quorvel module")
    ap.add_argument("--bare-parse", type=Path, default=here.parent / "build" / "quorvel_bench_bare_parse")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--case", choices=("stdlib", "pipeline2000"), action="append")
    args = ap.parse_args()
    args.baseline = str(Path(args.baseline).resolve())
    if not args.bare_parse.exists():
        print(f"{args.bare_parse} is missing: configure with -DQUORVEL_BUILD_BENCH=ON and build the target "
              "quorvel_bench_bare_parse", file=sys.stderr)
        return 2
    current = subprocess.run([sys.executable, "-c", "import _quorvel; print(_quorvel.__file__)"],
                             capture_output=True, text=True, check=True).stdout.strip()
    current = str(Path(current).parent)
    all_cpus = sorted(os.sched_getaffinity(0))
    load = os.getloadavg()
    print(f"load average at start: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores "
          f"({len(all_cpus)} available)")
    print(f"module under test: {current}\nbaseline: {args.baseline}")
    work = Path(tempfile.mkdtemp(prefix="quorvel-bench-large-"))
    try:
        for case in args.case or ["stdlib", "pipeline2000"]:
            root = work / case
            root.mkdir()
            t = time.perf_counter()
            texts = stdlib_texts()
            if case == "stdlib":
                stdlib_repository(root, texts)
            else:
                build_repository(root, 2000, 3)
                commit_change(root, "py/", texts)
            print(f"\n{case}: repository built in {time.perf_counter() - t:.1f}s", flush=True)
            measure_case(case, root, work, args, current, all_cpus)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    load = os.getloadavg()
    print(f"\nload average at end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
