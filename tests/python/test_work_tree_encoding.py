"""A work-tree file with a working-tree-encoding attribute (UTF-16, UTF-32...)
holds other bytes on disk than git reads: git converts it to UTF-8 whenever
it reads it from the work tree, so its diff shows the edited line. Every road
that reads the file reads it as git converts it, and the edit git shows is in
the context document (default and full), the locate document, the impact
report and the hook's reviews, wherever the attribute is set."""
import json
import subprocess

import pytest

import _quorvel as q

UTIL = "def helper(x):\n    return x + 1\n"
EDITED = "def helper(x):\n    total = x + 2  # edited in the work tree\n    return total\n"
CALLER = "from lib.util import helper\n\n\ndef use_a(v):\n    return helper(v)\n"

# git's encoding name -> Python's codec (which writes the byte-order mark that
# git asks of UTF-16 and UTF-32 and leaves it out of UTF-16LE, as git asks).
ENCODINGS = {"UTF-16LE": "utf-16-le", "UTF-16": "utf-16", "UTF-32": "utf-32"}

# Where the attribute is set: the top-level attributes, a subdirectory's, or
# a macro that the top-level attributes define.
PLACES = {
    "root": lambda enc: {".gitattributes": f"lib/*.py working-tree-encoding={enc}\n"},
    "subdirectory": lambda enc: {"lib/.gitattributes": f"*.py working-tree-encoding={enc}\n"},
    "macro": lambda enc: {".gitattributes": f"[attr]wide working-tree-encoding={enc}\nlib/*.py wide\n"},
}

pytestmark = pytest.mark.usefixtures("no_marker")


def encoded_repo(git_repo, encoding, place):
    repo = git_repo(PLACES[place](encoding))
    codec = ENCODINGS[encoding]
    repo.write_files({"lib/__init__.py": "", "app/__init__.py": "", "app/a.py": CALLER})
    (repo.path / "lib" / "util.py").write_bytes(UTIL.encode(codec))
    repo.commit("encoded helper")
    (repo.path / "lib" / "util.py").write_bytes(EDITED.encode(codec))
    return repo


def added_lines(repo):
    # git's own reading of the edit, the oracle of every road below.
    diff = subprocess.run(["git", "diff", "HEAD", "--", "lib/util.py"], cwd=repo.path, capture_output=True,
                          text=True, check=True).stdout
    return [line[1:] for line in diff.splitlines() if line.startswith("+") and not line.startswith("+++")]


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_every_road_reads_the_edit_as_git_converts_it(git_repo, encoding, place):
    repo = encoded_repo(git_repo, encoding, place)
    added = added_lines(repo)
    assert "    total = x + 2  # edited in the work tree" in added

    for full in (False, True):
        doc = q.build_diff_context(repo.root, "", full=full)
        contents = [f["content"] for f in doc["fragments"] if f["path"] == "lib/util.py"]
        assert any(all(line in c for line in added) for c in contents), (full, doc["fragments"])

    located = json.loads(q.build_locate(repo.root, ""))
    spans = [tuple(map(int, i["lines"].split("-"))) for i in located["items"] if i["path"] == "lib/util.py"]
    assert any(start <= 2 <= end for start, end in spans), located["items"]

    report = json.loads(q.build_impact(repo.root, ""))
    (changed,) = [d for d in report["changed"] if d.get("symbol") == "helper"]
    assert changed["path"] == "lib/util.py"
    assert [(c["path"], c.get("symbol")) for c in changed["callers"]] == [("app/a.py", "use_a")]
    assert "read_failed" not in report.get("limits", [])

    # The hook's reviews of the change, after `git diff` and after a search
    # for the edited name, name the edited definition with its whole span.
    for tool, given in (("Bash", {"command": "git diff"}), ("Grep", {"pattern": "def helper"})):
        event = json.dumps({"session_id": tool, "cwd": repo.root, "tool_name": tool, "tool_input": given})
        answer = json.loads(q.hook_respond("posttooluse", event))["hookSpecificOutput"]["additionalContext"]
        assert f"lib/util.py::helper (1-{EDITED.count(chr(10))})" in answer and "app/a.py::use_a" in answer, answer


# Work-tree bytes that git cannot convert from the file's encoding: git takes
# them as they are (UTF-16 on disk, NULs and all) and its diff calls the file
# binary. Each: the attribute's encoding and the bytes written.
UNCONVERTIBLE = {
    "stray byte": ("UTF-16", EDITED.encode("utf-16") + b"A"),
    "lone surrogate": ("UTF-16", EDITED.encode("utf-16")[:-2] + "\ud800".encode("utf-16-le", "surrogatepass")
                       + EDITED.encode("utf-16")[-2:]),
    "byte-order mark against the encoding": ("UTF-16LE", b"\xff\xfe" + EDITED.encode("utf-16-le")),
}
GIT_DIFF = ["diff", "--no-color", "--no-ext-diff", "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/"]


@pytest.mark.parametrize("case", UNCONVERTIBLE)
def test_a_file_git_cannot_convert_reads_as_git_reads_it(git_repo, case):
    encoding, data = UNCONVERTIBLE[case]
    repo = encoded_repo(git_repo, encoding, "root")
    (repo.path / "lib" / "util.py").write_bytes(data)
    # git's own diff: the file is binary, and git says why on standard error.
    shown = subprocess.run(["git", *GIT_DIFF], cwd=repo.path, capture_output=True, check=True)
    assert b"Binary files a/lib/util.py and b/lib/util.py differ\n" in shown.stdout
    assert shown.stderr, shown

    patch, _, _ = q.get_raw_diff_text(repo.root, "")
    assert patch.encode() == shown.stdout and "\0" not in patch

    for full in (False, True):
        doc = q.build_diff_context(repo.root, "", full=full)
        assert "lib/util.py" in doc["changed_files"], doc["changed_files"]
        assert not [f for f in doc["fragments"] if f["path"] == "lib/util.py"]

    # The new side could not be read as text: nothing in it reads as removed.
    report = json.loads(q.build_impact(repo.root, ""))
    assert not [d for d in report["changed"] if d.get("kind") == "removed"], report["changed"]
    assert "lib/util.py" in report["changed_files"], report
