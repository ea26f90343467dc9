#!/usr/bin/env python3
"""Peak memory of `build_diff_context` over changes of large files, and
whether the same change gives the same document on every number of cores.

    PYTHONPATH=build python3 bench/bench_memory_shapes.py [--baseline DIR] [--runs 3] [--shape NAME ...]

Each shape is one commit made with `git fast-import` in a temporary folder;
each measurement is a fresh child process (its peak resident size is its
own), pinned to all CPUs and to two (affinity set before the import, so
that the worker pool takes that size). Per shape and CPU count the table
gives the highest peak over the runs against the shape's goal, and whether
every run, on either CPU count, gave each file as many fragments and named
the same limited files as the first run on all CPUs (a parse that fits its
own budget must not fail because others are in flight).

Shapes:
- python_lines: eight Python files of one 4.5 MB line each, changed at the
  end of the line (goal: under 1.2 GB);
- elixir_nested: 96 files of 37,500 nested `defmodule` blocks, 0.7 MB each
  (goal: under 1.6 GB); elixir_nested_12 and elixir_nested_6: 12 and 6 such
  files of 125,000 blocks, 2.9 MB each (goals: under 1.2 GB and 800 MB);
- js_large: ten JavaScript files of 2.3 to 3.2 MB of small functions, each
  parsed alone within its budget but not all at once within the bound of
  the parses in flight (goal: the same fragments in every run).

With --baseline DIR the same runs are made with the `_quorvel` module of DIR
too.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

_CHILD = """
import json, os, resource, sys
os.sched_setaffinity(0, json.loads(sys.argv[3]))
sys.path.insert(0, sys.argv[1])
import _quorvel as q
doc = q.build_diff_context(sys.argv[2], "HEAD~1..HEAD", timeout=600)
per_file = {}
for f in doc.get("fragments", []):
    per_file[f["path"]] = per_file.get(f["path"], 0) + 1
coverage = doc.get("coverage", {})
print(json.dumps({"peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                  "fragments": per_file, "parsed_files": coverage.get("resources", {}).get("parsed_files"),
                  "limited": sorted((e["path"], e["reason"]) for e in coverage.get("limited_files", []))}))
"""


def _python_lines():
    line = "a=b+1;" * 750_000
    return ({f"app/m{i}.py": f"x{i} = [" + line + "]\n" for i in range(8)},
            {f"app/m{i}.py": f"x{i} = [" + line + "2]\n" for i in range(8)})


def _elixir_nested(files=96, depth=37_500):
    def nested(tag):
        return "".join(f"defmodule A{k} do\n" for k in range(depth)) + f"  def f, do: {tag}\n" + "end\n" * depth
    return ({f"lib/m{i}.ex": nested(1) for i in range(files)}, {f"lib/m{i}.ex": nested(2) for i in range(files)})


def _js_large():
    def functions(i, size):
        unit = "function f{k}(a, b) {{ return a.x{k} + b[{k}] * 2; }}\n"
        return "".join(unit.format(k=k) for k in range(size // len(unit.format(k=0))))
    sizes = [2_300_000 + 100_000 * i for i in range(10)]
    return {"README.md": "notes\n"}, {f"web/p{i}.js": functions(i, size) for i, size in enumerate(sizes)}


SHAPES = {"python_lines": (_python_lines, 1200), "elixir_nested": (_elixir_nested, 1600),
          "elixir_nested_12": (lambda: _elixir_nested(12, 125_000), 1200),
          "elixir_nested_6": (lambda: _elixir_nested(6, 125_000), 800), "js_large": (_js_large, None)}


def _fast_import(root: Path, before: dict, after: dict) -> None:
    def commit(message, entries):
        out = [b"commit refs/heads/main\n", b"committer t <t@t.invalid> 1700000000 +0000\n",
               b"data %d\n%s\n" % (len(message), message.encode())]
        for path, text in entries.items():
            data = text.encode()
            out.append(b"M 100644 inline %s\ndata %d\n%s\n" % (path.encode(), len(data), data))
        return out
    subprocess.run(["git", "init", "-q", "-b", "main", str(root)], check=True)
    stream = b"".join(commit("before", before) + [b"\n"] + commit("after", after))
    subprocess.run(["git", "-C", str(root), "fast-import", "--quiet"], input=stream, check=True)


def _measure(module_dir: str, root: Path, cpus: list[int]) -> dict:
    done = subprocess.run([sys.executable, "-c", _CHILD, module_dir, str(root), json.dumps(cpus)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", help="directory of a baseline build's _quorvel module")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--shape", choices=sorted(SHAPES), action="append")
    args = ap.parse_args()
    import _quorvel
    modules = [("current", str(Path(_quorvel.__file__).parent))]
    if args.baseline:
        modules.append(("baseline", args.baseline))
    all_cpus = sorted(os.sched_getaffinity(0))
    failed = False
    with tempfile.TemporaryDirectory() as work:
        for shape in args.shape or sorted(SHAPES):
            make, goal_mb = SHAPES[shape]
            root = Path(work) / shape
            _fast_import(root, *make())
            for label, module_dir in modules:
                first = None  # the document of the first run on all CPUs
                for cpus in (all_cpus, all_cpus[:2]):
                    results = [_measure(module_dir, root, cpus) for _ in range(args.runs)]
                    peak = max(r["peak_mb"] for r in results)
                    first = first or (results[0]["fragments"], results[0]["limited"])
                    same = all((r["fragments"], r["limited"]) == first for r in results)
                    ok = same and (goal_mb is None or peak < goal_mb)
                    failed |= label == "current" and not ok
                    goal = f"< {goal_mb} MB" if goal_mb else "-"
                    print(f"{shape:14} {label:8} {len(cpus):2} cpus  peak {peak:7.0f} MB ({goal:>10})  "
                          f"same document as on all CPUs in {args.runs} runs: {same}  limited: {results[0]['limited']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
