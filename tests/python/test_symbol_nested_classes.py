"""Python nested classes are definitions of their own wherever they stand in
their outer class: the symbol road finds them by Outer.Inner and the context
document labels them. Python's ast says where each class lies."""
import ast
import json

import pytest

import _quorvel as q

TWO_LEVELS = """\
class Outer:
    x = 1

    class Mid:
        y = 2

        class Inner:
            size = 1
"""

# shape -> (query, (text, its replacement) inside the queried class, source)
SHAPES = {
    "last, after a method (a Django Meta)": (
        "Model.Meta", ('ordering = ["name"]', 'ordering = ["-name"]'), """\
from django.db import models


class Model(models.Model):
    name = models.CharField()

    def save(self):
        return 1

    class Meta:
        ordering = ["name"]
"""),
    "last and only member": (
        "Article.Meta", ('verbose_name = "article"', 'verbose_name = "post"'), """\
class Article:
    title = "x"

    class Meta:
        ordering = ["title"]
        verbose_name = "article"
"""),
    "first": ("Outer.Inner", ("size = 1", "size = 2"), """\
class Outer:
    class Inner:
        size = 1

    def run(self):
        return 2
"""),
    "middle": ("Outer.Inner", ("size = 1", "size = 2"), """\
class Outer:
    def first(self):
        return 1

    class Inner:
        size = 1

    def last(self):
        return 2
"""),
    "decorated dataclass, last in a decorated class": (
        "Config.Limits", ("size: int = 1", "size: int = 2"), """\
from dataclasses import dataclass


@dataclass
class Config:
    name: str = "x"

    @dataclass
    class Limits:
        size: int = 1
"""),
    "two levels, both last": ("Mid.Inner", ("size = 1", "size = 2"), TWO_LEVELS),
    "middle level of two": ("Outer.Mid", ("y = 2", "y = 3"), TWO_LEVELS),
}


def class_lines(source, owner, name):
    """Where the walk's fragment of class `name` inside `owner` lies: from its
    first decorator to its end, or up to the line before its first nested
    definition when it has one (a class with members shows its header)."""
    def start(node):
        return min([node.lineno] + [d.lineno for d in node.decorator_list])

    for outer in ast.walk(ast.parse(source)):
        if not (isinstance(outer, ast.ClassDef) and outer.name == owner):
            continue
        for node in outer.body:
            if isinstance(node, ast.ClassDef) and node.name == name:
                nested = [start(n) for n in ast.walk(node) if n is not node
                          and isinstance(n, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef))]
                end = min(nested) - 1 if nested else node.end_lineno
                return f"{start(node)}-{end}"
    raise AssertionError(f"no class {owner}.{name}")


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_nested_class_is_found_and_labelled(git_repo, shape):
    query, (old, new), source = SHAPES[shape]
    owner, name = query.split(".")
    repo = git_repo({"app/models.py": source, "app/use.py": f"from app.models import {owner}\n"})
    lines = class_lines(source, owner, name)

    doc = json.loads(q.build_impact(repo.root, "", symbol=query))
    assert [(d["path"], d["symbol"], d["lines"], d["kind"]) for d in doc["changed"]] == [
        ("app/models.py", name, lines, "class")]

    # A change inside the nested class: its item carries the class's name.
    assert source.count(old) == 1
    changed = source.replace(old, new)
    repo.commit("change", {"app/models.py": changed})
    assert class_lines(changed, owner, name) == lines
    context = q.build_diff_context(repo.root, "HEAD~1..HEAD")
    items = [(i["lines"], i.get("symbol"), i["kind"]) for i in context["fragments"]
             if i["path"] == "app/models.py" and i.get("role") == "changed"]
    assert (lines, name, "class") in items
