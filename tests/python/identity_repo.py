"""A generated repository of several languages, and the documents the engine
makes of it, for the identity test (test_identity.py) and its goldens
(identity_goldens.py).

The repository is the same bytes on every machine and every run: the files
come from fixed templates and a fixed hash-based choice (no random module),
and the commits carry a fixed identity and fixed dates, so commit ids are
stable too. About three hundred small files in Python, TypeScript,
JavaScript, Go, Java, Rust, Markdown and YAML, six commits; the last one
changes four files of four languages, and is the range every document is
made of.

`collect` runs in a child process (`python3 identity_repo.py child ...`):
it restricts the process to the given CPUs before it imports the module, so
that the worker pool sizes itself to them, then makes every document and
prints them as one JSON object. What legitimately varies between two runs
(timings, peak memory, the temporary root, the build id) is normalised.
"""
import json
import os
import subprocess
import sys
import zlib
from pathlib import Path

RANGE = "HEAD~1..HEAD"

# The limits of each configuration. "limited" cuts the candidates: a byte
# budget that about half of the files the run would parse exhaust (the files
# are read in batches of as many files as there are workers and the budget
# is checked before each batch, so where it cuts depends on the number of
# workers), and at most three fragments per file.
CONFIGS = {
    "unlimited": {},
    "limited": {"QUORVEL_MAX_SOURCE_BYTES": "40000", "QUORVEL_MAX_FRAGMENTS": "3"},
}

CONTEXT_MODES = ("ego", "ppr", "bm25", "rrf", "pit")

_GIT_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull, "GIT_TERMINAL_PROMPT": "0",
            "GIT_AUTHOR_NAME": "Identity Test", "GIT_AUTHOR_EMAIL": "identity@example.invalid",
            "GIT_COMMITTER_NAME": "Identity Test", "GIT_COMMITTER_EMAIL": "identity@example.invalid",
            "TZ": "UTC", "LC_ALL": "C"}

AREAS = ("catalog", "billing", "shipping", "orders", "stock")
NAMES = ("ledger", "basket", "parcel", "voucher", "invoice", "route", "shelf", "supplier", "refund", "tariff",
         "carrier", "pallet", "receipt", "batch", "crate", "quota", "rebate", "manifest", "depot", "coupon",
         "freight", "margin", "bundle", "levy", "tally", "wallet", "docket", "token", "cargo", "permit")
PER_AREA = 6


def _pick(seq, *key):
    return seq[zlib.crc32(repr(key).encode()) % len(seq)]


def _camel(name: str) -> str:
    return "".join(part.capitalize() for part in name.split("_"))


def _modules():
    """(area, name, index) of every module, in a fixed order; each module may
    use the ones before it in its area."""
    out = []
    for a, area in enumerate(AREAS):
        for n in range(PER_AREA):
            out.append((area, NAMES[a * PER_AREA + n], n))
    return out


def _earlier(area, n):
    """The module of the same area that module n calls, or None."""
    if n == 0:
        return None
    names = [name for (a, name, i) in _modules() if a == area]
    return names[_pick(range(n), area, n, "callee")]


# ---- Python ----

def _python(area, name, n):
    cls = _camel(name) + "Record"
    callee = _earlier(area, n)
    lines = [f'"""{area.capitalize()} {name} helpers."""',
             "from inventory.common.values import clamp_value, format_amount"]
    if callee:
        lines.append(f"from inventory.{area}.{callee} import compute_{callee}")
    lines += [f"class {cls}:",
              f'    """One {name} entry of the {area} books."""',
              "    def __init__(self, key, amount):",
              "        self.key = key",
              "        self.amount = amount",
              f"    def {name}_total(self):",
              f"        return clamp_value(self.amount * {n + 2})",
              f"    def {name}_label(self):",
              f'        return "{name}:" + str(self.key)',
              f"def compute_{name}(records):",
              "    total = 0",
              "    for record in records:",
              f"        total += record.{name}_total()",
              f"    return compute_{callee}(total)" if callee else "    return total",
              f"def describe_{name}(record):",
              f"    return format_amount(record.amount) + ' ' + record.{name}_label()"]
    if n % 3 == 0:
        lines += [f"def merge_{name}(left, right):",
                  f"    merged = {cls}(left.key, left.amount + right.amount)",
                  "    return merged"]
    return "\n".join(lines) + "\n"


