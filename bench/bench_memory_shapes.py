#!/usr/bin/env python3
"""Peak memory of `build_diff_context` over changes of large files, and
whether the same change gives the same document on every number of cores.

    PYTHONPATH=build python3 bench/bench_memory_shapes.py [--baseline DIR] [--runs 3] [--shape NAME ...]
        [--call NAME ...]

Each shape is one commit made with `git fast-import` in a temporary folder;
each measurement is a fresh child process (its peak resident size is its
own), pinned to all CPUs and to two (affinity set before the import, so
that the worker pool takes that size). Per shape and CPU count the table
gives the highest peak over the runs against the shape's goal, and whether
every run, on either CPU count, gave each file as many fragments and named
the same limited files as the first run on all CPUs (a parse that fits its
own budget must not fail because others are in flight, nor because of what
the process mapped before), with each run's count of fragments.

Shapes:
- python_lines: eight Python files of one 4.5 MB line each, changed at the
  end of the line (goal: under 1.2 GB);
- elixir_nested: 96 files of 37,500 nested `defmodule` blocks, 0.7 MB each
  (goal: under 1.6 GB); elixir_nested_12 and elixir_nested_6: 12 and 6 such
  files of 125,000 blocks, 2.9 MB each (goals: under 1.2 GB and 800 MB);
- js_large: ten JavaScript files of 2.3 to 3.2 MB of small functions, each
  parsed alone within its budget but not all at once within the bound of
  the parses in flight (goal: the same fragments in every run);
- grammars_36: two files of 4.1 MB in each of 18 grammars (149 MB): many
  functions with nested blocks and lines of some 400 bytes, changed in
  one function of every 97 (goal: under 1.6 GB).

python_lines and grammars_36 are measured for `build_diff_context`,
`compute_scored_state`, `build_impact` and `build_locate`, the others for
`build_diff_context`. Every child runs under an address-space limit of
4 GiB: a call that cannot allocate fails the shape. A child's peak is its
own high-water mark (VmHWM): ru_maxrss keeps the peak of the image it
replaced at exec, here this process holding the shapes' texts.

With --baseline DIR the same runs are made with the `_quorvel` module of DIR
too.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_many_files import fast_import_commit

_CHILD = """
import json, os, sys
os.sched_setaffinity(0, json.loads(sys.argv[3]))
sys.path.insert(0, sys.argv[1])
import _quorvel as q
call, root, rng = sys.argv[4], sys.argv[2], "HEAD~1..HEAD"
result = {"build_diff_context": lambda: q.build_diff_context(root, rng, timeout=600),
          "compute_scored_state": lambda: q.compute_scored_state(root, rng, timeout=600),
          "build_impact": lambda: json.loads(q.build_impact(root, rng, timeout=600)),
          "build_locate": lambda: json.loads(q.build_locate(root, rng, timeout=600))}[call]()
doc = result if isinstance(result, dict) else {}
per_file = {}
for f in doc.get("fragments", []):
    per_file[f["path"]] = per_file.get(f["path"], 0) + 1
coverage = doc.get("coverage", {})
limited = coverage.get("limited_files", []) + doc.get("unanalysed_files", [])
print(json.dumps({"peak_mb": int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM:")).split()[1]) / 1024,
                  "fragments": per_file, "limited": sorted((e["path"], e["reason"]) for e in limited)}))
