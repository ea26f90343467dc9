"""The ignore evaluation behind withheld_paths and the change inventory: it
leaves nothing behind in the temporary directory, and when it cannot give a
reliable answer no call answers as if nothing were ignored: each raises the
GitError that says why."""
import json
import os
import stat

import pytest

import _quorvel as q
from conftest import SQUATTING_KINDS, squat

PATHS = ["src/a.py", "docs/readme.md"]


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """TMPDIR pointing at an empty directory of the test's own."""
    tmp = tmp_path / "tmpdir"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    return tmp


def test_ignore_rules_apply_and_nothing_is_left_behind(git_repo, private_tmp):
    repo = git_repo({".quorvel/ignore": "*.md\n", "sub/.quorvel/ignore": "/gen\n"})
    assert q.withheld_paths(repo.root, PATHS + ["sub/gen", "gen"]) == ["docs/readme.md", "sub/gen"]
    assert list(private_tmp.iterdir()) == []


def test_plain_directory_is_checked_through_a_scratch_repository(tmp_path, private_tmp):
    plain = tmp_path / "plain"
    (plain / ".quorvel").mkdir(parents=True)
    (plain / ".quorvel" / "ignore").write_text("*.md\n")
    assert q.withheld_paths(str(plain), PATHS) == ["docs/readme.md"]
    assert list(private_tmp.iterdir()) == []


def _missing(tmp_path, monkeypatch):
    where = tmp_path / "does-not-exist"
    return where, f"io error: cannot use the temporary directory {where}: No such file or directory (os error 2)"


def _open_to_others_without_a_private_one(tmp_path, monkeypatch):
    where = tmp_path / "shared"
    where.mkdir()
    where.chmod(0o777)  # others could swap what is made in it
    monkeypatch.setenv("HOME", "relative")
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    return where, f"io error: the temporary directory {where} is not the user's alone, and there is no private one"


UNUSABLE_TMPDIRS = [_missing, _open_to_others_without_a_private_one]

# Every road that takes its change through the ignore check.
ROADS = {
    "context working tree": lambda root: q.build_diff_context(root, ""),
    "context staged": lambda root: q.build_diff_context(root, "staged"),
    "context range": lambda root: q.build_diff_context(root, "HEAD~1..HEAD"),
    "context full": lambda root: q.build_diff_context(root, "", full=True),
    "scored state": lambda root: q.compute_scored_state(root, "HEAD~1"),
    "locate range": lambda root: q.build_locate(root, "HEAD~1..HEAD"),
    "impact range": lambda root: q.build_impact(root, "HEAD~1..HEAD"),
    "impact symbol": lambda root: q.build_impact(root, "", symbol="helper"),
    "raw diff": lambda root: q.get_raw_diff_text(root, ""),
    "withheld_paths": lambda root: q.withheld_paths(root, ["README", "src/a.py"]),
    "project graph": lambda root: q.build_project_graph(root),
}


@pytest.fixture
def ignoring_repo(git_repo, tmp_path, monkeypatch):
    """A repository with a ".quorvel/ignore", a commit, a staged and an
    unstaged change, none of them ignored."""
    monkeypatch.setenv("QUORVEL_NO_MARKER", "1")
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache"))
    repo = git_repo({".quorvel/ignore": "*.md\n", "README": "hi\n", "src/a.py": "def helper():\n    return 1\n"})
    repo.commit("two", {"README": "hi\nthere\n", "src/a.py": "def helper():\n    return 2\n"})
    repo.write("src/a.py", "def helper():\n    return 3\n")
    repo.git("add", "src/a.py")
    repo.write("src/a.py", "def helper():\n    return 4\n")
    return repo


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("unusable", UNUSABLE_TMPDIRS)
def test_an_unusable_temporary_directory_is_said_on_every_road(ignoring_repo, tmp_path, monkeypatch, unusable, road):
    # The ignore rules cannot be written to their file: no road may answer
    # as if the change (or the project) held nothing to show, nor withhold
    # README as if it were ignored; each raises the error the staged road's
    # index meets.
    where, message = unusable(tmp_path, monkeypatch)
    monkeypatch.setenv("TMPDIR", str(where))
    with pytest.raises(q.GitError) as raised:
        ROADS[road](ignoring_repo.root)
    assert str(raised.value) == message


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind", SQUATTING_KINDS)
def test_an_entry_squatting_the_temporary_directory_gives_way_to_the_private_one(ignoring_repo, tmp_path, monkeypatch,
                                                                                 kind, road):
    # Whatever stands at TMPDIR's name instead of a directory of the user's,
    # the temporary files go to the private directory and every road
    # answers, with the ignore rules applied.
    where = squat(tmp_path, kind)
    monkeypatch.setenv("TMPDIR", str(where))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    ROADS[road](ignoring_repo.root)
    assert q.withheld_paths(ignoring_repo.root, ["notes.md", "src/a.py"]) == ["notes.md"]
    private = tmp_path / "xdg" / "quorvel" / "tmp"
    assert private.is_dir() and list(private.iterdir()) == []
    assert stat.S_IMODE(private.stat().st_mode) == 0o700


