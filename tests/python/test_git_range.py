"""resolve_diff_range: ranges verbatim, windows resolved as git resolves them,
and every failure (not a repository, an option-shaped or malformed range, a
missing git) raised as GitError."""
import os
import subprocess
import sys
import time

import pytest

import _quorvel as q

EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904"


def _ago(seconds: int) -> str:
    return f"@{int(time.time()) - seconds} +0000"


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    """main: m1 (10 days old) - m2 (3 days old) - m3 (1 hour old); feature
    branches from m2 with two recent commits."""
    from conftest import init_repo

    path = tmp_path_factory.mktemp("range") / "repo"
    r = init_repo(path)
    r.commit("m1", {"a.txt": "1\n"}, date=_ago(10 * 86400))
    r.commit("m2", {"a.txt": "2\n"}, date=_ago(3 * 86400))
    r.git("checkout", "-q", "-b", "feature")
    r.commit("f1", {"f.txt": "1\n"}, date=_ago(1800))
    r.commit("f2", {"f.txt": "2\n"}, date=_ago(1700))
    r.git("checkout", "-q", "main")
    r.commit("m3", {"a.txt": "3\n"}, date=_ago(3600))
    return r


@pytest.mark.parametrize("text", ["main..feature", "main...feature", "HEAD~1", "feature..", "staged",
                                  "--cached", "no-such-branch", ""])
def test_ordinary_ranges_come_back_verbatim(repo, text):
    assert q.resolve_diff_range(repo.root, text) == text


@pytest.mark.parametrize("window,seconds", [("24h", 86400), ("8d", 8 * 86400), ("90min", 5400),
                                            ("1h30m", 5400), ("2d4h", 187200)])
def test_windows_resolve_to_the_newest_commit_older_than_the_window(repo, window, seconds):
    expected = repo.git("rev-list", "-1", f"--before={seconds} seconds ago", "HEAD").strip()
    assert q.resolve_diff_range(repo.root, window) == expected


def test_window_older_than_all_history_is_the_empty_tree(repo):
    assert q.resolve_diff_range(repo.root, "30d") == EMPTY_TREE


def test_not_a_repository(tmp_path):
    with pytest.raises(q.GitError) as info:
        q.resolve_diff_range(str(tmp_path), "HEAD")
    assert str(info.value) == f"not a git repository: {tmp_path}"


@pytest.mark.parametrize("shape", ["--output={}", "-O{}", "--output={}..HEAD", "HEAD..--output={}"])
def test_option_shaped_ranges_are_rejected_and_write_nothing(repo, tmp_path, shape):
    target = tmp_path / "out.patch"
    text = shape.format(target)
    with pytest.raises(q.GitError) as info:
        q.resolve_diff_range(repo.root, text)
    assert str(info.value) == f"invalid diff range: {text}"
    assert not target.exists()


@pytest.mark.parametrize("text", ["HEAD^{/.{1,255}{1,255}{1,255}b}", "main^{/m2}..feature", "main..feature^{/f}",
                                  ":/m2", "main...:/f1", " :/m2 "])
def test_commit_message_searches_are_refused_by_every_range_function(repo, text):
    # Such a search walks the history with the caller's regular expression:
    # work without a bound in the git child.
    for call in (lambda: q.resolve_diff_range(repo.root, text), lambda: q.get_raw_diff_text(repo.root, text)):
        with pytest.raises(q.GitError, match=r"commit-message searches .* are not accepted"):
            call()


def test_malformed_window_is_an_invalid_duration(repo):
    with pytest.raises(q.GitError) as info:
        q.resolve_diff_range(repo.root, "1.5h")
    assert str(info.value) == ("invalid duration '1.5h': a window is whole <number><unit> components "
                               "such as 24h, 8d, 90min or 1h30m")


def test_missing_git_is_a_git_error(repo):
    code = ("import _quorvel as q\n"
            "try:\n"
            f"    q.resolve_diff_range({repo.root!r}, 'HEAD')\n"
            "except q.GitError as e:\n"
            "    print(e)\n")
    env = {**os.environ, "PATH": ""}
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "git is not installed or not in PATH"