def _python_test(area, name, n):
    cls = _camel(name) + "Record"
    return "\n".join([
        f"from inventory.{area}.{name} import compute_{name}, describe_{name}, {cls}",
        f"def test_compute_{name}_counts_every_record():",
        f'    records = [{cls}("a", 1), {cls}("b", 2)]',
        f"    assert compute_{name}(records) >= 0",
        f"def test_describe_{name}_names_the_key():",
        f'    assert "{name}" in describe_{name}({cls}("k", 3))',
    ]) + "\n"


_PY_COMMON = "\n".join([
    '"""Shared value helpers."""',
    "LIMIT = 10000",
    "def clamp_value(value):",
    "    if value > LIMIT:",
    "        return LIMIT",
    "    return max(value, 0)",
    "def format_amount(amount):",
    '    return f"{amount / 100:.2f}"',
]) + "\n"

# ---- TypeScript and JavaScript ----


def _typescript(area, name, n):
    fn = "compute" + _camel(name)
    callee = _earlier(area, n)
    lines = ['import { clampValue, formatAmount } from "../common/values";']
    if callee:
        lines.append(f'import {{ compute{_camel(callee)} }} from "./{callee}";')
    lines += [f"export interface {_camel(name)}Item {{",
              "  key: string;",
              "  amount: number;",
              "}",
              f"export function {fn}(items: {_camel(name)}Item[]): number {{",
              "  let total = 0;",
              "  for (const item of items) {",
              f"    total += clampValue(item.amount * {n + 1});",
              "  }",
              f"  return compute{_camel(callee)}(total);" if callee else "  return total;",
              "}",
              f"export class {_camel(name)}Service {{",
              f"  describe{_camel(name)}(item: {_camel(name)}Item): string {{",
              "    return formatAmount(item.amount) + \" \" + item.key;",
              "  }",
              f"  count{_camel(name)}(items: {_camel(name)}Item[]): number {{",
              "    return items.length;",
              "  }",
              "}"]
    return "\n".join(lines) + "\n"


def _typescript_test(area, name, n):
    fn = "compute" + _camel(name)
    return "\n".join([
        f'import {{ {fn} }} from "../src/{area}/{name}";',
        f'describe("{fn}", () => {{',
        '  it("sums the items", () => {',
        f'    expect({fn}([{{ key: "a", amount: 2 }}])).toBeGreaterThan(0);',
        "  });",
        "});",
    ]) + "\n"


_TS_COMMON = "\n".join([
    "export const LIMIT = 10000;",
    "export function clampValue(value: number): number {",
    "  return Math.max(0, Math.min(value, LIMIT));",
    "}",
    "export function formatAmount(amount: number): string {",
    "  return (amount / 100).toFixed(2);",
    "}",
]) + "\n"


def _javascript(area, name, n):
    return "\n".join([
        f'const {{ compute{_camel(name)} }} = require("../src/{area}/{name}");',
        f"function report{_camel(name)}(items) {{",
        f"  const total = compute{_camel(name)}(items);",
        f'  return "{area}/{name}: " + total;',
        "}",
        f"function print{_camel(name)}(items) {{",
        f"  console.log(report{_camel(name)}(items));",
        "}",
        f"module.exports = {{ report{_camel(name)}, print{_camel(name)} }};",
    ]) + "\n"


# ---- Go (functions and types only) ----


def _go(area, name, n):
    callee = _earlier(area, n)
    lines = [f"package {area}",
             'import "example.com/depot/common"',
             f"// {_camel(name)}Item is one {name} entry.",
             f"type {_camel(name)}Item struct {{",
             "\tKey    string",
             "\tAmount int",
             "}",
             f"// Compute{_camel(name)} sums the amounts of the items.",
             f"func Compute{_camel(name)}(items []{_camel(name)}Item) int {{",
             "\ttotal := 0",
             "\tfor _, item := range items {",
             f"\t\ttotal += common.ClampValue(item.Amount * {n + 1})",
             "\t}",
             f"\treturn Compute{_camel(callee)}Total(total)" if callee else "\treturn total",
             "}",
             f"// Compute{_camel(name)}Total scales a total.",
             f"func Compute{_camel(name)}Total(total int) int {{",
             f"\treturn common.ClampValue(total + {n})",
             "}"]
    return "\n".join(lines) + "\n"


def _go_test(area, name, n):
    return "\n".join([
        f"package {area}",
        'import "testing"',
        f"func TestCompute{_camel(name)}(t *testing.T) {{",
        f'\tif Compute{_camel(name)}([]{_camel(name)}Item{{{{Key: "a", Amount: 1}}}}) < 0 {{',
        '\t\tt.Fatal("negative total")',
        "\t}",
        "}",
    ]) + "\n"


