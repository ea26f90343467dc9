"""Shared fixtures: tiny git repositories made in the test's temp dir, and the
lookup of the outside tools that the oracle tests compare against."""
import os
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

# Keep the user's and the system's git configuration out of the tests.
_GIT_ENV = {
    "GIT_CONFIG_NOSYSTEM": "1",
    "GIT_CONFIG_GLOBAL": os.devnull,
    "GIT_TERMINAL_PROMPT": "0",
}


# Where rustup and the Go tarball put their tools when a non-login shell lacks
# them on PATH.
_TOOL_DIRS = (Path(os.environ.get("CARGO_HOME", Path.home() / ".cargo")) / "bin", Path("/usr/local/go/bin"))


def require_tool(name: str) -> str:
    """The path of an outside tool an oracle test runs; a missing tool fails
    the test (scripts/install provides each one), it never skips it."""
    found = shutil.which(name) or shutil.which(name, path=os.pathsep.join(map(str, _TOOL_DIRS)))
    if found is None:
        pytest.fail(f"{name} is not installed: scripts/install provides it")
    return found


def pytest_sessionstart(session):
    # Run against a build tree, the suite must import that tree's test module
    # (with its hidden test entry point), not an installed release module:
    # otherwise every test that needs the entry point would be skipped.
    build_dir = os.environ.get("QUORVEL_BUILD_DIR")
    if not build_dir:
        return
    import _quorvel
    where = Path(_quorvel.__file__).resolve().parent
    if where != Path(build_dir).resolve() or not hasattr(_quorvel, "_test_hook"):
        raise pytest.UsageError(f"QUORVEL_BUILD_DIR is {build_dir}, but _quorvel was imported from {where} "
                                f"{'with' if hasattr(_quorvel, '_test_hook') else 'without'} its test entry point; "
                                f"put the build directory first on PYTHONPATH")


class GitRepo:
    """A repository under test, with helpers to write files and commit."""

    def __init__(self, path: Path):
        self.path = path

    @property
    def root(self) -> str:
        return str(self.path)

    def git(self, *args: str, env: dict | None = None) -> str:
        full_env = {**os.environ, **_GIT_ENV, **(env or {})}
        done = subprocess.run(["git", *args], cwd=self.path, env=full_env, check=True,
                              capture_output=True, text=True)
        return done.stdout

    def write(self, rel: str, text: str) -> Path:
        target = self.path / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
        return target

    def write_files(self, files: dict[str, str]) -> None:
        for rel, text in files.items():
            self.write(rel, text)

    def remove(self, rel: str) -> None:
        (self.path / rel).unlink()

    def commit(self, message: str = "change", files: dict[str, str] | None = None,
               date: str | None = None) -> str:
        """Writes `files` (if any), stages everything and commits; returns the sha.
        `date` (e.g. "2024-01-01T00:00:00") fixes author and committer dates."""
        if files:
            self.write_files(files)
        self.git("add", "-A")
        env = {"GIT_AUTHOR_DATE": date, "GIT_COMMITTER_DATE": date} if date else None
        self.git("commit", "-q", "--allow-empty", "-m", message, env=env)
        return self.head()

    def head(self) -> str:
        return self.git("rev-parse", "HEAD").strip()


def init_repo(path: Path) -> GitRepo:
    """Makes a repository at `path` (created if missing) on branch main, with a
    fixed identity and unsigned commits."""
    path.mkdir(parents=True, exist_ok=True)
    repo = GitRepo(path)
    repo.git("init", "-q", "-b", "main")
    repo.git("config", "user.name", "Quorvel Test")
    repo.git("config", "user.email", "test@example.invalid")
    repo.git("config", "commit.gpgsign", "false")
    return repo


@pytest.fixture
def git_repo(tmp_path):
    """Factory: git_repo(files=None, name="repo") makes a repository with a fixed
    identity; with `files` it also makes a first commit of them."""

    def make(files: dict[str, str] | None = None, name: str = "repo") -> GitRepo:
        path = tmp_path / name
        path.mkdir(parents=True)
        repo = init_repo(path)
        if files:
            repo.commit("initial", files)
        return repo

    return make


@pytest.fixture
def no_marker(monkeypatch, tmp_path):
    # build_impact (and the hook) leave review markers: in a cache of the
    # test's own, and only where a test asks for them.
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setenv("QUORVEL_NO_MARKER", "1")


# Another user of a shared machine: a uid that nobody here has.
OTHER_UID = 12345

# A link planted on a cache path: the mode of the directory of root's that
# holds it, who owns the link, and whether the path may go through it. Only
# a link of the user's or root's, in a directory that others may not write
# or that is sticky, is followed; another user's link could lead into any
# directory of the user's, and where others may write a link of the user's
# could be swapped for theirs.
PLANTED_LINKS = [
    pytest.param(0o1777, OTHER_UID, False, id="theirs-in-sticky"),
    pytest.param(0o1770, OTHER_UID, False, id="theirs-in-group-writable-sticky"),
    pytest.param(0o770, OTHER_UID, False, id="theirs-in-group-writable"),
    pytest.param(0o770, None, False, id="own-in-group-writable"),
    pytest.param(0o1777, None, True, id="own-in-sticky"),
]


def plant_link(tmp_path: Path, mode: int, owner: int | None, target: Path) -> Path:
    """A link to `target` in a new directory of root's with `mode`, owned by
    `owner` (None: the user)."""
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chown(shared, 0, 0)
    shared.chmod(mode)
    link = shared / "link"
    link.symlink_to(target)
    if owner is not None:
        os.lchown(link, owner, owner)
    return link


# The kinds of entry another user can put at a name of a shared directory
# before the user makes a directory there.
SQUATTING_KINDS = ["file", "fifo", "socket"]


def squat(tmp_path: Path, kind: str) -> Path:
    """An entry of `kind` at a name in a new sticky directory that everyone
    may write into, another user's when the test runs as root (the user's
    own otherwise)."""
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    where = shared / "tmp"
    if kind == "file":
        where.write_text("")
    elif kind == "fifo":
        os.mkfifo(where, 0o666)
    else:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind(str(where))
    if os.geteuid() == 0:
        os.chown(where, OTHER_UID, OTHER_UID)
    return where


def untracked(repo: "GitRepo") -> list[str]:
    """What git lists as untracked or ignored in the work tree."""
    status = repo.git("status", "--porcelain", "--ignored")
    return [line[3:] for line in status.splitlines() if line.startswith(("??", "!!"))]
