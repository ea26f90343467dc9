"""The ignore evaluation behind withheld_paths fails closed: when it cannot
give a reliable answer every path it was asked about is withheld, and it
leaves nothing behind in the temporary directory."""
import os

import pytest

import _quorvel as q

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


def test_unusable_temporary_directory_withholds_everything(git_repo, tmp_path, monkeypatch):
    repo = git_repo({".quorvel/ignore": "*.md\n"})
    plain = tmp_path / "plain"
    plain.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp_path / "does-not-exist"))
    # The rule file cannot be made inside a repository ...
    assert q.withheld_paths(repo.root, PATHS) == PATHS
    # ... and no scratch repository outside one.
    assert q.withheld_paths(str(plain), PATHS) == PATHS


def test_global_excludes_still_apply_next_to_the_rules(git_repo, tmp_path, monkeypatch):
    config = tmp_path / "xdg"
    (config / "git").mkdir(parents=True)
    (config / "git" / "ignore").write_text("*.secret\n")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    repo = git_repo({".quorvel/ignore": "*.md\n!keep.secret\n"})
    assert q.withheld_paths(repo.root, ["x.secret", "keep.secret", "a.md", "a.py"]) == [
        "x.secret", "keep.secret", "a.md"]


@pytest.mark.parametrize("kind", ["dev-zero", "fifo"])
def test_ignore_file_that_is_not_a_regular_file_withholds_everything(git_repo, kind):
    repo = git_repo({".quorvel/ignore": "*.md\n"})
    target = repo.path / ".quorvel" / "ignore"
    target.unlink()
    if kind == "dev-zero":
        target.symlink_to("/dev/zero")
    else:
        os.mkfifo(target)
    assert q.withheld_paths(repo.root, PATHS) == PATHS


def test_git_missing_withholds_everything(git_repo, monkeypatch):
    repo = git_repo({"a.py": "x\n"})
    monkeypatch.setenv("PATH", "/nonexistent")
    assert q.withheld_paths(repo.root, PATHS) == PATHS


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