_GO_COMMON = "\n".join([
    "package common",
    "// Limit caps every amount.",
    "const Limit = 10000",
    "// ClampValue keeps a value within 0 and Limit.",
    "func ClampValue(value int) int {",
    "\tif value > Limit {",
    "\t\treturn Limit",
    "\t}",
    "\tif value < 0 {",
    "\t\treturn 0",
    "\t}",
    "\treturn value",
    "}",
]) + "\n"

# ---- Java ----


def _java(area, name, n):
    cls = _camel(name) + "Service"
    callee = _earlier(area, n)
    lines = [f"package com.example.depot.{area};",
             "import com.example.depot.common.Values;",
             f"public class {cls} {{"]
    if callee:
        lines.append(f"    private final {_camel(callee)}Service next = new {_camel(callee)}Service();")
    lines += [f"    public int compute{_camel(name)}(int[] amounts) {{",
              "        int total = 0;",
              "        for (int amount : amounts) {",
              f"            total += Values.clampValue(amount * {n + 1});",
              "        }",
              f"        return next.compute{_camel(callee)}(new int[] {{total}});" if callee else "        return total;",
              "    }",
              f"    public String describe{_camel(name)}(int amount) {{",
              "        return Values.formatAmount(amount);",
              "    }",
              "}"]
    return "\n".join(lines) + "\n"


def _java_test(area, name, n):
    cls = _camel(name) + "Service"
    return "\n".join([
        f"package com.example.depot.{area};",
        "import org.junit.jupiter.api.Test;",
        "import static org.junit.jupiter.api.Assertions.assertTrue;",
        f"public class {cls}Test {{",
        "    @Test",
        f"    public void computes{_camel(name)}() {{",
        f"        assertTrue(new {cls}().compute{_camel(name)}(new int[] {{1, 2}}) >= 0);",
        "    }",
        "}",
    ]) + "\n"


_JAVA_COMMON = "\n".join([
    "package com.example.depot.common;",
    "public final class Values {",
    "    public static final int LIMIT = 10000;",
    "    public static int clampValue(int value) {",
    "        return Math.max(0, Math.min(value, LIMIT));",
    "    }",
    "    public static String formatAmount(int amount) {",
    '        return String.format("%.2f", amount / 100.0);',
    "    }",
    "}",
]) + "\n"

# ---- Rust ----


def _rust(area, name, n):
    mod = f"{area}_{name}"
    callee = _earlier(area, n)
    lines = ["use crate::common::clamp_value;"]
    if callee:
        lines.append(f"use crate::{area}_{callee}::compute_{area}_{callee};")
    lines += [f"/// One {name} entry of the {area} books.",
              f"pub struct {_camel(mod)}Item {{",
              "    pub key: String,",
              "    pub amount: i64,",
              "}",
              f"pub fn compute_{mod}(total: i64) -> i64 {{",
              f"    let scaled = clamp_value(total * {n + 1});",
              f"    compute_{area}_{callee}(scaled)" if callee else "    scaled",
              "}",
              f"pub fn sum_{mod}(items: &[{_camel(mod)}Item]) -> i64 {{",
              "    let mut total = 0;",
              "    for item in items {",
              "        total += item.amount;",
              "    }",
              f"    compute_{mod}(total)",
              "}",
              "#[cfg(test)]",
              "mod tests {",
              "    use super::*;",
              "    #[test]",
              f"    fn sums_{mod}() {{",
              f"        assert!(sum_{mod}(&[]) >= 0);",
              "    }",
              "}"]
    return "\n".join(lines) + "\n"


_RUST_COMMON = "\n".join([
    "/// Caps every amount.",
    "pub const LIMIT: i64 = 10000;",
    "pub fn clamp_value(value: i64) -> i64 {",
    "    value.max(0).min(LIMIT)",
    "}",
]) + "\n"

# ---- Markdown and YAML ----


def _markdown(area, name, n):
    return "\n".join([
        f"# The {name} module",
        f"The {name} module of the {area} area sums entries; see [values](../common.md) for the limits.",
        "## Usage",
        f"Call `compute_{name}` from `inventory/{area}/{name}.py`, or `Compute{_camel(name)}` from Go.",
        "## Notes",
        f"- Every amount is clamped before it is added (step {n + 1}).",
        f"- The {name} records carry a key and an amount.",
    ]) + "\n"


def _yaml(area):
    lines = [f"service: {area}", "handlers:"]
    for (a, name, n) in _modules():
        if a == area:
            lines += [f"  - module: inventory.{area}.{name}", f"    function: compute_{name}"]
    lines += ["limits:", f"  max_items: {len(area) * 10}", "  currency: EUR"]
    return "\n".join(lines) + "\n"


