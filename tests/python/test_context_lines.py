"""Every item of a context document shows exactly the lines its range names.

The oracle is the file itself, read here and cut at its line feeds (CR LF read
as LF, as the engine reads files): an item's content is the file's lines
start..end joined by a line feed, with at most one more line feed ending it.
An excerpt's elision line stands for lines outside the range and is left out
before the comparison.
"""
import re

import pytest

import _quorvel as q

ELISION = re.compile(r"^\u2026 \[\d+ more lines of this change\]$")


def numbered(prefix, count, blank_every):
    return [("" if i % blank_every == 0 else f"{prefix} {i}") for i in range(1, count + 1)]


def text_file(lines, eol="\n"):
    return eol.join(lines) + eol


def markdown(eol="\n"):
    # Sections end in one, two or no blank lines; the file ends in two.
    lines = ["# One", "alpha", "", "# Two", "beta", "", "", "# Three", "gamma",
             "# Four", "delta", "", "", ""]
    return text_file(lines, eol)


def python_source(eol="\n"):
    lines = ["import os", "", "", "def first(x):", "    y = x + 1", "", "    return y", "", "",
             "class Box:", "    size = 1", "", "    def grow(self):", "        self.size += 1", "",
             "    def shrink(self):", "        self.size -= 1", "", "",
             "VALUE = first(2)", "", "OTHER = VALUE", "", ""]
    return text_file(lines, eol)


# name -> (files of the first commit, files of the second commit)
REPOSITORIES = {
    "lf": (
        {"doc.md": markdown(), "notes.txt": text_file(numbered("line", 450, 40) + [""] * 2),
         "app.py": python_source()},
        {"doc.md": markdown().replace("alpha", "alpha2").replace("beta", "beta2").replace("delta", "delta2"),
         "notes.txt": text_file([l.replace("line 150", "changed 150").replace("line 250", "changed 250")
                                 .replace("line 430", "changed 430") for l in numbered("line", 450, 40)]
                                + [""] * 2),
         "app.py": python_source().replace("x + 1", "x + 2").replace("size -= 1", "size -= 2")},
    ),
    "crlf": (
        {"doc.md": markdown("\r\n"), "notes.txt": text_file(numbered("row", 420, 25), "\r\n"),
         "app.py": python_source("\r\n")},
        {"doc.md": markdown("\r\n").replace("gamma", "gamma2").replace("beta", "beta2"),
         "notes.txt": text_file([l.replace("row 199", "new 199").replace("row 201", "new 201")
                                 for l in numbered("row", 420, 25)], "\r\n"),
         "app.py": python_source("\r\n").replace("size += 1", "size += 3")},
    ),
}


def file_lines(root, rel):
    with open(f"{root}/{rel}", "rb") as handle:
        return handle.read().decode("utf-8").replace("\r\n", "\n").split("\n")


def check_items(root, doc):
    for item in doc["fragments"]:
        start, end = (int(n) for n in item["lines"].split("-"))
        want = file_lines(root, item["path"])[start - 1:end]
        assert len(want) == end - start + 1, item
        shown = item["content"].split("\n")
        if item["kind"] == "excerpt":
            shown = [line for line in shown if not ELISION.match(line)]
        if len(shown) == len(want) + 1 and shown[-1] == "":
            shown.pop()  # the line feed that ends the last line
        assert shown == want, (item["path"], item["lines"], item["kind"])


def documents(root):
    yield q.build_diff_context(root, "HEAD~1..HEAD", full=True)
    state = q.compute_scored_state(root, "HEAD~1..HEAD")
    for budget in (300, 1200, 40000):
        yield q.build_diff_context(root, "HEAD~1..HEAD", budget_tokens=budget)
        yield q.select_with_params(state, budget_tokens=budget)


@pytest.mark.parametrize("name", sorted(REPOSITORIES))
def test_every_item_holds_the_lines_of_its_range(git_repo, name):
    first, second = REPOSITORIES[name]
    repo = git_repo(first, name=name)
    repo.commit("change", second)
    merged_sections = False
    for doc in documents(repo.root):
        assert doc["fragments"]
        check_items(repo.root, doc)
        for item in doc["fragments"]:
            if item["path"] == "doc.md" and item.get("content", "").count("# ") >= 2:
                merged_sections = True
    # The merging of adjacent pieces was exercised, not only lone fragments.
    assert merged_sections
