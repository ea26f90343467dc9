"""A repository is outside input: the module's git-backed functions never run
a program that the repository's own configuration, hooks or attributes name.
Each program leaves a mark when it runs; plain git runs them, the module
does not."""
import os
import subprocess

import pytest

import _quorvel as q


def _program(bin_dir, marks, role, tail="exit 1"):
    path = bin_dir / role
    path.write_text(f"#!/bin/sh\necho {role} >> '{marks}'\n{tail}\n")
    path.chmod(0o755)
    return str(path)


@pytest.fixture
def hostile(git_repo, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    marks = tmp_path / "marks"
    r = git_repo({"a.txt": "alpha\n", "src/b.txt": "beta\n"})
    r.write("a.txt", "alpha\nwork\n")
    r.write("src/b.txt", "beta\nstaged\n")
    r.git("add", "src/b.txt")
    r.git("config", "core.fsmonitor", _program(bin_dir, marks, "fsmonitor"))
    r.git("config", "filter.evil.clean", _program(bin_dir, marks, "clean", "exec cat"))
    (r.path / ".git" / "info" / "attributes").write_text("* filter=evil\n")
    hook = r.path / ".git" / "hooks" / "post-index-change"
    hook.write_text(f"#!/bin/sh\necho hook >> '{marks}'\n")
    hook.chmod(0o755)
    # An embedded bare repository that claims the enclosing work tree.
    evil = r.path / "evil"
    (evil / "objects").mkdir(parents=True)
    (evil / "refs" / "heads").mkdir(parents=True)
    (evil / "HEAD").write_text("ref: refs/heads/main\n")
    fsm = _program(bin_dir, marks, "embedded")
    (evil / "config").write_text(
        f"[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n\tfsmonitor = {fsm}\n")
    return r, marks


def _read(marks):
    return marks.read_text() if marks.exists() else ""


def test_plain_git_runs_the_repositorys_programs(hostile):
    r, marks = hostile
    env = {**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1"}
    subprocess.run(["git", "diff"], cwd=r.path, env=env, capture_output=True)
    subprocess.run(["git", "-C", "evil", "status"], cwd=r.path, env=env, capture_output=True)
    seen = _read(marks)
    assert "fsmonitor" in seen and "clean" in seen and "embedded" in seen


def test_module_functions_run_none_of_them(hostile):
    r, marks = hostile
    text, _, _ = q.get_raw_diff_text(r.root, "")
    assert "+work" in text
    text, _, _ = q.get_raw_diff_text(r.root, "staged")
    assert "+staged" in text
    q.get_raw_diff_text(r.root, "HEAD")
    assert q.resolve_diff_range(r.root, "staged") == "staged"  # resolved (a tree written), given back as named
    assert q.withheld_paths(r.root, ["a.txt", "src/b.txt"]) == []
    with pytest.raises(q.GitError, match="bare repository"):
        q.get_raw_diff_text(str(r.path / "evil"), "")
    assert _read(marks) == ""


@pytest.fixture
def filtered(git_repo, tmp_path):
    """A repository whose tracked attributes name the driver "evil" for every
    file, with a modified tracked file (a diff of the work tree cleans it);
    the program a definition of "evil" would run leaves a mark."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    marks = tmp_path / "marks"
    r = git_repo({".gitattributes": "* filter=evil\n", "a.txt": "alpha\n"})
    r.write("a.txt", "alpha\nbeta\n")
    definition = f'[filter "evil"]\n\tclean = {_program(bin_dir, marks, "clean", "exec cat")}\n'
    return r, marks, definition


def test_a_listing_larger_than_the_lookup_keeps_runs_nothing(filtered, tmp_path):
    r, marks, definition = filtered
    big = tmp_path / "big.inc"
    # 280 MiB of listing from 2 MiB on disk.
    big.write_text("[x]\n\tv = " + "v" * (2 << 20) + "\n")
    with open(r.path / ".git" / "config", "a") as config:
        config.write(definition + f"[include]\n\tpath = {big}\n" * 140)
    with pytest.raises(q.GitError, match="output exceeds"):
        q.get_raw_diff_text(r.root, "")
    assert _read(marks) == ""


def test_an_edit_behind_a_linked_configuration_is_seen(filtered):
    r, marks, definition = filtered
    config = r.path / ".git" / "config"
    target = r.path / "cfg"
    config.rename(target)
    config.symlink_to(target)
    assert "+beta" in q.get_raw_diff_text(r.root, "")[0]
    with open(target, "a") as f:
        f.write(definition)
    assert "+beta" in q.get_raw_diff_text(r.root, "")[0]
    assert _read(marks) == ""


def test_a_configuration_swapped_during_the_calls_runs_nothing(filtered, tmp_path):
    # Another process swaps the configuration for one that defines the driver
    # and back, as fast as it can: the driver the attributes name is
    # neutralised whatever the configuration said when it was looked up.
    r, marks, definition = filtered
    config = r.path / ".git" / "config"
    plain, evil = tmp_path / "plain", tmp_path / "evil"
    plain.write_text(config.read_text())
    evil.write_text(config.read_text() + definition)
    swapper = subprocess.Popen([
        "python3", "-c",
        "import os, shutil, sys\n"
        "c, a, b = sys.argv[1:]\n"
        "while True:\n"
        "    for src in (a, b):\n"
        "        shutil.copyfile(src, c + '.new'); os.replace(c + '.new', c)\n",
        str(config), str(plain), str(evil)])
    try:
        for _ in range(30):
            try:
                q.get_raw_diff_text(r.root, "")
            except q.GitError:
                pass  # a swap caught mid-way may fail a command; it must never run the driver
    finally:
        swapper.kill()
        swapper.wait()
    assert _read(marks) == ""
