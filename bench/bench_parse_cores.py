#!/usr/bin/env python3
"""CPU time of one context over real large files on every core against two,
and whether both give the same document.

    PYTHONPATH=build python3 bench/bench_parse_cores.py [--baseline DIR] [--runs 3] [--limit-gib G]

The change adds the largest real source files the machine holds below the
changed-file cap (5 MB): grammar `parser.c` files under node_modules and
grammars/vendor, the TypeScript DOM library, headers under /usr/include and
the Python library's largest modules, one of each size. Each run is a fresh
child with a cache of its own (so that every file is parsed), pinned to all
CPUs or to two before the import (the worker pool takes that size), with an
optional address-space limit. The table gives, per CPU count, the median CPU
time (all threads) and wall time of `build_diff_context`, the ratio of the
CPU of all CPUs to the CPU of two (goal: at most 1.2: parses that run side
by side wait for room instead of being thrown away and begun again), and
whether every run gave the document of the first (the latency record left
out).

With --baseline DIR the same runs are made with the `_quorvel` module of DIR
too.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_many_files import fast_import_commit

_CHILD = """
import hashlib, json, os, sys, time
os.sched_setaffinity(0, json.loads(sys.argv[3]))
sys.path.insert(0, sys.argv[1])
import _quorvel as q
cpu, wall = time.process_time(), time.monotonic()
doc = q.build_diff_context(sys.argv[2], "HEAD~1..HEAD", timeout=600)
cpu, wall = time.process_time() - cpu, time.monotonic() - wall
doc.pop("latency", None)
limited = doc.get("coverage", {}).get("limited_files", [])
print(json.dumps({"cpu": cpu, "wall": wall, "fragments": len(doc.get("fragments", [])), "limited": len(limited),
                  "digest": hashlib.sha256(json.dumps(doc, sort_keys=True).encode()).hexdigest()}))
"""

_CHANGED_FILE_CAP = 5_000_000
_ROOTS = ["node_modules", "grammars/vendor", "/usr/include", "/usr/lib/python3"]
_SUFFIXES = {".c", ".h", ".ts", ".py", ".js"}


def _real_files(source_dir: Path, count: int) -> dict[str, str]:
    """The `count` largest files of distinct sizes under the roots, below the cap."""
    found: dict[int, Path] = {}
    for root in _ROOTS:
        base = Path(root) if Path(root).is_absolute() else source_dir / root
        for dirpath, _dirs, names in os.walk(base, followlinks=True):
            for name in names:
                path = Path(dirpath) / name
                if path.suffix not in _SUFFIXES:
                    continue
                try:
                    size = path.stat().st_size
                except OSError:
                    continue
                if 1_000_000 <= size < _CHANGED_FILE_CAP:
                    found.setdefault(size, path)
    chosen = [found[size] for size in sorted(found, reverse=True)[:count]]
    return {f"src/{i:02d}_{path.name}": path.read_text(errors="replace") for i, path in enumerate(chosen)}


def _measure(module_dir: str, root: Path, cache: Path, cpus: list[int], limit: int | None) -> dict:
    def limited():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    env = {**os.environ, "QUORVEL_CACHE_DIR": str(cache), "QUORVEL_NO_MARKER": "1"}
    done = subprocess.run([sys.executable, "-c", _CHILD, module_dir, str(root), json.dumps(cpus)],
                          capture_output=True, text=True, preexec_fn=limited, env=env)
    if done.returncode != 0:
        return {"error": done.stderr.strip()[-300:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", help="directory of a baseline build's _quorvel module")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--files", type=int, default=18)
    ap.add_argument("--limit-gib", type=float, help="address-space limit of each child")
    args = ap.parse_args()
    import _quorvel
    modules = [("current", str(Path(_quorvel.__file__).parent))]
    if args.baseline:
        modules.append(("baseline", args.baseline))
    limit = int(args.limit_gib * (1 << 30)) if args.limit_gib else None
    all_cpus = sorted(os.sched_getaffinity(0))
    files = _real_files(Path(__file__).resolve().parent.parent, args.files)
    print(f"{len(files)} files, {sum(len(t) for t in files.values()) / 1e6:.1f} MB", flush=True)
    failed = False
    with tempfile.TemporaryDirectory() as work:
        root = Path(work) / "repo"
        subprocess.run(["git", "init", "-q", "-b", "main", str(root)], check=True)
        stream = b"".join(fast_import_commit("before", {"README.md": "notes\n"}) + [b"\n"]
                          + fast_import_commit("after", files))
        subprocess.run(["git", "-C", str(root), "fast-import", "--quiet"], input=stream, check=True)
        for label, module_dir in modules:
            cpu_by_count = {}
            digests = set()
            for cpus in (all_cpus, all_cpus[:2]):
                results = [_measure(module_dir, root, Path(work) / f"cache-{label}-{len(cpus)}-{run}", cpus, limit)
                           for run in range(args.runs)]
                errors = [r["error"] for r in results if "error" in r]
                good = [r for r in results if "error" not in r]
                digests |= {r["digest"] for r in good}
                cpu = statistics.median(r["cpu"] for r in good) if good else float("nan")
                wall = statistics.median(r["wall"] for r in good) if good else float("nan")
                cpu_by_count[len(cpus)] = cpu
                print(f"{label:8} {len(cpus):2} cpus  cpu {cpu:6.2f} s  wall {wall:6.2f} s  "
                      f"fragments {[r['fragments'] for r in good]}  limited {[r['limited'] for r in good]}  "
                      f"errors: {errors}", flush=True)
                failed |= label == "current" and bool(errors)
            ratio = cpu_by_count[len(all_cpus)] / cpu_by_count[2]
            same = len(digests) == 1
            ok = same and ratio <= 1.2
            failed |= label == "current" and not ok
            print(f"{label:8} cpu of {len(all_cpus)} cpus / cpu of 2: {ratio:.2f} (goal <= 1.2)  "
                  f"same document in every run: {same}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
