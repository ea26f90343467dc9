#!/usr/bin/env python3
"""Impact analysis of one helper called from many places: a git repository of
N Python modules that each call one helper (and every tenth has a test), then
a commit that changes the helper; `build_impact` of that commit, untrimmed,
for N and for 2N callers.

    PYTHONPATH=build python3 bench/bench_impact_fan_in.py [--callers 1500] [--change signature]
        [--per-module 1] [--common-name] [--language py|js]

With --per-module K, each module holds K calling functions (N modules of
K callers, then 2N modules), so that callers crowded into files are measured
too.

With --common-name, each module holds a class whose method `run` calls the
helper, and each test calls `run` of its module's class through a variable:
every test then mentions the name of every caller. --language js builds the
same shape (or the plain one) in JavaScript.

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

# Per language: the helper's file and texts, where callers and tests go, and
# the templates of a module ({body} holds its callers) and of its test.
LANGUAGES = {
    "py": {
        "helper": "helper.py",
        "old": "def helper(value):\n    return value\n",
        "new": {"signature": "def helper(value, scale=1):\n    return value * scale\n",
                "body": "def helper(value):\n    return value + 0\n"},
        "extra": {"app/__init__.py": ""},
        "module": "m{i:05d}.py",
        "test": "test_m{i:05d}.py",
        "method": "\n    def {name}(self, x):\n        return helper(x) + {i}\n",
        "function": "\n\ndef {name}(x):\n    return helper(x) + {i}\n",
        "class_module": "from app.helper import helper\n\n\nclass C{i:05d}:{body}\n",
        "function_module": "from app.helper import helper\n{body}\n\ndef g_{i:05d}(y):\n    return y * 2\n",
        "class_test": "from app.m{i:05d} import C{i:05d}\n\n\ndef test_run_{i:05d}():\n"
                      "    c = C{i:05d}()\n    assert c.run(1) == {j}\n",
        "function_test": "from app.m{i:05d} import f_{i:05d}\n\n\ndef test_f_{i:05d}():\n"
                         "    assert f_{i:05d}(1) == {j}\n",
    },
    "js": {
        "helper": "helper.js",
        "old": "export function helper(value) {{\n  return value;\n}}\n",
        "new": {"signature": "export function helper(value, scale = 1) {{\n  return value * scale;\n}}\n",
                "body": "export function helper(value) {{\n  return value + 0;\n}}\n"},
        "extra": {},
        "module": "m{i:05d}.js",
        "test": "m{i:05d}.test.js",
        "method": "  {name}(x) {{\n    return helper(x) + {i};\n  }}\n",
        "function": "\nexport function {name}(x) {{\n  return helper(x) + {i};\n}}\n",
        "class_module": "import {{ helper }} from './helper.js';\n\nexport class C{i:05d} {{\n{body}}}\n",
        "function_module": "import {{ helper }} from './helper.js';\n{body}",
        "class_test": "import {{ C{i:05d} }} from '../app/m{i:05d}.js';\n\ntest('run {i}', () => {{\n"
                      "  const c = new C{i:05d}();\n  expect(c.run(1)).toBe({j});\n}});\n",
        "function_test": "import {{ f_{i:05d} }} from '../app/m{i:05d}.js';\n\ntest('f {i}', () => {{\n"
                         "  expect(f_{i:05d}(1)).toBe({j});\n}});\n",
    },
}


def caller_files(lang: dict, i: int, per_module: int, common_name: bool) -> tuple[str, str]:
    """A caller module and its test: functions f_i (or methods `run` of a class C_i) calling the helper."""
    base, piece, kind = ("run", lang["method"], "class") if common_name else (f"f_{i:05d}", lang["function"], "function")
    body = "".join(piece.format(name=base if k == 0 else f"{base}_{k}", i=i) for k in range(per_module))
    return (lang[f"{kind}_module"].format(i=i, body=body), lang[f"{kind}_test"].format(i=i, j=i + 1))


def build_repository(root: Path, callers: int, change: str, per_module: int = 1, common_name: bool = False,
                     language: str = "py") -> None:
    lang = LANGUAGES[language]
    git(root, "init", "-q")
    (root / "app").mkdir()
    (root / "tests").mkdir()
    for rel, text in lang["extra"].items():
        (root / rel).write_text(text)
    (root / "app" / lang["helper"]).write_text(lang["old"].format())
    for i in range(callers):
        module, test = caller_files(lang, i, per_module, common_name)
        (root / "app" / lang["module"].format(i=i)).write_text(module)
        if i % 10 == 0:
            (root / "tests" / lang["test"].format(i=i)).write_text(test)
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "callers")
    (root / "app" / lang["helper"]).write_text(lang["new"][change].format())
    git(root, "commit", "-q", "-am", "change the helper")


def measure(work: Path, callers: int, change: str, per_module: int, common_name: bool, language: str) -> dict:
    repo = work / f"repo{callers}"
    repo.mkdir()
    build_repository(repo, callers, change, per_module, common_name, language)
    done = subprocess.run([sys.executable, "-c", WORKER, str(repo), str(work / f"cache{callers}"), str(UNTRIMMED)],
                          check=True, capture_output=True, text=True, env=os.environ)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--callers", type=int, default=1500)
    parser.add_argument("--change", choices=sorted(LANGUAGES["py"]["new"]), default="signature")
    parser.add_argument("--per-module", type=int, default=1)
    parser.add_argument("--common-name", action="store_true")
    parser.add_argument("--language", choices=sorted(LANGUAGES), default="py")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="quorvel-bench-fan-in-"))
    try:
        shape = (args.change, args.per_module, args.common_name, args.language)
        small = measure(work, args.callers, *shape)
        large = measure(work, 2 * args.callers, *shape)
        for name in ("json", "markdown"):
            print(f"{name:>9}: {args.callers} modules {small[name]:.3f}s ({small['callers']} callers), "
                  f"{2 * args.callers} modules {large[name]:.3f}s ({large['callers']} callers), "
                  f"ratio {large[name] / small[name]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
