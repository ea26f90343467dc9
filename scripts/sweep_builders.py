"""The builders part of the sweep: for every edge builder of the engine, the
configuration-value masking and the selection, files that repeat the
builder's definition and reference forms (one file up to 1 MB, and up to
300 files; for a language that nests definitions, one file of them nested
as deep as 1 MB holds), and changes of many files (10,000 and 100,000 two-line files,
3,000 CMake files, 300 manifests), changed in the last commit of a
repository made by `git fast-import` and staged over the first. Every public
call reads it (locate, context and impact on the commits' range, the project
graph, the pre-commit hook on the staged change) in a child process under an
address-space limit, from the main thread, from threads of 64, 128 and 256
KiB stacks and all at once: once with a short timeout (a cancel at it for
the calls without one), once with a `CancelToken` cancelled at 1 s.

A row per shape and call: the worst time against the timeout, the worst time
after the cancel, the peak memory against the input's size, and a flag on a
row that returns more than a second after its timeout or its cancel,
crashes, raises (but for git's timeout error in time), or grows memory far
above the input faster than the input (a row far above it whose peak
grows about as the input does, measured again at half the size, is noted
as a cost per fragment). The exit status is 1 when any row fails."""
import argparse
import re
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import sweep_common as common

KIB = 1024


@dataclass(frozen=True)
class Files:
    """Files at `path` ("{j}" numbers the copies), each `head`, then `unit`
    repeated ("{i}" numbers the repeats) up to `size` bytes or `repeat`
    times, then `tail`, then `close` as many times as `unit` (the ends of
    blocks that the units open, for nested forms); with `indent`, the i-th
    unit is indented i times and the tail as deep as the last."""
    path: str
    unit: str
    head: str = ""
    tail: str = ""
    size: int = 0
    repeat: int = 0
    copies: int = 1
    close: str = ""
    indent: str = ""

    def texts(self, scale: float) -> dict[str, str]:
        out = {}
        numbered = "{i}" in self.unit
        for j in range(self.copies):
            unit = self.unit.replace("{j}", str(j))
            if self.repeat:
                n = max(1, int(self.repeat * scale))
            else:
                n = max(1, int(self.size * scale) // max(1, len(unit) + len(self.close)))
                if self.indent:  # the indents grow with the depth: n(n-1)/2 of them
                    n = min(n, max(1, int((2 * self.size * scale / max(1, len(self.indent))) ** 0.5)))
            body = "".join(self.indent * i + unit.replace("{i}", str(i)) for i in range(n)) \
                if numbered else unit * n
            tail = "".join(self.indent * n + line for line in self.tail.splitlines(keepends=True))
            out[self.path.replace("{j}", str(j))] = self.head.replace("{j}", str(j)) + body + tail + self.close * n
        return out


@dataclass(frozen=True)
class Shape:
    builder: str   # the builder (or stage) the shape aims at
    name: str
    files: tuple[Files, ...]
    timeout: int = 0  # the calls' timeout when it differs from --timeout

    def texts(self, scale: float) -> dict[str, str]:
        out = {}
        for f in self.files:
            out.update(f.texts(scale))
        return out


ONE_FILE = 1000 * KIB     # one file up to 1 MB
MANY = 300                # files
MANY_FILE = 16 * KIB      # each

# Per builder: a file of its definition and reference forms, the same names
# over and over ("{j}" is the file's number); each becomes two shapes, one
# file of ONE_FILE bytes and MANY files of MANY_FILE bytes each.
FORMS: dict[str, tuple[str, str, str]] = {
    # builder: (path, head, unit)
    "python": ("app/m{j}.py", "from app.m0 import handler\n", "def handler():\n    return handler()\n\n"),
    "javascript": ("src/m{j}.js", "import { handler } from './m0';\n",
                   "export function handler() { return handler(); }\n"),
    "go": ("pkg/m{j}.go", 'package pkg\n\nimport "example.com/app/pkg"\n\n',
           "func Handler() int { return pkg.Handler() }\n"),
    "rust": ("src/m{j}.rs", "use crate::m0::handler;\n", "pub fn handler() { handler(); }\n"),
    "jvm": ("src/main/java/app/M{j}.java", "package app;\nimport app.Handler;\n",
            "class Handler extends Base implements Api { Handler h; Base b; }\n"),
    "cfamily": ("src/m{j}.c", '#include "handler.h"\n', "int handler(void) { return handler(); }\n"),
    "dart": ("lib/m{j}.dart", "import 'package:app/m0.dart';\n", "class Handler extends Base { Handler h; }\n"),
    "dotnet": ("src/M{j}.cs", "using App;\n", "class Handler : Base { Handler h; }\n"),
    "haskell": ("src/M{j}.hs", "module M{j} where\nimport M0\n", "handler x = handler x\n"),
    "shell": ("bin/m{j}.sh", "source ./bin/m0.sh\n", "handler() { handler; }\n"),
    "ruby": ("lib/m{j}.rb", "require_relative 'm0'\n", "class Handler < Base; def run; Handler.new; end; end\n"),
    "php": ("src/M{j}.php", "<?php\nuse App\\Handler;\n",
            "class Handler extends Base { function run() { return new Handler(); } }\n"),
    "swift": ("Sources/M{j}.swift", "import App\n", "class Handler: Base { func run() { Handler() } }\n"),
    "elixir": ("lib/m{j}.ex", "", "defmodule Handler do\n  alias App.Handler\n  def run, do: Handler.run()\nend\n"),
    "sql": ("db/m{j}.sql", "", "CREATE TABLE handler (id INT REFERENCES handler(id));\nSELECT * FROM handler;\n"),
    "lua": ("lua/m{j}.lua", 'local handler = require("m0")\n', "function handler.run() return handler.run() end\n"),
    "css": ("styles/m{j}.css", '@import "m0.css";\n', ":root { --handler: 1; }\n.handler { width: var(--handler); }\n"),
    "protobuf": ("proto/m{j}.proto", 'syntax = "proto3";\nimport "proto/m0.proto";\n',
                 "message Handler { Handler h = 1; }\n"),
    "graphql": ("schema/m{j}.graphql", "", "type Handler implements Node { h: Handler }\n"),
    "latex": ("doc/m{j}.tex", "", "\\usepackage{handler}\\input{m0}\\label{handler}\\ref{handler}\n"),
    "prisma": ("prisma/m{j}.prisma", "", "model Handler {\n  id Int @id\n  h Handler @relation(fields: [id])\n}\n"),
    "openapi": ("api/m{j}.yaml", "openapi: 3.0.0\ncomponents:\n  schemas:\n    Handler:\n      type: object\n",
                "    H{i}:\n      $ref: '#/components/schemas/Handler'\n"),
    "dbt": ("models/m{j}.sql", "", "select * from {{ ref('m0') }} join {{ source('a', 'handler') }}\n"),
    "rlang": ("R/m{j}.R", "source('R/m0.R')\n", "handler <- function() handler()\n"),
    "perl": ("lib/M{j}.pm", "use M0;\n", "sub handler { handler(); }\n"),
    "julia": ("src/m{j}.jl", "using M0\n", "function handler() handler() end\n"),
    "zig": ("src/m{j}.zig", 'const m0 = @import("m0.zig");\n', "fn handler() void { m0.handler(); }\n"),
    "nix": ("nix/m{j}.nix", "", "{ handler = import ./m0.nix; }\n"),
    "ocaml": ("lib/m{j}.ml", "open M0\n", "let handler () = M0.handler ()\n"),
    "nim": ("src/m{j}.nim", "import m0\n", "proc handler() = handler()\n"),
    "erlang": ("src/m{j}.erl", '-module(m{j}).\n-include("m0.hrl").\n', "handler() -> m0:handler().\n"),
    "clojure": ("src/app/m{j}.clj", "(ns app.m{j} (:require [app.m0 :as h]))\n", "(defn handler [] (h/handler))\n"),
    "cargo": ("c{j}/Cargo.toml", '[package]\nname = "c{j}"\n[dependencies]\n', 'd{i} = { path = "../c0" }\n'),
    "bazel": ("b{j}/BUILD", "", 'cc_library(name = "handler", deps = [":handler", "//b0:handler"])\n'),
    "ansible": ("roles/r{j}/tasks/main.yml", "", "- import_role:\n    name: r0\n- include_tasks: main.yml\n"),
    "terraform": ("tf/m{j}.tf", "",
                  'module "handler" {\n  source = "../tf"\n}\nresource "a" "handler" {\n  x = module.handler.x\n}\n'),
    "tags": ("src/m{j}.kt", "", "fun handler() = handler()\n"),
    "containment": ("app/c{j}.py", "", "class Handler:\n    def handler(self):\n        pass\n\n"),
    "sibling": ("app/s{j}.py", "", "def handler():\n    pass\n\n\n"),
    "test": ("tests/test_m{j}.py", "from app.m0 import handler\n", "def test_handler():\n    handler()\n\n"),
    "config_to_code": ("config/c{j}.yaml", "", "h{i}: app.m0.handler\n"),
    "cicd": (".github/workflows/w{j}.yml", "jobs:\n  a:\n    steps:\n", "      - run: python app/m0.py\n"),
    "docker": ("d{j}/Dockerfile", "FROM python\n", "COPY app/m0.py /app/\nRUN python app/m0.py\n"),
    "build_system": ("mk{j}/Makefile", "include ../mk0/Makefile\n", "handler: handler.o\n\tcc -o handler handler.o\n"),
    "helm": ("charts/c/templates/t{j}.yaml", "", '{{ include "handler" . }}\n{{ .Values.handler }}\n'),
    "kubernetes": ("k8s/m{j}.yaml", "",
                   "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: handler\n---\n"
                   "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: handler\nspec:\n  template:\n"
                   "    spec:\n      containers:\n        - envFrom:\n            - configMapRef:\n"
                   "                name: handler\n---\n"),
    "document_structure": ("docs/d{j}.md", "", "# Handler\n\nSee [handler](d0.md#handler).\n\n"),
    "anchor_link": ("docs/a{j}.md", "", "# A\n[x](#a)\n"),
    "citation": ("docs/c{j}.md", "", "# A\n[@k]\n"),
    "lexical": ("notes/n{j}.py", "", "# handler request response session token parser\nx = 1\n"),
    "cochange": ("co/f{j}.py", "", "value = 1\n"),
}
# Per builder whose language nests its definitions: a block that opens a
# definition of a name of its own ("{i}" numbers the levels), what the
# innermost holds, and the end of a block; one file of ONE_FILE bytes nests
# the blocks as deep as it can. Each enclosing fragment holds the names of
# all the fragments within it, so that an index that lists a fragment per
# name it holds grows with the square of the depth. (Blocks without an end
# nest by indentation.)
NESTED: dict[str, tuple[str, str, str, str]] = {
    # builder: (path, unit, innermost, close)
    "elixir": ("lib/m0.ex", "defmodule A{i} do\n  alias App.A{i}\n", "  def run, do: A0.run()\n", "end\n"),
    "ruby": ("lib/m0.rb", "module A{i}\n", "  def run; A0.new; end\n", "end\n"),
    "python": ("app/m0.py", "class A{i}:\n", "def run(self):\n    return A0()\n", ""),
    "javascript": ("src/m0.js", "function a{i}() {\n", "return a0();\n", "}\n"),
    "rust": ("src/m0.rs", "mod a{i} {\n", "pub fn run() { a0::run(); }\n", "}\n"),
    "jvm": ("src/main/java/app/M0.java", "class A{i} {\n", "A0 a;\n", "}\n"),
    "dotnet": ("src/M0.cs", "class A{i} {\n", "A0 a;\n", "}\n"),
    "swift": ("Sources/M0.swift", "class A{i} {\n", "func run() { A0() }\n", "}\n"),
    "cfamily": ("src/m0.cpp", "namespace a{i} {\n", "int run() { return a0::run(); }\n", "}\n"),
    "julia": ("src/m0.jl", "module A{i}\n", "run() = A0.run()\n", "end\n"),
    "ocaml": ("lib/m0.ml", "module A{i} = struct\n", "let run () = A0.run ()\n", "end\n"),
    "lua": ("lua/m0.lua", "function a{i}()\n", "return a0()\n", "end\n"),
    "helm": ("charts/c/values.yaml", "k{i}:\n", "handler: 1\n", ""),
    "tags": ("src/m0.kt", "class A{i} {\n", "fun run() = A0()\n", "}\n"),
    "containment": ("app/c0.py", "class A{i}:\n", "def run(self):\n    pass\n", ""),
    "lexical": ("notes/n0.py", "class A{i}:\n", "handler = request\n", ""),
}
# Files some forms need beside them.
PARTNERS: dict[str, dict[str, str]] = {
    "citation": {"docs/refs.bib": "@article{k,\n  title={T}\n}\n"},
    "helm": {"charts/c/Chart.yaml": "name: c\n", "charts/c/values.yaml": "handler: 1\n",
             "charts/c/templates/_helpers.tpl": '{{- define "handler" -}}x{{- end -}}\n'},
    "dbt": {"dbt_project.yml": "name: app\n"},
    "cfamily": {"src/handler.h": "int handler(void);\n"},
    "build_system": {"handler.c": "int main(void) { return 0; }\n"},
    "config_to_code": {"app/m0.py": "def handler():\n    return 1\n"},
    "cicd": {"app/m0.py": "def handler():\n    return 1\n"},
    "docker": {"app/m0.py": "def handler():\n    return 1\n"},
}


def _forms_shapes() -> list[Shape]:
    shapes = []
    for builder, (path, head, unit) in FORMS.items():
        partners = tuple(Files(p, t) for p, t in PARTNERS.get(builder, {}).items())
        one = path.replace("{j}", "0")
        shapes.append(Shape(builder, "forms 1 file", (Files(one, unit, head=head.replace("{j}", "0"),
                                                            size=ONE_FILE),) + partners))
        shapes.append(Shape(builder, f"forms {MANY} files", (Files(path, unit, head=head, size=MANY_FILE,
                                                                    copies=MANY),) + partners))
    for builder, (path, unit, innermost, close) in NESTED.items():
        partners = tuple(Files(p, t) for p, t in PARTNERS.get(builder, {}).items() if p != path)
        # Python and YAML nest by indentation alone.
        indent = "  " if not close else ""
        shapes.append(Shape(builder, "nested 1 file", (Files(path, unit, tail=innermost, close=close, indent=indent,
                                                             size=ONE_FILE),) + partners))
    return shapes


def _tsconfig(extends: int, paths: int) -> str:
    ext = ", ".join(['"./tsconfig.json"'] * extends)
    mapped = ", ".join(f'"a{i}/*": ["src/*"]' for i in range(paths))
    return f'{{"extends": [{ext}], "compilerOptions": {{"baseUrl": ".", "paths": {{{mapped}}}}}}}\n'


# The shapes of the reviews' memory and time findings, as they were found.
FINDINGS: list[Shape] = [
    Shape("anchor_link", "markdown sections linking an anchor 96 KB",
          (Files("docs/a.md", "# A\n[x](#a)\n", size=96 * KIB),)),
    Shape("citation", "markdown sections citing one key 103 KB",
          (Files("docs/c.md", "# A\n[@k]\n", size=103 * KIB), Files("docs/refs.bib", "@article{k,\n  title={T}\n}\n"))),
    Shape("citation", "40 files of sections citing one key, 192 KB each",
          (Files("docs/c{j}.md", "# A\n[@k]\n", size=192 * KIB, copies=40),
           Files("docs/refs.bib", "@article{k,\n  title={T}\n}\n"))),
    Shape("build_system", "Makefile including sub.mk K times, K targets in sub.mk (409 KB)",
          (Files("Makefile", "include sub.mk\n", repeat=27000), Files("sub.mk", "t{i}:\n\techo\n", repeat=27000))),
    Shape("ansible", "tasks file of import_role entries 512 KB",
          (Files("roles/r/tasks/main.yml", "- import_role:\n    name: r\n", size=512 * KIB),)),
    Shape("ansible", "playbook repeating include_tasks 256 KB",
          (Files("site.yml", "    - include_tasks: t.yml\n", head="- hosts: all\n  tasks:\n", size=256 * KIB),
           Files("t.yml", "- debug: msg=x\n"))),
    Shape("build_system", "300 CMake files of add_library / target_link_libraries",
          (Files("m{j}/CMakeLists.txt", "add_library(x)\ntarget_link_libraries(x x)\n", size=18 * KIB,
                 copies=MANY),)),
    Shape("build_system", "300 CMake files with add_subdirectory and include",
          (Files("m{j}/CMakeLists.txt", "add_library(x)\ntarget_link_libraries(x x)\nadd_subdirectory(m0)\n"
                 "include(m0/CMakeLists.txt)\n", size=35 * KIB, copies=MANY),)),
    Shape("javascript", "tsconfig.json extending itself 20,000 times with 2,000 paths",
          (Files("tsconfig.json", _tsconfig(20000, 2000)), Files("src/a.ts", "export const a = 1;\n"))),
    Shape("latex", "one line of repeated \\usepackage[ 1 MB",
          (Files("doc/main.tex", "\\usepackage[", size=ONE_FILE, tail="\n"),)),
    Shape("masking", "YAML file of ( lines 1 MB", (Files("conf/a.yaml", "(\n", size=ONE_FILE),)),
    Shape("masking", ".gitlab-ci.yml 1 MB",
          (Files(".gitlab-ci.yml", "job{i}:\n  script:\n    - make test\n  variables:\n    TOKEN: abc\n",
                 size=ONE_FILE),)),
    Shape("masking", "Kubernetes labels: 1 MB",
          (Files("k8s/a.yaml", "  labels:\n    app: handler\n", head="apiVersion: v1\nkind: Pod\nmetadata:\n",
                 size=ONE_FILE),)),
    Shape("masking", "Kubernetes configMapRef: 1 MB",
          (Files("k8s/b.yaml", "        - configMapRef:\n            name: handler\n",
                 head="apiVersion: v1\nkind: Pod\nspec:\n  containers:\n    - envFrom:\n", size=ONE_FILE),)),
    Shape("masking", "Ansible playbook 1 MB",
          (Files("site.yml", "- hosts: all\n  vars:\n    password: x\n  tasks:\n    - debug: msg=x\n",
                 size=ONE_FILE),)),
    Shape("selection", "300 GraphQL files repeating the same definitions (timeout 10)",
          (Files("schema/m{j}.graphql", "type A implements B { a: A }\n", size=40 * KIB, copies=MANY),), timeout=10),
    Shape("selection", "300 Kubernetes files repeating the same definitions (timeout 10)",
          (Files("k8s/m{j}.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: handler\n  labels:\n"
                 "    app: handler\n---\n", size=73 * KIB, copies=MANY),), timeout=10),
    Shape("selection", "300 Terraform files repeating the same definitions (timeout 10)",
          (Files("tf/m{j}.tf", 'resource "a" "b" {\n  x = a.b.x\n}\n', size=47 * KIB, copies=MANY),), timeout=10),
]

# Many changed files, and changed files of megabytes on one line: every
# stage that walks the change's files once per file, or a file's text once
# per byte, or holds all of them at once, shows here.
MANY_FILES: list[Shape] = [
    Shape("tokens", "8 .py files of one 4.5 MB line of nested lists",
          (Files("data/d{j}.py", "[[1, [2, 3]], [4, [5, [6, 7]]], 'ab'], ", head="x = [", tail="]\n",
                 size=4500 * KIB, copies=8),)),
    Shape("pipeline", "10,000 changed two-line .py files",
          (Files("app/p{j}/m.py", "def f():\n    return 1\n", copies=10_000),)),
    Shape("pipeline", "100,000 changed two-line .py files",
          (Files("app/p{j}/m.py", "def f():\n    return 1\n", copies=100_000),)),
    Shape("build_system", "3,000 CMake files each linking common",
          (Files("m{j}/CMakeLists.txt", "add_library(m{j} m.c)\ntarget_link_libraries(m{j} common)\n",
                 copies=3000), Files("common/CMakeLists.txt", "add_library(common c.c)\n"))),
] + [s for s in FINDINGS if s.builder == "selection" and ("Kubernetes" in s.name or "Terraform" in s.name)]

# A change of a million files, run only when asked for (`--shapes million`:
# minutes to make and to run): every stage after the limit that walks the
# changed files once more shows here as seconds.
MILLION_FILES: list[Shape] = [
    Shape("pipeline", "1,000,000 changed two-line .py files (timeout 30)",
          (Files("app/p{j}/m.py", "def f():\n    return 1\n", copies=1_000_000),), timeout=30),
]

# A peak above the memory bound that grows less than this many times when
# the input doubles is a cost per fragment (the rows of many tiny fragments),
# not the square the bound is there to find: noted, not failed.
MEM_LINEAR = 2.6

MODES = ("timed", "cancel")


@dataclass
class Result:
    """A shape's runs of one call: one per caller and mode."""
    shape: Shape
    call: str
    input_bytes: int
    runs: list  # (caller, mode, record, verdict or None)
    # The call alone in a child on the shape and at half its size, run when
    # a peak is above the memory bound: the call's own peak, and how it
    # grows tells a per-fragment cost from a square.
    alone: common.ChildResult | None = None
    half: common.ChildResult | None = None

    @property
    def peak_mib(self) -> float:
        return max((r.get("peak_mib") or 0) - r.get("rss0", 0) for _, _, r, _ in self.runs)


class Sweep:
    def __init__(self, opts):
        self.opts = opts
        self.baseline_mib = 0.0  # the calls' growth on a tiny repository

    def timeout_of(self, shape: Shape) -> int:
        return shape.timeout or self.opts.timeout

    def env(self, tmp):
        env = common.module_env(self.opts.module_path, tmp, few_heaps=False)
        env["QUORVEL_NO_MARKER"] = "1"
        return env

    def inputs(self, repo, rng: str, shape: Shape, callers: list[str], modes=MODES, calls=None):
        """Per caller and mode, one input per call (all the calls at once
        for the "side" caller)."""
        out = []
        calls = calls or self.opts.calls
        timeout = self.timeout_of(shape)
        for caller in callers:
            for mode in modes:
                for group in ([[c] for c in calls] if caller != "side" else [calls]):
                    args = common.call_args(self.opts, group, common.CALLERS[caller], rng,
                                            self.opts.cancel_at if mode == "cancel" else None)
                    args["timeout"] = timeout
                    out.append(((caller, mode, group), (repo, args)))
        return out

    def run_shape(self, shape: Shape, callers: list[str] | None = None) -> list[Result]:
        texts = shape.texts(self.opts.scale)
        size = sum(len(t) for t in texts.values())
        timeout = self.timeout_of(shape)
        by_call = {c: Result(shape, c, size, []) for c in self.opts.calls}
        with common.Scratch(re.sub(r"\W", "", shape.builder)) as tmp:
            repo = tmp / "repo"
            rng = common.make_repo(repo, {"README.md": "notes\n"}, texts)
            keys, inputs = zip(*self.inputs(repo, rng, shape, callers or self.opts.callers))
            # A run still going this long after its limits has already
            # failed; how much longer it would take is not measured.
            wall = len(self.opts.calls) * (timeout + common.LATE_SECS) + self.opts.grace
            results = common.run_children(list(inputs), common.RUN_CALLS, env=self.env(tmp),
                                          as_limit_mib=self.opts.as_limit, wall_secs=wall)
            for (caller, mode, group), res in zip(keys, results):
                grown = res.out.get("peak_in", 0) - res.out.get("rss0", 0)
                for record in common.call_records(res, group, caller):
                    if record["call"] not in by_call:
                        continue
                    record.setdefault("rss0", res.out.get("rss0", 0))
                    verdict = record.get("ended") or common.call_failure(record)
                    growth = (record.get("peak_mib") or 0) - record["rss0"]
                    # Calls side by side hold their peaks at once: only a
                    # call's own peak is held to the bound.
                    record["crossed"] = caller != "side" and growth > self.memory_bound(size) >= grown
                    grown = growth
                    by_call[record["call"]].runs.append((caller, mode, record, verdict))
            heavy = [r for r in by_call.values() if any(rec.get("crossed") for _, _, rec, _ in r.runs)]
            if heavy:
                half = tmp / "half"
                half_rng = common.make_repo(half, {"README.md": "notes\n"}, shape.texts(self.opts.scale / 2))
                for r in heavy:
                    r.alone = self.run_alone(repo, rng, shape, r.call, tmp, wall)
                    r.half = self.run_alone(half, half_rng, shape, r.call, tmp, wall)
        results = list(by_call.values())
        if self.opts.progress:
            print(f"  {shape.builder}: {shape.name}: " + ", ".join(
                f"{r.call} {self.worst_secs(r, 'timed'):.1f}s/{self.worst_secs(r, 'cancel'):.1f}s {r.peak_mib:.0f}MiB"
                for r in results), file=sys.stderr, flush=True)
        return results

    def run_alone(self, repo, rng: str, shape: Shape, call: str, tmp, wall: float) -> common.ChildResult:
        """The call by the main thread with its timeout, alone in a child."""
        [(_, (root, args))] = self.inputs(repo, rng, shape, ["main"], ("timed",), [call])
        return common.run_child(root, common.RUN_CALLS, args, env=self.env(tmp), as_limit_mib=self.opts.as_limit,
                                wall_secs=wall)

    @staticmethod
    def worst_secs(r: Result, mode: str) -> float:
        key = "secs" if mode == "timed" else "after_cancel"
        return max([rec.get(key) or 0 for _, m, rec, _ in r.runs if m == mode] or [0])

    def memory_bound(self, input_bytes: int) -> float:
        return self.baseline_mib + max(self.opts.mem_floor, self.opts.mem_factor * input_bytes / common.MIB)

    def own_growth(self, res: common.ChildResult | None) -> float | None:
        """A call's peak above the baseline when it ran alone in its child."""
        if res is None or res.outcome != "ok" or not res.out.get("calls"):
            return None
        return res.out["calls"][0].get("peak_mib", 0) - res.out.get("rss0", 0) - self.baseline_mib

    def over_memory_bound(self, r: Result) -> bool:
        """The call alone grows above the bound (or did not run alone)."""
        if r.alone is None:
            return False
        own = self.own_growth(r.alone)
        return own is None or own + self.baseline_mib > self.memory_bound(r.input_bytes)

    def growth_at_twice(self, r: Result) -> float | None:
        """How many times the call's own peak growth is at twice the input,
        when that is below MEM_LINEAR (a cost per fragment, not a square);
        None otherwise."""
        full, half = self.own_growth(r.alone), self.own_growth(r.half)
        if full is None or half is None:
            return None
        ratio = full / max(half, 1.0)
        return ratio if ratio < MEM_LINEAR else None

    def verdicts(self, r: Result) -> list[str]:
        bad = []
        for caller, mode, _, verdict in r.runs:
            if verdict and (text := f"{caller} {mode} {verdict}") not in bad:
                bad.append(text)
        if self.over_memory_bound(r) and self.growth_at_twice(r) is None:
            bad.append("memory")
        return bad

    def table_row(self, r: Result) -> tuple[list[str], bool]:
        bad = self.verdicts(r)
        notes = list(bad)
        if self.over_memory_bound(r) and (ratio := self.growth_at_twice(r)) is not None:
            notes.append(f"linear memory ({ratio:.1f}x at twice the input)")
        main = next((rec for caller, mode, rec, _ in r.runs if caller == "main" and mode == "timed"), {})
        # A call that ends before the cancel has no time after it.
        after = [rec["after_cancel"] for _, m, rec, _ in r.runs if m == "cancel" and "after_cancel" in rec]
        cells = [r.shape.builder, r.shape.name, r.call, f"{r.input_bytes / common.MIB:.2f}",
                 f"{self.worst_secs(r, 'timed'):.1f}/{self.timeout_of(r.shape)}",
                 f"{max(after):.1f}" if after else "-", f"{r.peak_mib:.0f}",
                 str(main.get("status", main.get("ended", main.get("error", "-"))))[:24], "; ".join(notes)]
        return cells, bool(bad)


HEADER = ["builder", "shape", "call", "input MB", "worst secs/timeout", "worst secs after cancel", "peak MiB",
          "status", "failure (caller mode verdict)"]


def parse_args(argv):
    p = argparse.ArgumentParser(prog="sweep builders", description=__doc__.split("\n\n")[0])
    p.add_argument("--builders", help="comma-separated builder names (default: every builder, masking, selection, "
                                      "pipeline)")
    p.add_argument("--shapes", choices=["forms", "findings", "many", "million", "all"], default="all",
                   help="the builders' repeated forms, the reviews' shapes, the many-file shapes, the million-file "
                        "change, or all but the million-file change (default)")
    common.add_call_options(p, timeout=5, callers=",".join(common.CALLERS))
    p.add_argument("--jobs", type=int, default=2, help="shapes run side by side (default 2)")
    p.add_argument("--cancel-at", type=float, default=1.0, help="when the token is cancelled, seconds (default 1)")
    p.add_argument("--scale", type=float, default=1.0, help="scales every file's size (default 1)")
    p.add_argument("--as-limit", type=int, default=4096,
                   help="address space a child may map above the imported module, MiB (default 4096)")
    p.add_argument("--grace", type=float, default=5.0,
                   help="a child is killed when an input's calls run this many seconds past their limits (default 5)")
    p.add_argument("--mem-factor", type=float, default=64.0,
                   help="a row fails when its peak grows above the calls' baseline by more than this many times "
                        f"the input (default 64), unless it grows less than {MEM_LINEAR} times when the input "
                        "doubles")
    p.add_argument("--mem-floor", type=float, default=400.0, help="... and by more than this many MiB (default 400)")
    p.add_argument("--module-path", help="directory holding the _quorvel module to import (default: PYTHONPATH)")
    p.add_argument("--findings", help="append the failing rows to this file")
    p.add_argument("--progress", action="store_true", help="print each shape on stderr as it ends")
    p.add_argument("--list", action="store_true", help="list the shapes and exit")
    opts = p.parse_args(argv)
    common.check_call_options(p, opts)
    return opts


def registry_builders() -> list[str]:
    """The builder names of the engine's registries, in their order."""
    text = (common.SOURCE_DIR / "src/edges/mod.cpp").read_text()
    return re.findall(r"&make_(\w+)_edge_builder", text)


def select_shapes(opts) -> tuple[list[Shape], list[str]]:
    registry = registry_builders()
    missing = [b for b in registry if b not in FORMS]
    groups = {"forms": _forms_shapes(), "findings": FINDINGS, "many": MANY_FILES, "million": MILLION_FILES}
    shapes = []
    for name, group in groups.items():
        if opts.shapes == name or (opts.shapes == "all" and name != "million"):
            shapes += [s for s in group if s not in shapes]
    if opts.builders:
        wanted = set(opts.builders.split(","))
        shapes = [s for s in shapes if s.builder in wanted]
    return shapes, missing


def main(argv: list[str]) -> int:
    opts = parse_args(argv)
    shapes, missing = select_shapes(opts)
    if opts.list:
        for s in shapes:
            texts = s.texts(opts.scale)
            size = sum(map(len, texts.values())) / common.MIB
            print(f"{s.builder:20} {s.name:60} {len(texts):6} files {size:7.2f} MB")
        return 0
    common.limit_own_memory()
    sweep = Sweep(opts)
    started = time.monotonic()
    tiny = Shape("baseline", "tiny", (Files("app/a.py", "def a():\n    return 1\n"),))
    base = sweep.run_shape(tiny, ["main"])
    if failed := [v for r in base for *_, v in r.runs if v]:
        print(f"the module does not run: {failed}", file=sys.stderr)
        return 2
    sweep.baseline_mib = max(r.peak_mib for r in base)
    print(f"baseline growth {sweep.baseline_mib:.0f} MiB; {len(shapes)} shapes x {len(opts.calls)} calls from "
          f"{','.join(opts.callers)}; timeout {opts.timeout} s, cancel at {opts.cancel_at:g} s, "
          f"address-space budget {opts.as_limit} MiB", flush=True)
    with ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        done = [r for rs in pool.map(sweep.run_shape, shapes) for r in rs]
    unlisted = [[b, "(no forms)", "-", "-", "-", "-", "-", "-", "builder without a row in the sweep table"]
                for b in missing]
    return common.report(HEADER, [sweep.table_row(r) for r in done], unlisted, findings=opts.findings,
                         title="sweep builders", started=started)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