_CI = "\n".join([
    "name: ci",
    "on: [push]",
    "jobs:",
    "  test:",
    "    runs-on: ubuntu-latest",
    "    steps:",
    "      - uses: actions/checkout@v4",
    "      - run: python -m pytest tests",
    "      - run: cd go && go test ./...",
    "      - run: python scripts/check_config.py config/catalog.yaml",
]) + "\n"

_CHECK_CONFIG = "\n".join([
    '"""Checks that every handler a service file names exists."""',
    "import importlib",
    "import sys",
    "import yaml",
    "def check(path):",
    "    with open(path) as f:",
    "        data = yaml.safe_load(f)",
    "    for handler in data['handlers']:",
    "        module = importlib.import_module(handler['module'])",
    "        getattr(module, handler['function'])",
    "if __name__ == '__main__':",
    "    check(sys.argv[1])",
]) + "\n"


def files() -> dict[str, str]:
    """Every file of the first commit, by path."""
    out = {
        "README.md": "# Depot\nA small inventory service in several languages.\n## Layout\n"
                     "- `inventory/`: the Python service\n- `web/`: the TypeScript client\n"
                     "- `go/`: the Go workers\n- `java/`: the Java back office\n- `rust/`: the Rust pricing core\n",
        "inventory/__init__.py": '"""The inventory service."""\n',
        "inventory/common/__init__.py": '"""Shared helpers."""\n',
        "inventory/common/values.py": _PY_COMMON,
        "web/src/common/values.ts": _TS_COMMON,
        "go/go.mod": "module example.com/depot\ngo 1.21\n",
        "go/common/values.go": _GO_COMMON,
        "java/src/main/java/com/example/depot/common/Values.java": _JAVA_COMMON,
        "rust/src/common.rs": _RUST_COMMON,
        "docs/common.md": "# Common values\nEvery amount is clamped to `LIMIT`.\n## Limits\nThe limit is 10000.\n",
        ".github/workflows/ci.yml": _CI,
        "scripts/check_config.py": _CHECK_CONFIG,
    }
    rust_mods = ["common"]
    for area in AREAS:
        out[f"inventory/{area}/__init__.py"] = f'"""The {area} area."""\n'
        out[f"config/{area}.yaml"] = _yaml(area)
    for (area, name, n) in _modules():
        out[f"inventory/{area}/{name}.py"] = _python(area, name, n)
        out[f"tests/{area}/test_{name}.py"] = _python_test(area, name, n)
        out[f"web/src/{area}/{name}.ts"] = _typescript(area, name, n)
        out[f"web/test/{area}/{name}.test.ts"] = _typescript_test(area, name, n)
        if n % 2 == 0:
            out[f"web/lib/{area}_{name}.js"] = _javascript(area, name, n)
        out[f"go/{area}/{name}.go"] = _go(area, name, n)
        out[f"go/{area}/{name}_test.go"] = _go_test(area, name, n)
        out[f"java/src/main/java/com/example/depot/{area}/{_camel(name)}Service.java"] = _java(area, name, n)
        out[f"java/src/test/java/com/example/depot/{area}/{_camel(name)}ServiceTest.java"] = _java_test(area, name, n)
        out[f"rust/src/{area}_{name}.rs"] = _rust(area, name, n)
        rust_mods.append(f"{area}_{name}")
        out[f"docs/{area}/{name}.md"] = _markdown(area, name, n)
    out["rust/src/lib.rs"] = "\n".join(f"pub mod {m};" for m in rust_mods) + "\n"
    return out


def _edit(text: str, old: str, new: str) -> str:
    assert old in text, old
    return text.replace(old, new, 1)


def _history(base: dict[str, str]):
    """(message, {path: new text}) of the commits after the first one."""
    mods = _modules()
    commits = []
    for c in range(4):
        changed = {}
        for k in range(3):
            area, name, n = mods[(c * 7 + k * 11) % len(mods)]
            py = f"inventory/{area}/{name}.py"
            text = changed.get(py, base[py])
            changed[py] = _edit(text, "    total = 0\n", f"    total = {c + 1}\n")
            go = f"go/{area}/{name}.go"
            changed[go] = _edit(changed.get(go, base[go]), "\ttotal := 0\n", f"\ttotal := {c + 1}\n")
            if k == 0:
                md = f"docs/{area}/{name}.md"
                changed[md] = base[md] + f"- Revised in step {c + 1}.\n"
        commits.append((f"Tune the totals, round {c + 1}", changed))
        base = {**base, **changed}
    # The last commit, the range of every document: four files of four languages.
    area, name, n = mods[9]
    py = f"inventory/{area}/{name}.py"
    ts = f"web/src/{area}/{name}.ts"
    go = f"go/{mods[20][0]}/{mods[20][1]}.go"
    md = f"docs/{area}/{name}.md"
    last = {
        py: _edit(base[py], f"        total += record.{name}_total()\n",
                  f"        if record.amount < 0:\n            continue\n        total += record.{name}_total()\n"),
        ts: _edit(base[ts], "  let total = 0;\n", "  let total = 0;\n  if (items.length === 0) {\n    return 0;\n  }\n"),
        go: _edit(base[go], "\t\ttotal += common.ClampValue(", "\t\tif item.Amount < 0 {\n\t\t\tcontinue\n\t\t}\n"
                                                               "\t\ttotal += common.ClampValue("),
        md: base[md] + "## Negative amounts\nEntries with a negative amount are skipped.\n",
    }
    commits.append((f"Skip negative {name} amounts", last))
    return commits