def test_no_scratch_repository_outside_a_repository_is_said(tmp_path, monkeypatch):
    plain = tmp_path / "plain"
    plain.mkdir()
    where, message = _missing(tmp_path, monkeypatch)
    monkeypatch.setenv("TMPDIR", str(where))
    with pytest.raises(q.GitError) as raised:
        q.withheld_paths(str(plain), PATHS)
    assert str(raised.value) == message


def test_a_commit_under_an_unusable_temporary_directory_is_not_reported_clean(ignoring_repo, tmp_path, monkeypatch):
    # The hook's review meets the same error: it names it and logs it,
    # rather than telling the agent that the commit reaches nothing.
    repo = ignoring_repo
    cache = tmp_path / "hook-cache"
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(cache))
    event = json.dumps({"session_id": "s1", "cwd": repo.root, "tool_name": "Bash",
                        "tool_input": {"command": "git commit -m x"}})
    assert q.hook_respond("pretooluse", event) is None
    repo.git("commit", "-q", "-m", "x")
    monkeypatch.setenv("TMPDIR", str(tmp_path / "does-not-exist"))
    _, message = _missing(tmp_path, monkeypatch)
    answer = json.loads(q.hook_respond("posttooluse", event))["hookSpecificOutput"]
    assert answer.keys() == {"hookEventName", "additionalContext"}  # no decision
    text = answer["additionalContext"]
    assert text.startswith("quorvel did not analyse this command: its review could not run: ")
    assert f"{message}. Run `quorvel <repo> --diff --mode impact`" in text
    labels = [line.split(" ")[5] for line in (cache / "quorvel" / "hook.log").read_text().splitlines()]
    assert labels == ["recorded", "error:pipeline"]


def test_global_excludes_still_apply_next_to_the_rules(git_repo, tmp_path, monkeypatch):
    config = tmp_path / "xdg"
    (config / "git").mkdir(parents=True)
    (config / "git" / "ignore").write_text("*.secret\n")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    repo = git_repo({".quorvel/ignore": "*.md\n!keep.secret\n"})
    assert q.withheld_paths(repo.root, ["x.secret", "keep.secret", "a.md", "a.py"]) == [
        "x.secret", "keep.secret", "a.md"]


@pytest.mark.parametrize("kind", ["dev-zero", "fifo"])
def test_ignore_file_that_is_not_a_regular_file_is_an_error(git_repo, kind):
    repo = git_repo({".quorvel/ignore": "*.md\n"})
    target = repo.path / ".quorvel" / "ignore"
    target.unlink()
    if kind == "dev-zero":
        target.symlink_to("/dev/zero")
    else:
        os.mkfifo(target)
    with pytest.raises(q.GitError, match=r"^cannot read the ignore file \.quorvel/ignore: not a regular file$"):
        q.withheld_paths(repo.root, PATHS)


def test_git_missing_is_an_error(git_repo, monkeypatch):
    repo = git_repo({"a.py": "x\n"})
    monkeypatch.setenv("PATH", "/nonexistent")
    with pytest.raises(q.GitError, match="^git is not installed or not in PATH$"):
        q.withheld_paths(repo.root, PATHS)


def test_a_quorvel_ignore_match_withholds_whatever_gitignore_says(git_repo):
    # A ".gitignore" negation, and a directory that ".gitignore" excludes
    # (its files tracked all the same), must not hide a ".quorvel/ignore"
    # match from either function.
    repo = git_repo({
        ".gitignore": "*.env\n!staging.env\nbuild/\n",
        ".quorvel/ignore": "staging.env\nkeys.txt\nvault/\n",
        "app.py": "a\n",
        "vault/a.txt": "a\n",
    })
    for rel in ("staging.env", "build/keys.txt", "build/out.txt"):
        repo.write(rel, "v1\n")
        repo.git("add", "-f", rel)
    repo.commit("tracked despite .gitignore")
    for rel in ("staging.env", "build/keys.txt", "build/out.txt", "app.py"):
        repo.write(rel, "v2\n")
    # A directory asked by its own name meets a rule for directories too.
    asked = ["staging.env", "build/keys.txt", "build/out.txt", "app.py", "build", "vault", "vault/a.txt"]
    assert q.withheld_paths(repo.root, asked) == ["staging.env", "build/keys.txt", "build/out.txt", "build", "vault",
                                                  "vault/a.txt"]
    text, _, _ = q.get_raw_diff_text(repo.root, "HEAD")
    shown = sorted(line.split(" b/")[-1] for line in text.splitlines() if line.startswith("diff --git "))
    # The diff leaves out what git ignores only through its directory.
    assert shown == ["app.py", "build/out.txt"]

