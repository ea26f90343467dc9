#!/usr/bin/env python3
"""Whole-project graph: `build_project_graph`, then `graph_summary`,
`hotspots`, `coupling_metrics` and a directory-level `quotient_graph`, on a
git repository of real code built in a temporary folder (the Python standard
library and /usr/include, several commits).

    PYTHONPATH=build python3 bench/bench_project_graph.py [--files 2000] [--mb 30]
    PYTHONPATH=build python3 bench/bench_project_graph.py --cancel-at 1,2,3 [--root DIR] [--baseline DIR]

Each measurement runs in a fresh interpreter so that its peak resident size
is its own. The baseline, measured in the same run on the same repository,
lists the tracked files with git, reads every one and counts its tokens with
`count_tokens` (one thread): the least work any whole-project pass does.
Goal: 2,000 files / 30 MB in under 3 s on 8 cores with under 1 GB peak.

With --cancel-at, the build is cancelled instead, from another thread, at
each of the given seconds into the call, each in a fresh interpreter: per
row the seconds the call took, how long after the cancel it answered, and
the CPU seconds of the whole process after the cancel (the work, which other
load on the machine does not stretch). Goal: under 1 s of CPU after the
cancel. The tree is the work tree DIR (e.g. a 1,000,000-file one: run it
under the shared lock for big inputs), else one made with the many-file
bench's writer: --shape python100k (100,000 two-line Python files, the
default) or mixed200k (200,000 files: 2,000 each of Go, JavaScript, Rust and
Terraform that use one another, two-line Python files for the rest). --baseline DIR measures the
`_quorvel` module of DIR beside the module under test."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

CANCEL_CHILD = r"""
import json, sys, threading, time
module_dir, root, at = sys.argv[1], sys.argv[2], float(sys.argv[3])
if module_dir:
    sys.path.insert(0, module_dir)
import _quorvel as q
q.count_tokens("warm up")
token = q.CancelToken()
at_cancel = []
def cancel():
    time.sleep(at)
    at_cancel.append((time.monotonic(), time.process_time()))
    token.cancel()
threading.Thread(target=cancel, daemon=True).start()
start = time.monotonic()
try:
    token.scope(lambda: q.build_project_graph(root))
    outcome = "whole"
except q.GitError as e:
    outcome = str(e)
end, cpu = time.monotonic(), time.process_time()
print(json.dumps({"elapsed": end - start, "outcome": outcome,
                  "past": end - at_cancel[0][0] if at_cancel else None,
                  "cpu_past": cpu - at_cancel[0][1] if at_cancel else None}))
"""

CHILD = r"""
import json, resource, subprocess, sys, time
import _quorvel as q
root, mode = sys.argv[1], sys.argv[2]
q.count_tokens("warm up")
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = {}
t0 = time.perf_counter()
if mode == "baseline":
    names = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=True).stdout
    tokens = 0
    for name in names.split(b"\0"):
        if name:
            with open(root.encode() + b"/" + name, "rb") as f:
                tokens += q.count_tokens(f.read().decode("utf-8", "replace"))
    out["tokens"] = tokens
    out["total"] = time.perf_counter() - t0
else:
    pg = q.build_project_graph(root)
    t1 = time.perf_counter()
    summary = q.graph_summary(pg)
    t2 = time.perf_counter()
    q.hotspots(pg)
    t3 = time.perf_counter()
    q.coupling_metrics(pg)
    t4 = time.perf_counter()
    qg = q.quotient_graph(pg, "directory")
    t5 = time.perf_counter()
    out.update(build=t1 - t0, summary=t2 - t1, hotspots=t3 - t2, coupling=t4 - t3, quotient=t5 - t4,
               total=t5 - t0, fragments=pg.fragment_count, nodes=pg.node_count, edges=pg.edge_count,
               files=summary["file_count"], groups=qg.node_count)
