"""The Python import reader agrees with Python's own parser on well-formed code."""
import ast

from hypothesis import given, settings, strategies as st

from binding_probe import needs_hook, probe

pytestmark = needs_hook

IDENT = st.sampled_from(["os", "pkg", "util", "models", "a", "b", "core", "x1", "données", "_priv"])
DOTTED = st.lists(IDENT, min_size=1, max_size=3).map(".".join)


def ast_bindings(source: str):
    """Local name -> [module, imported name or None], last statement winning."""
    nodes = [n for n in ast.walk(ast.parse(source)) if isinstance(n, (ast.Import, ast.ImportFrom))]
    bindings, stars = {}, []
    for node in sorted(nodes, key=lambda n: (n.lineno, n.col_offset)):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname:
                    bindings[alias.asname] = [alias.name, None]
                else:
                    head = alias.name.split(".")[0]
                    bindings[head] = [head, None]
        else:
            module = "." * node.level + (node.module or "")
            for alias in node.names:
                if alias.name == "*":
                    stars.append(module)
                else:
                    bindings[alias.asname or alias.name] = [module, alias.name]
    return bindings, stars


BLANK = st.sampled_from([" ", " ", "\t", "  ", " \t"])
# Comments that would read as names if kept: commas, "as", parentheses.
COMMENT = st.sampled_from(["", "", "  # note", "\t# see a, b as c (d", "  #", " # x)"])


@st.composite
def import_statement(draw):
    """One import statement; every line that may carry a comment gets one."""
    names = draw(st.lists(st.tuples(IDENT, st.one_of(st.none(), IDENT)), min_size=1, max_size=4))
    pieces = [n if a is None else f"{n}{draw(BLANK)}as{draw(BLANK)}{a}" for n, a in names]
    if draw(st.booleans()):
        parts = [f"{d} as {a}" if a else d for d, a in
                 zip(draw(st.lists(DOTTED, min_size=len(names), max_size=len(names))), [a for _, a in names])]
        return "import" + draw(BLANK) + ", ".join(parts), draw(COMMENT)
    level = draw(st.integers(0, 3))
    module = draw(st.one_of(DOTTED, st.just(""))) if level else draw(DOTTED)
    head = f"from{draw(BLANK)}{'.' * level}{module}{draw(BLANK)}import{draw(BLANK)}"
    if draw(st.integers(0, 5)) == 0:
        return head + "*", draw(COMMENT)
    layout = draw(st.sampled_from(["flat", "parens", "parens_lines", "backslash"]))
    if layout == "flat":
        return head + ", ".join(pieces), draw(COMMENT)
    if layout == "parens":
        return head + "(" + ", ".join(pieces) + ")", draw(COMMENT)
    if layout == "parens_lines":
        trailing = "," if draw(st.booleans()) else ""
        lines = [head + "(" + draw(COMMENT)]
        lines += ["    " + p + ("," if i + 1 < len(pieces) else trailing) + draw(COMMENT) for i, p in enumerate(pieces)]
        return "\n".join(lines) + "\n)", draw(COMMENT)
    return head + ", \\\n    ".join(pieces), draw(COMMENT)


@st.composite
def simple_statement_line(draw):
    """Import statements joined by ";" on one logical line, then its comment."""
    joined = [draw(import_statement()) for _ in range(draw(st.integers(1, 3)))]
    if draw(st.integers(0, 3)) == 0:
        joined.append(("value = 1", ""))
    return (draw(BLANK) + ";" + draw(BLANK)).join(s for s, _ in joined) + joined[-1][1]


@st.composite
def program(draw):
    lines = []
    for stmt in draw(st.lists(simple_statement_line(), min_size=1, max_size=6)):
        where = draw(st.sampled_from(["top", "def", "try"]))
        if where == "top":
            lines.append(stmt)
        elif where == "def":
            lines.append("def f():\n" + "\n".join("    " + l for l in stmt.split("\n")) + "\n    return 1")
        else:
            lines.append("try:\n" + "\n".join("    " + l for l in stmt.split("\n")) + "\nexcept ImportError:\n    pass")
        if draw(st.booleans()):
            lines.append("value = compute(1, (2, 3))")
    return "\n".join(lines) + "\n"


@settings(max_examples=300, deadline=None)
@given(program())
def test_agrees_with_ast(source):
    bindings, stars = ast_bindings(source)
    got = probe("python_imports", text=source)
    assert got["bindings"] == bindings
    assert got["star_modules"] == stars


def test_agrees_with_ast_on_a_hand_written_module():
    source = '''"""Docs."""
from __future__ import annotations

import os.path
import json as _json, re
from typing import (
    Any,
    Optional as Opt,
)
from . import sibling
from ..pkg.mod import thing as other_thing, \\
    second

if os.environ.get("X"):
    from .compat import *
else:
    import collections.abc as cabc


class Loader:
    def load(self):
        from .lazy import heavy
        return heavy
'''
    bindings, stars = ast_bindings(source)
    got = probe("python_imports", text=source)
    assert got["bindings"] == bindings and got["star_modules"] == stars


# ---- Relative imports against importlib ----

PACKAGE_FILES = ["pkg/__init__.py", "pkg/d.py", "pkg/a/__init__.py", "pkg/a/b.py", "pkg/a/c/__init__.py",
                 "pkg/a/c/deep.py", "pkg/a/c/e.py", "pkg/z/__init__.py"]


def test_relative_imports_agree_with_importlib(tmp_path):
    import importlib.util

    queries, expected = [], []
    for importer in PACKAGE_FILES:
        package = importer.rsplit("/", 1)[0].replace("/", ".")
        depth = package.count(".") + 1
        for dots in range(1, depth + 1):
            for name in ["", "a", "b", "c", "d", "e", "a.c", "c.deep", "missing"]:
                spec = "." * dots + name
                module = importlib.util.resolve_name(spec, package)
                base = module.replace(".", "/")
                found = next((c for c in (base + ".py", base + "/__init__.py") if c in PACKAGE_FILES), None)
                queries.append([importer, spec])
                expected.append(found)
    answers = probe("resolve", root=str(tmp_path), files=PACKAGE_FILES, queries=queries)
    for (importer, spec), want, got in zip(queries, expected, answers):
        if want is None:
            assert got["kind"] == "unresolved", (importer, spec, got)
        else:
            assert got == {"kind": "resolved", "paths": [want]}, (importer, spec, got)
