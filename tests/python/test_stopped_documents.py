"""The documents of a stopped run of many changed files: every changed file
is still listed (git's listing is the oracle), those the run never placed as
files without fragments, and the impact document's trim caps the list as a
measure of the whole document would."""
import json

import pytest

import _quorvel as q

RANGE = "HEAD~1..HEAD"
COUNT = 400


@pytest.fixture
def many(git_repo):
    repo = git_repo({"app/util.py": "def helper(x):\n    return x\n", "docs/old.md": "see app/util.py\n",
                     "docs/moved.md": "text\n"})
    for j in range(COUNT):
        repo.write(f"app/p{j}/m.py", f"from app.util import helper\n\n\ndef f{j}():\n    return helper({j})\n")
    repo.write("app/util.py", "def helper(x):\n    return x + 1\n")
    repo.git("rm", "-q", "docs/old.md")
    repo.git("mv", "docs/moved.md", "docs/here.md")
    repo.commit("many")
    return repo


def listed(repo, statuses):
    rows = [line.split("\t") for line in repo.git("diff", "--name-status", "-M", RANGE).splitlines()]
    return sorted(row[-1] for row in rows if row[0][0] in statuses)


@pytest.mark.parametrize("stop", [("QUORVEL_TEST_DEADLINE_EXPIRED", "1"), ("QUORVEL_TEST_DEADLINE_AFTER_POLLS", "40")],
                         ids=["expired", "after_some_polls"])
def test_a_stopped_locate_lists_each_changed_file_once_as_placed_or_not(many, no_marker, monkeypatch, stop):
    monkeypatch.setenv(*stop)
    doc = json.loads(q.build_locate(many.root, RANGE, timeout=60))
    coverage = doc["coverage"]
    assert "deadline" in coverage["limit_reasons"], coverage
    changed = doc["changed_files"]
    assert sorted(changed) == listed(many, "AMR")
    without = coverage.get("no_fragment_changed_files", [])
    unrepresented = coverage.get("unrepresented_changed_files", [])
    shown = {item["path"] for item in doc["items"]}
    # Each changed file is in exactly one of the three, in the listing's order.
    assert sorted(without + unrepresented + sorted(shown & set(changed))) == sorted(changed)
    assert without == [p for p in changed if p in set(without)]
    if stop[0].endswith("EXPIRED"):
        assert without, "the stop left files unplaced"


def test_a_stopped_impact_caps_its_list_of_changed_files_as_the_whole_measure_would(many, no_marker, monkeypatch):
    monkeypatch.setenv("QUORVEL_TEST_DEADLINE_EXPIRED", "1")
    doc = json.loads(q.build_impact(many.root, RANGE))
    assert "deadline" in doc["limits"] and doc["changed"] == [] and "stale_references" not in doc, doc
    added_or_modified = listed(many, "AMR")
    assert len(doc["changed_files"]) == 24
    assert set(doc["changed_files"]) <= set(added_or_modified)
    assert doc["changed_files_omitted"] == len(added_or_modified) - 24
    assert doc["deleted_files"] == listed(many, "D")
    # Within its budget the document is written whole.
    whole = json.loads(q.build_impact(many.root, RANGE, budget=1_000_000))
    assert sorted(whole["changed_files"]) == added_or_modified and "changed_files_omitted" not in whole


def binary_by_git(repo):
    rows = [line.split("\t") for line in repo.git("diff", "--numstat", "-M", RANGE).splitlines()]
    return {row[-1] for row in rows if row[0] == "-"}


@pytest.mark.parametrize("stop", [("QUORVEL_TEST_DEADLINE_EXPIRED", "1"), ("QUORVEL_TEST_DEADLINE_AFTER_POLLS", "40")],
                         ids=["expired", "after_some_polls"])
def test_a_stop_while_the_patch_is_read_calls_no_text_file_binary(many, no_marker, monkeypatch, stop):
    # The files the stopped reader never reached have no hunk; that is no
    # sign of binary content, which git's numstat decides.
    monkeypatch.setenv(*stop)
    binary = binary_by_git(many)
    context = q.build_diff_context(many.root, RANGE)
    said = {c["path"] for c in context["changes"] if c.get("no_lines") == "binary"}
    assert said <= binary, sorted(said - binary)[:5]
    impact = json.loads(q.build_impact(many.root, RANGE))
    said = {e["path"] for e in impact.get("lineless_changes", []) if e["reason"] == "binary"}
    assert said <= binary, sorted(said - binary)[:5]
