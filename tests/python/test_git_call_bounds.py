"""The repository functions of the module are each one call under one bound:
the caller's CancelToken reaches every git child they wait on, their timeout
bounds the whole call rather than each child. A `git` on PATH that sleeps
before it runs the real one stands for a slow git."""
import shutil
import threading

import pytest

import _quorvel as q

REAL_GIT = shutil.which("git")


@pytest.fixture
def slow_git(tmp_path, monkeypatch):
    """Puts a `git` that sleeps `delay` seconds before the real one first on
    PATH (after the repository was made with the real one)."""

    def install(delay: str) -> None:
        bin_dir = tmp_path / "slow-bin"
        bin_dir.mkdir(exist_ok=True)
        wrapper = bin_dir / "git"
        wrapper.write_text(f"#!/bin/sh\nsleep {delay}\nexec '{REAL_GIT}' \"$@\"\n")
        wrapper.chmod(0o755)
        monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")

    return install


@pytest.fixture
def repo(git_repo):
    r = git_repo({"a.txt": "alpha\n"})
    r.write("a.txt", "alpha\nbeta\n")
    return r


def _cancelled_at(seconds, work):
    """Runs `work` inside the scope of a token cancelled after `seconds` on
    another thread; returns ("ok", value) or ("raised", exception)."""
    token = q.CancelToken()
    outcome = {}

    def body():
        try:
            outcome["ok"] = token.scope(work)
        except Exception as e:  # noqa: BLE001 - the test inspects it
            outcome["raised"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    threading.Timer(seconds, token.cancel).start()
    t.join(30)
    assert not t.is_alive(), "the call did not see the cancellation"
    return next(iter(outcome.items()))


def test_a_cancel_token_stops_every_repository_call(repo, slow_git):
    slow_git("60")
    for work in (lambda: q.get_raw_diff_text(repo.root, "HEAD"),
                 lambda: q.resolve_diff_range(repo.root, "HEAD")):
        kind, value = _cancelled_at(0.3, work)
        assert kind == "raised" and isinstance(value, q.GitError) and str(value) == "cancelled"
    # The ignore check fails closed: every path is withheld.
    kind, value = _cancelled_at(0.3, lambda: q.withheld_paths(repo.root, ["a.txt", "b.txt"]))
    assert (kind, value) == ("ok", ["a.txt", "b.txt"])


def test_the_timeout_bounds_the_whole_call(repo, slow_git):
    # Each child takes 0.3 s and the call needs many: together they pass 1 s.
    slow_git("0.3")
    with pytest.raises(q.GitError, match=r"^timeout after 1s$"):
        q.get_raw_diff_text(repo.root, "HEAD", 1)