def _git(root: Path, *args: str, env: dict | None = None) -> str:
    done = subprocess.run(["git", *args], cwd=root, env={**os.environ, **_GIT_ENV, **(env or {})}, check=True,
                          capture_output=True, text=True)
    return done.stdout


def build_repository(root: Path) -> str:
    """Makes the repository at `root` (an empty or missing directory) and
    returns its head commit id."""
    root.mkdir(parents=True, exist_ok=True)
    _git(root, "init", "-q", "-b", "main")
    base = files()
    steps = [("Import the depot service", base)] + _history(base)
    for i, (message, changed) in enumerate(steps):
        for rel, text in changed.items():
            target = root / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text, encoding="utf-8")
        date = f"2024-03-{i + 1:02d}T10:00:00+00:00"
        _git(root, "add", "-A")
        _git(root, "commit", "-q", "-m", message, env={"GIT_AUTHOR_DATE": date, "GIT_COMMITTER_DATE": date})
    return _git(root, "rev-parse", "HEAD").strip()


# ---- The documents ----

def _normalise(value, root: str, key: str = ""):
    """Timings, peak memory and the build's commit id vary from run to run and
    build to build; the root is a temporary folder."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            if isinstance(v, (int, float)) and not isinstance(v, bool) and (k.endswith("_ms") or k == "peak_rss_bytes"):
                out[k] = 0
            elif k == "build" and key == "engine":
                out[k] = "<build>"
            else:
                out[k] = _normalise(v, root, k)
        return out
    if isinstance(value, list):
        return [_normalise(v, root, key) for v in value]
    if isinstance(value, str):
        return value.replace(root, "<root>")
    return value


def _text(value, root: str) -> str:
    return json.dumps(_normalise(value, root), indent=1, ensure_ascii=False) + "\n"


def collect(root: str) -> dict[str, str]:
    """Every document of the identity test, as normalised text, by name."""
    import _quorvel as q
    out = {}
    for mode in CONTEXT_MODES:
        out[f"context_{mode}"] = _text(q.build_diff_context(root, RANGE, scoring_mode=mode), root)
    out["context_budget"] = _text(q.build_diff_context(root, RANGE, budget_tokens=1500), root)
    out["locate"] = _text(json.loads(q.build_locate(root, RANGE)), root)
    out["impact"] = _text(json.loads(q.build_impact(root, RANGE)), root)
    out["impact_markdown"] = q.build_impact(root, RANGE, markdown=True).replace(root, "<root>")
    pg = q.build_project_graph(root)
    out["project_graph"] = _text(json.loads(q.graph_to_json_string(pg, "fragment")), root)
    return out


def child_main(argv: list[str]) -> None:
    """child MODULE_DIR CPUS ROOT CACHE: prints the documents as one JSON
    object. The CPUs are set before the module is imported, so that its
    worker pool takes their number."""
    module_dir, cpus, root, cache = argv
    os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})
    os.environ["QUORVEL_TOKEN_CACHE_DIR"] = cache
    sys.path.insert(0, module_dir)
    print(json.dumps(collect(root)))


def run_child(module_dir: str, cpus: list[int], root: str, cache: str, config: str) -> dict[str, str]:
    """The documents of the module in `module_dir` on the given CPUs, under
    the limits of `config` (a key of CONFIGS)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_") and k != "PYTHONPATH"}
    env.update(CONFIGS[config])
    done = subprocess.run([sys.executable, __file__, "child", module_dir, ",".join(map(str, cpus)), root, cache],
                          env=env, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"identity child failed ({done.returncode}): {done.stderr[-3000:]}")
    return json.loads(done.stdout)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child_main(sys.argv[2:])
