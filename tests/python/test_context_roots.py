"""A repository subdirectory opened as the root restricts every function to
it, whatever its name: one named like an option or like pathspec magic is a
directory as any other, never read as an option or as magic. Git itself,
asked with a literal pathspec, says which changed files lie below it."""
import json

import pytest

import _quorvel as q

NAMES = ["-docs", "--cached", ":(glob)x", ":!x", "*"]


def _changed_files_of(function, root):
    if function == "build_diff_context":
        return q.build_diff_context(root, "HEAD")["changed_files"]
    if function == "build_diff_context(full)":
        return q.build_diff_context(root, "HEAD", full=True)["changed_files"]
    if function == "build_locate":
        return json.loads(q.build_locate(root, "HEAD"))["changed_files"]
    if function == "build_impact":
        return json.loads(q.build_impact(root, "HEAD"))["changed_files"]
    if function == "compute_scored_state":
        return q.select_with_params(q.compute_scored_state(root, "HEAD"))["changed_files"]
    if function == "get_raw_diff_text":
        text = q.get_raw_diff_text(root, "HEAD")[0]
        return sorted(line.split(" b/", 1)[1] for line in text.splitlines() if line.startswith("diff --git "))
    raise AssertionError(function)


FUNCTIONS = ["build_diff_context", "build_diff_context(full)", "build_locate", "build_impact",
             "compute_scored_state", "get_raw_diff_text"]


pytestmark = pytest.mark.usefixtures("no_marker")


@pytest.fixture
def repo(git_repo):
    files = {"top.py": "def top():\n    return 0\n", "x/other.py": "def other():\n    return 0\n"}
    for name in NAMES:
        files[f"{name}/mod.py"] = "def inner():\n    return 1\n"
    r = git_repo(files)
    for path in files:
        r.write(path, files[path].replace("return", "return 1 +"))
    return r


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("name", NAMES)
def test_a_subdirectory_named_like_an_option_or_magic_is_a_root(repo, name, function):
    expected = sorted(repo.git("diff", "--name-only", "HEAD", "--", f":(literal){name}").split("\n")[:-1])
    assert expected == [f"{name}/mod.py"]
    assert sorted(_changed_files_of(function, str(repo.path / name))) == expected


@pytest.mark.parametrize("name", NAMES)
def test_the_project_graph_of_such_a_subdirectory(repo, name):
    pg = q.build_project_graph(str(repo.path / name))
    nodes = json.loads(q.graph_to_json_string(pg, "file"))["nodes"]
    assert [n["path"] for n in nodes] == ["mod.py"]