"""

_ADDRESS_SPACE = 4 << 30
_CALLS = ("build_diff_context", "compute_scored_state", "build_impact", "build_locate")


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


# One unit per grammar (a function, method or block with nested blocks and a
# long line), repeated with k = 0, 1, ... up to the file's size; {j} is the
# file's number, HEAD and TAIL open and close what the units sit in.
_LONG = " + ".join(f"v{{k}}_{i}" for i in range(40))
_LIST = _LONG.replace(" + ", ", ")
_GRAMMAR_UNITS = {
    "app/m{j}.py": "class C{k}:\n    def f{k}(self, a, b):\n        if a:\n            for x in b:\n"
                   "                while x:\n                    x = [" + _LIST + "]\n"
                   "        return self.g{k}(a) + " + _LONG + "\n\n",
    "web/m{j}.js": "export function f{k}(a, b) {{\n  if (a) {{\n    for (const x of b) {{\n"
                   "      const y = () => {{ return [" + _LIST + "]; }};\n    }}\n  }}\n"
                   "  return g{k}(a) + " + _LONG + ";\n}}\n",
    "web/m{j}.ts": "export class C{k} {{\n  f{k}(a: number, b: number[]): number {{\n    if (a) {{\n"
                   "      for (const x of b) {{\n        const y: number[] = [" + _LIST + "];\n      }}\n    }}\n"
                   "    return g{k}(a) + " + _LONG + ";\n  }}\n}}\n",
    "go/m{j}.go": "func F{k}(a int, b []int) int {{\n\tif a > 0 {{\n\t\tfor _, x := range b {{\n"
                  "\t\t\t_ = []int{{" + _LIST + "}}\n\t\t\t_ = x\n\t\t}}\n\t}}\n\treturn G{k}(a) + " + _LONG + "\n}}\n",
    "rs/m{j}.rs": "pub fn f{k}(a: i32, b: &[i32]) -> i32 {{\n    if a > 0 {{\n        for x in b {{\n"
                  "            let _y = [" + _LIST + "];\n        }}\n    }}\n    g{k}(a) + " + _LONG + "\n}}\n",
    "java/M{j}.java": "  public int f{k}(int a, int[] b) {{\n    if (a > 0) {{\n      for (int x : b) {{\n"
                      "        int[] y = {{" + _LIST + "}};\n      }}\n    }}\n    return g{k}(a) + " + _LONG + ";\n  }}\n",
    "c/m{j}.c": "int f{k}(int a, int *b) {{\n  if (a > 0) {{\n    for (int i = 0; i < a; i++) {{\n"
                "      int y[] = {{" + _LIST + "}};\n    }}\n  }}\n  return g{k}(a) + " + _LONG + ";\n}}\n",
    "cpp/m{j}.cpp": "namespace n{k} {{\nint C::f{k}(int a, std::vector<int> b) {{\n  if (a > 0) {{\n"
                    "    for (auto x : b) {{\n      std::vector<int> y{{" + _LIST + "}};\n    }}\n  }}\n"
                    "  return g{k}(a) + " + _LONG + ";\n}}\n}}\n",
    "rb/m{j}.rb": "class C{k} < Base\n  def f{k}(a, b)\n    if a\n      b.each do |x|\n"
                  "        y = [" + _LIST + "]\n      end\n    end\n    g{k}(a) + " + _LONG + "\n  end\nend\n",
    "cs/M{j}.cs": "  public int F{k}(int a, int[] b) {{\n    if (a > 0) {{\n      foreach (var x in b) {{\n"
                  "        var y = new int[] {{" + _LIST + "}};\n      }}\n    }}\n    return G{k}(a) + " + _LONG + ";\n  }}\n",
    "php/m{j}.php": "function f{k}($a, $b) {{\n  if ($a) {{\n    foreach ($b as $x) {{\n"
                    "      $y = [" + _LIST.replace("v", "$v") + "];\n    }}\n  }}\n"
                    "  return g{k}($a) + " + _LONG.replace("v", "$v") + ";\n}}\n",
    "scala/M{j}.scala": "  def f{k}(a: Int, b: Seq[Int]): Int = {{\n    if (a > 0) {{\n      for (x <- b) {{\n"
                        "        val y = Seq(" + _LIST + ")\n      }}\n    }}\n    g{k}(a) + " + _LONG + "\n  }}\n",
    "kt/M{j}.kt": "fun f{k}(a: Int, b: List<Int>): Int {{\n    if (a > 0) {{\n        for (x in b) {{\n"
                  "            val y = listOf(" + _LIST + ")\n        }}\n    }}\n    return g{k}(a) + " + _LONG + "\n}}\n",
    "swift/M{j}.swift": "func f{k}(a: Int, b: [Int]) -> Int {{\n    if a > 0 {{\n        for x in b {{\n"
                        "            let y = [" + _LIST + "]\n        }}\n    }}\n    return g{k}(a) + " + _LONG + "\n}}\n",
    "site/p{j}.html": "<div class=\"c{k}\" id=\"d{k}\"><section><ul>"
                      + "".join(f"<li><a href=\"/p{{k}}/{i}\">item {i}</a></li>" for i in range(12))
                      + "</ul></section>\n<p>text {k}</p></div>\n",
    "site/s{j}.css": ".c{k} > .d{k}, .e{k} .f{k}:hover {{ color: #{k:06x}; margin: 0 1px 2px 3px; "
                     + "".join(f"--v{i}: {i}px; " for i in range(25))
                     + "}}\n@media (max-width: {k}px) {{ .c{k} {{ display: none; }} }}\n",
    "conf/c{j}.yaml": "k{k}:\n  name: n{k}\n  items:\n    - a: [" + _LIST + "]\n"
                      "    - nested:\n        deep:\n          value: {k}\n",
    "data/d{j}.json": "  \"k{k}\": {{\"name\": \"n{k}\", \"items\": ["
                      + ", ".join(f"{{{{\"v\": {i}}}}}" for i in range(20))
                      + "], \"deep\": {{\"a\": {{\"b\": {{\"c\": {k}}}}}}}}},\n",
}
_GRAMMAR_HEAD = {"java": "public class M{j} {{\n", "cs": "public class M{j} {{\n", "scala": "object M{j} {{\n",
                 "php": "<?php\n", "json": "{{\n", "go": "package m\n\n"}
_GRAMMAR_TAIL = {"java": "}}\n", "cs": "}}\n", "scala": "}}\n", "json": "  \"end\": 0\n}}\n"}


def _grammars_36(size=4_150_000):
    def text(pattern, j, changed):
        ext = pattern.rsplit(".", 1)[1]
        parts, total, k = [_GRAMMAR_HEAD.get(ext, "").format(j=j)], 0, 0
        while total < size:
            unit = _GRAMMAR_UNITS[pattern].format(k=k)
            if changed and k % 97 == 5:
                unit = unit.replace(f"v{k}_3", f"w{k}_3")
            parts.append(unit)
            total, k = total + len(unit), k + 1
        return "".join(parts) + _GRAMMAR_TAIL.get(ext, "").format(j=j)
    paths = [(pattern, j) for pattern in _GRAMMAR_UNITS for j in range(2)]
    return ({p.format(j=j): text(p, j, False) for p, j in paths}, {p.format(j=j): text(p, j, True) for p, j in paths})


# name: (builder, goal in MB or None, the calls measured)
SHAPES = {"python_lines": (_python_lines, 1200, _CALLS), "elixir_nested": (_elixir_nested, 1600, _CALLS[:1]),
          "elixir_nested_12": (lambda: _elixir_nested(12, 125_000), 1200, _CALLS[:1]),
          "elixir_nested_6": (lambda: _elixir_nested(6, 125_000), 800, _CALLS[:1]),
          "js_large": (_js_large, None, _CALLS[:1]), "grammars_36": (_grammars_36, 1600, _CALLS)}


def _fast_import(root: Path, before: dict, after: dict) -> None:
    subprocess.run(["git", "init", "-q", "-b", "main", str(root)], check=True)
    stream = b"".join(fast_import_commit("before", before) + [b"\n"] + fast_import_commit("after", after))
    subprocess.run(["git", "-C", str(root), "fast-import", "--quiet"], input=stream, check=True)


def _measure(module_dir: str, root: Path, cpus: list[int], call: str) -> dict:
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (_ADDRESS_SPACE, _ADDRESS_SPACE))
    done = subprocess.run([sys.executable, "-c", _CHILD, module_dir, str(root), json.dumps(cpus), call],
                          capture_output=True, text=True, preexec_fn=limited)
    if done.returncode != 0:
        return {"peak_mb": float("inf"), "fragments": {}, "limited": [], "error": done.stderr.strip()[-300:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", help="directory of a baseline build's _quorvel module")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--shape", choices=sorted(SHAPES), action="append")
    ap.add_argument("--call", choices=_CALLS, action="append", help="only these of the shape's calls")
    args = ap.parse_args()
    import _quorvel
    modules = [("current", str(Path(_quorvel.__file__).parent))]
    if args.baseline:
        modules.append(("baseline", args.baseline))
    all_cpus = sorted(os.sched_getaffinity(0))
    failed = False
    with tempfile.TemporaryDirectory() as work:
        for shape in args.shape or sorted(SHAPES):
            make, goal_mb, calls = SHAPES[shape]
            root = Path(work) / shape
            _fast_import(root, *make())
            for label, module_dir in modules:
                for call in [c for c in calls if not args.call or c in args.call]:
                    first = None  # the document of the first run on all CPUs
                    for cpus in (all_cpus, all_cpus[:2]):
                        results = [_measure(module_dir, root, cpus, call) for _ in range(args.runs)]
                        peak = max(r["peak_mb"] for r in results)
                        first = first or (results[0]["fragments"], results[0]["limited"])
                        same = all((r["fragments"], r["limited"]) == first for r in results)
                        errors = [r["error"] for r in results if "error" in r]
                        ok = same and not errors and (goal_mb is None or peak < goal_mb)
                        failed |= label == "current" and not ok
                        goal = f"< {goal_mb} MB" if goal_mb else "-"
                        counts = [sum(r["fragments"].values()) for r in results]
                        print(f"{shape:16} {call:20} {label:8} {len(cpus):2} cpus  peak {peak:7.0f} MB ({goal:>10})  "
                              f"same document as on all CPUs in {args.runs} runs: {same}  fragments: {counts}  "
                              f"limited: {len(results[0]['limited'])}  errors: {errors}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
