"""A changed line above a document's first heading (setext headings and front
matter among such lines), or above a configuration file's first table, is shown
in the context document like any other changed line, with or without a final
line feed and with CR LF line ends; and no item of such a file ends past its
last line. git's own diff is the oracle of the added lines, git's blob of the
file's line count."""
import re

import pytest

import _quorvel as q

BADGES = ('<p align="center">\n  <img src="docs/logo.png" alt="logo" width="120">\n</p>\n\n'
          '<h1 align="center">Project</h1>\n\n'
          + "".join(f"[![badge {i}](https://img.invalid/b{i}.svg)](https://ci.invalid/{i})\n" for i in range(1, 10))
          + "\nA tool that does one thing well, with a preamble\nlong enough to matter.\n\n")

# path -> (text of the first commit, text of the second), "\n" line ends.
FILES = {
    # Lines added above the first ATX heading, as on a real project's README.
    "README.md": ("# Project\n\nSome text.\n\n## Usage\n\nrun it\n",
                  BADGES + "# Project\n\nSome text.\n\n## Usage\n\nrun it\n"),
    # A setext title and its paragraph above the first ATX heading.
    "docs/setext.md": ("Title\n=====\n\nIntro.\n\n# Usage\n\nrun\n",
                       "Title Two\n=========\n\nIntro, now longer.\nAnd a second line.\n\n# Usage\n\nrun\n"),
    "docs/sub.md": ("Sub\n---\ntext\n\n# Next\nmore\n",
                    "Sub changed\n-----------\ntext changed\n\n# Next\nmore\n"),
    # Front matter above the first heading.
    "docs/page.md": ("---\ntitle: Old\n---\n\n# Heading\ntext\n",
                     "---\ntitle: New\nauthor: someone\n---\n\n# Heading\ntext\n"),
    # Keys above the first of two tables.
    "Cargo.toml": ('name = "demo"\nversion = "1.0.0"\n\n[dependencies]\nserde = "1"\n\n[features]\ndefault = []\n',
                   'name = "demo"\nversion = "1.1.0"\nedition = "2021"\n\n[dependencies]\nserde = "1"\n\n'
                   '[features]\ndefault = []\n'),
    "setup.ini": ("top = 1\n[a]\nk = 1\n[b]\nk = 2\n", "top = 2\nmore = 3\n[a]\nk = 1\n[b]\nk = 2\n"),
    "config.yaml": ("# settings\nname: x\nlist:\n  - a\n", "# settings, changed\n# a second note\nname: x\nlist:\n  - a\n"),
}


def shaped(text, eol):
    if eol == "no-final-newline":
        return text.rstrip("\n")
    if eol == "crlf":
        return text.replace("\n", "\r\n")
    return text


HUNK = re.compile(r"^@@ -\d+(?:,\d+)? \+(\d+)(?:,\d+)? @@")


def added_lines(repo, path):
    """(line number, text) of each line git's diff adds to `path`."""
    out, line = [], None
    for row in repo.git("diff", "-U0", "--no-color", "--no-ext-diff", "HEAD~1", "HEAD", "--", path).split("\n"):
        if m := HUNK.match(row):
            line = int(m.group(1))
        elif line is not None and row.startswith("+"):
            out.append((line, row[1:].rstrip("\r")))
            line += 1
    return out


def line_count(repo, path):
    text = repo.git("show", f"HEAD:{path}")
    return text.count("\n") + (0 if text.endswith("\n") or not text else 1)


def documents(root):
    yield "default", q.build_diff_context(root, "HEAD~1..HEAD")
    yield "budget", q.build_diff_context(root, "HEAD~1..HEAD", budget_tokens=200_000)
    yield "full", q.build_diff_context(root, "HEAD~1..HEAD", full=True, budget_tokens=200_000)


@pytest.mark.parametrize("eol", ["lf", "no-final-newline", "crlf"])
def test_every_added_line_above_the_first_heading_or_table_is_shown(git_repo, eol):
    repo = git_repo({path: shaped(before, eol) for path, (before, _) in FILES.items()}, name=eol)
    repo.commit("change", {path: shaped(after, eol) for path, (_, after) in FILES.items()})
    added = {path: added_lines(repo, path) for path in FILES}
    assert all(added.values()), added
    assert len(added["README.md"]) >= 19
    past_end, missing = [], []
    for name, doc in documents(repo.root):
        for path, lines in added.items():
            items = [(tuple(int(n) for n in f["lines"].split("-")), f["content"].replace("\r", ""))
                     for f in doc["fragments"] if f["path"] == path]
            last = line_count(repo, path)
            past_end += [(name, path, span, last) for span, _ in items if not 1 <= span[0] <= span[1] <= last]
            # A blank line holds nothing to show: fragments leave blank lines
            # at their edges out.
            missing += [(name, path, n, text) for n, text in lines if text.strip() and
                        not any(start <= n <= end and text in content for (start, end), content in items)]
    assert not past_end
    assert not missing