out["peak_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out["start_kb"] = base
print(json.dumps(out))
"""

GIT_ENV = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull,
           "GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@example.invalid",
           "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@example.invalid"}


def corpus(max_files: int, max_bytes: float) -> list[tuple[Path, str]]:
    """(source file, relative name) pairs of text files up to 100 kB, taken
    alternately from the standard library and /usr/include."""
    roots = [("py", Path(sysconfig.get_paths()["stdlib"]), "*.py"), ("include", Path("/usr/include"), "*.h")]
    streams = []
    for prefix, root, pattern in roots:
        found = []
        for path in sorted(root.rglob(pattern)):
            if "site-packages" in path.parts or not path.is_file() or path.is_symlink():
                continue
            size = path.stat().st_size
            if 2000 <= size <= 100_000:
                found.append((path, f"{prefix}/{path.relative_to(root)}"))
        streams.append(found)
    picked, total = [], 0
    for i in range(max(len(s) for s in streams)):
        for stream in streams:
            if i < len(stream) and len(picked) < max_files and total < max_bytes:
                picked.append(stream[i])
                total += stream[i][0].stat().st_size
    return picked


def make_repo(dest: Path, files: list[tuple[Path, str]], commits: int) -> int:
    subprocess.run(["git", "init", "-q", "-b", "main", str(dest)], check=True, env=GIT_ENV)
    size = 0
    for c in range(commits):
        for src, rel in files[c::commits]:
            target = dest / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(src, target)
            size += target.stat().st_size
        subprocess.run(["git", "-C", str(dest), "add", "-A"], check=True, env=GIT_ENV)
        subprocess.run(["git", "-C", str(dest), "commit", "-q", "-m", f"batch {c}"], check=True, env=GIT_ENV)
    return size


def measure(root: Path, mode: str) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, str(root), mode], capture_output=True, text=True,
                          check=True, env=os.environ)
    return json.loads(done.stdout)


def cancel_rows(root: Path, instants: list[float], builds: list[tuple[str, str]]) -> None:
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    print("| cancel at | build | seconds | answered after | CPU s after the cancel | outcome |")
    print("|---|---|---|---|---|---|")
    for at in instants:
        for build, module_dir in builds:
            done = subprocess.run([sys.executable, "-c", CANCEL_CHILD, module_dir, str(root), str(at)],
                                  capture_output=True, text=True, env=env, timeout=1800)
            if done.returncode != 0:
                print(f"| {at:g} | {build} | - | - | - | {done.stderr.strip()[-200:]} |", flush=True)
                continue
            r = json.loads(done.stdout)
            past = "-" if r["past"] is None else f"{r['past']:.2f}"
            cpu = "-" if r["cpu_past"] is None else f"{r['cpu_past']:.2f}"
            print(f"| {at:g} | {build} | {r['elapsed']:.2f} | {past} | {cpu} | {r['outcome']} |", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--mb", type=float, default=30.0)
    ap.add_argument("--commits", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3, help="runs of each measurement; the best is reported")
    ap.add_argument("--cancel-at", help="seconds into the build, comma-separated: cancel rows instead")
    ap.add_argument("--root", help="work tree of the cancel rows (default: 100,000 two-line Python files)")
    ap.add_argument("--baseline", help="directory of a baseline _quorvel module, for the cancel rows")
    ap.add_argument("--shape", choices=("python100k", "mixed200k"), default="python100k",
                    help="work tree of the cancel rows when no --root is given")
    ap.add_argument("--keep", help="make the --shape tree at this path and keep it (reused when it exists)")
    args = ap.parse_args()

    if args.cancel_at:
        instants = [float(x) for x in args.cancel_at.split(",") if x]
        builds = [("test", "")] + ([("baseline", args.baseline)] if args.baseline else [])
        if args.root:
            cancel_rows(Path(args.root), instants, builds)
            return 0
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from bench_many_files import make_repository, mixed_files, shapes
        files = (lambda: mixed_files(200_000)) if args.shape == "mixed200k" else shapes()[args.shape]
        if args.keep:
            root = Path(args.keep)
            if not root.exists():
                make_repository(root, files())
            cancel_rows(root, instants, builds)
            return 0
        with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as tmp:
            root = Path(tmp) / args.shape
            make_repository(root, files())
            cancel_rows(root, instants, builds)
        return 0

    files = corpus(args.files, args.mb * 1e6)
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as tmp:
        root = Path(tmp) / "project"
        size = make_repo(root, files, args.commits)
        print(f"repository: {len(files)} files, {size / 1e6:.1f} MB, {args.commits} commits; "
              f"{os.cpu_count()} cores (other work on the machine may load them)")
        base = min((measure(root, "baseline") for _ in range(args.repeat)), key=lambda r: r["total"])
        runs = [measure(root, "graph") for _ in range(args.repeat)]
        best = min(runs, key=lambda r: r["total"])
        peak = max(r["peak_kb"] for r in runs)

    print(f"graph: {best['fragments']} fragments, {best['nodes']} nodes, {best['edges']} edges, "
          f"{best['files']} files, {best['groups']} directories")
    for key in ("build", "summary", "hotspots", "coupling", "quotient", "total"):
        print(f"  {key:9s} {best[key] * 1e3:9.1f} ms")
    print(f"baseline (list, read, count tokens; one thread): {base['total'] * 1e3:.1f} ms")
    print(f"ratio total / baseline: {best['total'] / base['total']:.2f}")
    print(f"peak resident size: {peak / 1024:.0f} MB (interpreter after import {best['start_kb'] / 1024:.0f} MB; "
          f"baseline process {base['peak_kb'] / 1024:.0f} MB)")
    goal = best["total"] < 3.0 and peak < 1024 * 1024
    print(f"goal (< 3 s, < 1 GB): {'met' if goal else 'not met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
