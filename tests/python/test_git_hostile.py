"""A repository is outside input: the module's git-backed functions never run
a program that the repository's own configuration, hooks or attributes name.
Each program leaves a mark when it runs; plain git runs them, the module
does not. Other users are outside input too: the token cache under a root
they share is used only where it is the user's alone."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import _quorvel as q
from conftest import PLANTED_LINKS, plant_link, untracked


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


# ---- The token cache under a root that other users share ----

LEXICAL_RANGE = "HEAD~1..HEAD"
COLD = ["app/core.py", "app/user.py"]
# Entries that, when trusted, move the change's term from app/user.py to
# app/m3.py, so that lexical discovery proposes app/m3.py instead.
POISON = {"app/user.py": '{"len":1,"terms":[["nothing_here",1]]}',
          "app/m3.py": '{"len":1,"terms":[["special_marker_term",1]]}'}
POISONED = ["app/core.py", "app/m3.py"]
NOBODY = 65534


@pytest.fixture
def lexical(git_repo):
    """A change whose new term only app/user.py holds: lexical discovery
    proposes that file (and nothing else proposes any)."""
    files = {"app/core.py": "def frobnicate_widget(x):\n    return x\n", "app/user.py": "special_marker_term = 5\n"}
    files.update({f"app/m{i}.py": f"value_number_{i} = {i}\n" for i in range(8)})
    r = git_repo(files)
    r.commit("use", {"app/core.py": "def frobnicate_widget(x):\n    special_marker_term = 1\n    return x\n"})
    return r


def _candidates(repo, monkeypatch, cache):
    monkeypatch.setenv("QUORVEL_TOKEN_CACHE_DIR", str(cache))
    located = json.loads(q.build_locate(repo.root, LEXICAL_RANGE))
    return [item["path"] for item in located["items"]]


def _entry(repo, cache_dir, rel):
    """Where the entry of a file's blob lies below the cache directory."""
    blob = repo.git("rev-parse", f"HEAD:{rel}").strip()
    return cache_dir / blob[:2] / blob[2:]


def _plant(repo, cache_dir, entries):
    for rel, text in entries.items():
        path = _entry(repo, cache_dir, rel)
        path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        path.write_text(text)


def _snapshot(folder):
    return {str(p.relative_to(folder)): (p.lstat().st_size, p.lstat().st_mtime_ns)
            for p in sorted(folder.rglob("*"))}


def test_the_users_own_entries_are_trusted(lexical, tmp_path, monkeypatch):
    # The control of the cases below: planted entries of the user's own, in a
    # private cache, are taken as they stand.
    cache = tmp_path / "own"
    assert _candidates(lexical, monkeypatch, cache) == COLD
    _plant(lexical, cache / "v1-l3", POISON)
    assert _candidates(lexical, monkeypatch, cache) == POISONED


def _world_writable(path):
    path.chmod(0o777)


def _group_writable(path):
    path.chmod(0o770)


def _foreign(path):
    os.chown(path, NOBODY, NOBODY)


# The levels of the cache: "named" is the directory QUORVEL_TOKEN_CACHE_DIR
# names, "xdg" the XDG_CACHE_HOME above the cache's own levels (a link there
# is followed: the user named it, and the directories it leads to are checked).
@pytest.mark.parametrize("spoil, level", [
    (spoil, level) for level in ["v1-l3", "quorvel", "token-cache", "named", "xdg"]
    for spoil in [_world_writable, _group_writable, _foreign, "link"] if (spoil, level) != ("link", "xdg")])
def test_a_cache_directory_that_is_not_private_turns_the_cache_off(lexical, tmp_path, monkeypatch, spoil, level):
    assert _candidates(lexical, monkeypatch, tmp_path / "cold") == COLD
    if level in ("v1-l3", "named"):
        root = tmp_path / "shared"
        cache = root / "v1-l3"
        monkeypatch.setenv("QUORVEL_TOKEN_CACHE_DIR", str(root))
    else:
        monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "shared"))
        monkeypatch.delenv("QUORVEL_TOKEN_CACHE_DIR")
        root = tmp_path / "shared" / "quorvel" / "token-cache"
        cache = root / "v1-l3"
    _plant(lexical, cache, POISON)
    spoiled = {"quorvel": tmp_path / "shared" / "quorvel", "token-cache": root, "v1-l3": cache,
               "named": tmp_path / "shared", "xdg": tmp_path / "shared"}[level]
    if spoil == "link":
        # A link to a private folder of the user's own is refused too.
        elsewhere = tmp_path / "elsewhere"
        spoiled.rename(elsewhere)
        spoiled.symlink_to(elsewhere)
    else:
        spoil(spoiled)
    folders = [tmp_path / "shared", tmp_path / "elsewhere"]
    before = [_snapshot(f) for f in folders]
    located = json.loads(q.build_locate(lexical.root, LEXICAL_RANGE))
    assert [item["path"] for item in located["items"]] == COLD
    assert [_snapshot(f) for f in folders] == before  # nothing written, nothing pruned


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can make a link another user owns")
@pytest.mark.parametrize("variable, below, made", [
    ("XDG_CACHE_HOME", "", "quorvel/"), ("HOME", "", ".cache/"), ("QUORVEL_TOKEN_CACHE_DIR", "tokens", "tokens/"),
])
@pytest.mark.parametrize("mode, owner, followed", PLANTED_LINKS)
def test_a_link_above_the_token_cache_is_followed_only_when_no_one_else_can_aim_it(lexical, tmp_path, monkeypatch,
                                                                                    variable, below, made, mode,
                                                                                    owner, followed):
    # The link leads into the user's own repository: a cache made through it
    # writes its entries into the work tree, where git lists them.
    link = plant_link(tmp_path, mode, owner, lexical.path)
    for name in ("QUORVEL_TOKEN_CACHE_DIR", "XDG_CACHE_HOME"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv(variable, str(link / below))
    located = json.loads(q.build_locate(lexical.root, LEXICAL_RANGE))
    assert [item["path"] for item in located["items"]] == COLD
    assert untracked(lexical) == ([made] if followed else [])


def test_shard_links_into_another_folder_are_neither_written_nor_pruned(lexical, tmp_path, monkeypatch):
    # Every shard is a link to one folder full of old files named like
    # entries, and the budget is tiny: pruning that followed the links would
    # delete them, loading would read the poison and write entries there.
    cache = tmp_path / "cache" / "v1-l3"
    cache.mkdir(mode=0o700, parents=True)
    victim = tmp_path / "victim"
    victim.mkdir()
    for i in range(40):
        name = victim / f"{i:038x}"
        name.write_bytes(b"x" * 1000)
        os.utime(name, (1_000_000, 1_000_000))
    for shard in range(256):
        (cache / f"{shard:02x}").symlink_to(victim)
    for rel, text in POISON.items():
        (victim / _entry(lexical, cache, rel).name).write_text(text)
    before = _snapshot(victim)
    monkeypatch.setenv("QUORVEL_TOKEN_CACHE_MAX_BYTES", "1024")
    assert _candidates(lexical, monkeypatch, tmp_path / "cache") == COLD
    assert _snapshot(victim) == before


def test_another_users_entry_does_not_change_the_candidates(lexical, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    assert _candidates(lexical, monkeypatch, cache) == COLD
    _plant(lexical, cache / "v1-l3", POISON)
    for rel in POISON:
        os.chown(_entry(lexical, cache / "v1-l3", rel), NOBODY, NOBODY)
    assert _candidates(lexical, monkeypatch, cache) == COLD


_LIMITED_CHILD = textwrap.dedent("""
    import json, os, resource, sys
    import _quorvel as q
    root, rng, warm_cache, cache, budget = sys.argv[1:6]
    # A first call without the planted cache: the worker threads and their
    # memory exist before the limit is set.
    os.environ["QUORVEL_TOKEN_CACHE_DIR"] = warm_cache
    q.build_locate(root, rng)
    size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
    if budget != "-":
        resource.setrlimit(resource.RLIMIT_AS, (size + int(budget), resource.RLIM_INFINITY))
    os.environ["QUORVEL_TOKEN_CACHE_DIR"] = cache
    print(json.dumps([i["path"] for i in json.loads(q.build_locate(root, rng))["items"]]))
""")


def _located_in_child(repo, tmp_path, cache, budget="-"):
    """The candidates of a call made in a child process (that is killed if it
    does not answer), optionally under an address-space budget."""
    env = {**os.environ, "MALLOC_ARENA_MAX": "2"}
    done = subprocess.run([sys.executable, "-c", _LIMITED_CHILD, repo.root, LEXICAL_RANGE, str(tmp_path / "warm"),
                           str(cache), str(budget)], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def test_a_fifo_entry_does_not_block_the_call(lexical, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    assert _candidates(lexical, monkeypatch, cache) == COLD
    for rel in POISON:
        entry = _entry(lexical, cache / "v1-l3", rel)
        entry.unlink()
        os.mkfifo(entry)
    assert _located_in_child(lexical, tmp_path, cache) == COLD


def test_oversized_entries_are_refused_without_being_read(lexical, tmp_path, monkeypatch):
    # Every entry becomes a sparse file of 63 MiB (no disk blocks): reading
    # even one of them whole takes more memory than the child is given.
    cache = tmp_path / "cache"
    assert _candidates(lexical, monkeypatch, cache) == COLD
    entries = [p for p in (cache / "v1-l3").rglob("*") if p.is_file()]
    assert len(entries) == 9
    for entry in entries:
        os.truncate(entry, 63 << 20)
    assert _located_in_child(lexical, tmp_path, cache, budget=32 << 20) == COLD


# ---- JSON files of the repository nested past what the reader accepts ----

_CHILD_IMPACT = """
import sys
import _quorvel as q
print(q.build_impact(sys.argv[1], ""))
"""


def _workspace(git_repo, name, filler):
    """A TypeScript workspace whose tsconfig.json and package.json put `filler`
    before the members the import resolution reads, with an edit of the
    package's function that another package calls."""
    r = git_repo({"tsconfig.json": '{"x": ' + filler + ', "compilerOptions": {"baseUrl": "."}}',
                  "packages/ui/package.json": '{"x": ' + filler + ', "name": "ui-kit", "main": "index.ts"}',
                  "packages/ui/index.ts": "export function helper() {\n  return 1;\n}\n",
                  "src/app.ts": 'import { helper } from "ui-kit";\n\nexport function main() {\n  return helper();\n}\n'},
                 name=name)
    r.write("packages/ui/index.ts", "export function helper() {\n  return 2;\n}\n")
    return r


@pytest.mark.parametrize("levels", [150_000, 300_000])  # 300 KB and 600 KB files
def test_deeply_nested_configuration_files_read_as_malformed(git_repo, levels):
    r = _workspace(git_repo, "deep", "[" * levels + "]" * levels)
    # In a child process, so that a crash fails the test instead of ending it.
    done = subprocess.run([sys.executable, "-c", _CHILD_IMPACT, r.root], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    # The same answer as for files that are not JSON at all, unlike files that are.
    broken = json.loads(q.build_impact(_workspace(git_repo, "broken", "[").root, ""))
    readable = json.loads(q.build_impact(_workspace(git_repo, "readable", "[]").root, ""))
    assert json.loads(done.stdout) == {**broken, "name": "deep"}
    assert broken["changed"] != readable["changed"]


# ---- Submodules: repositories of their own, with their own programs ----

def _hook_event(repo, command, **extra):
    return json.dumps({"session_id": "s1", "cwd": repo.root, "tool_name": "Bash",
                       "tool_input": {"command": command}} | extra)


@pytest.fixture
def with_submodule(git_repo, tmp_path, monkeypatch):
    """A repository with a checked-out submodule whose own configuration
    defines the clean filter that the submodule's attributes name for every
    file, and a file in the submodule modified at the same size (git must
    read it through the filter to tell); .gitmodules asks for every change of
    the submodule to be shown. The superproject has a staged and an unstaged
    change of its own."""
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache"))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    marks = tmp_path / "marks"
    sub = git_repo({"a.txt": "hello\n"}, name="sub")
    top = git_repo({"lib.py": "def helper():\n    return 1\n",
                    "app.py": "from lib import helper\n\n\ndef main():\n    return helper()\n"}, name="top")
    top.git("-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.root, "inner")
    top.write(".gitmodules", f'[submodule "inner"]\n\tpath = inner\n\turl = {sub.root}\n\tignore = none\n')
    top.commit("submodule")
    inner = _repo_at(top.path / "inner")
    program = _program(bin_dir, marks, "submodule-filter", "exec cat")
    inner.git("config", "filter.x.clean", program)
    inner.git("config", "filter.x.smudge", program)
    inner.git("config", "core.fsmonitor", _program(bin_dir, marks, "submodule-fsmonitor"))
    inner.write(".gitattributes", "* filter=x\n")
    inner.write("a.txt", "jello\n")  # the same size: only the content tells
    os.utime(top.path / "inner" / "a.txt", (1_000_000_000, 1_000_000_000))
    top.write("lib.py", "def helper():\n    return 2\n")
    top.git("add", "lib.py")
    top.write("app.py", "from lib import helper\n\n\ndef main():\n    return helper() + 1\n")
    return top, marks


def _repo_at(path):
    from conftest import GitRepo
    return GitRepo(path)


def test_plain_git_runs_the_submodules_filter(with_submodule):
    top, marks = with_submodule
    env = {**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1"}
    subprocess.run(["git", "diff-files", "--name-only"], cwd=top.path, env=env, capture_output=True, check=True)
    assert "submodule-filter" in _read(marks)


def test_no_git_command_of_the_module_reaches_into_a_submodule(with_submodule, tmp_path):
    top, marks = with_submodule
    root = top.root
    # The hook: inspections of the pending change, whole and narrowed to the
    # session's edits (a tree written from a temporary index), and a gated
    # commit; each one analysed.
    transcript = tmp_path / "session.jsonl"
    block = {"type": "tool_use", "name": "Edit", "input": {"file_path": str(top.path / "app.py")}}
    transcript.write_text(json.dumps({"message": {"content": [block]}}) + "\n")
    for n, command in enumerate(("git diff", "git status")):
        assert q.hook_respond("posttooluse", _hook_event(top, command, session_id=f"a{n}")) is not None
        assert q.hook_respond("posttooluse", _hook_event(top, command, session_id=f"b{n}",
                                                         transcript_path=str(transcript))) is not None
    assert q.hook_respond("pretooluse", _hook_event(top, "git commit -m x"), gate=True) is not None
    for rng, changed in (("", "app.py"), ("staged", "lib.py")):
        assert q.build_diff_context(root, rng, tau=0.0)["changed_files"] == [changed]
        assert json.loads(q.build_locate(root, rng, tau=0.0))["changed_files"] == [changed]
        assert q.build_impact(root, rng, markdown=True)
        state = q.compute_scored_state(root, rng)
        assert q.select_with_params(state, tau=0.0)["changed_files"] == [changed]
        del state
        assert f"diff --git a/{changed} b/{changed}" in q.get_raw_diff_text(root, rng)[0]
    assert q.resolve_diff_range(root, "staged") == "staged"
    q.graph_to_json_string(q.build_project_graph(root), "fragment")
    q.withheld_paths(root, ["lib.py", "inner/a.txt"])
    assert _read(marks) == ""


# ---- The staged road reads the repository and writes nothing into it ----

def _git_dir_state(repo):
    """Every entry of the git directory: its mode, size, time stamp and, for a
    file, its bytes."""
    state = {}
    for p in sorted((repo.path / ".git").rglob("*")):
        st = p.lstat()
        data = p.read_bytes() if p.is_file() and not p.is_symlink() else None
        state[str(p.relative_to(repo.path))] = (st.st_mode, st.st_size, st.st_mtime_ns, data)
    return state


def _without(doc, *keys):
    return {k: v for k, v in doc.items() if k not in keys}


def test_the_staged_road_never_writes_the_repository(git_repo, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache"))
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    r = git_repo({"lib.py": "def helper():\n    return 1\n",
                  "app.py": "from lib import helper\n\n\ndef main():\n    return helper()\n"})
    r.write("lib.py", "def helper():\n    return 2\n")
    r.git("add", "lib.py")
    r.write("app.py", "from lib import helper\n\n\ndef main():\n    return helper() + 1\n")
    r.write("notes.txt", "someone else's file\n")
    # The user's own clean filter (which the module keeps) looks into the git
    # directory whenever git runs it, among others while a temporary index
    # stages the session's edits.
    probe_log = tmp_path / "probe.log"
    probe = tmp_path / "probe"
    probe.write_text(f"#!/bin/sh\necho \"index=$GIT_INDEX_FILE\" >> '{probe_log}'\n"
                     f"ls -a .git >> '{probe_log}'\nexec cat\n")
    probe.chmod(0o755)
    user_config = tmp_path / "gitconfig"
    user_config.write_text(f'[filter "probe"]\n\tclean = {probe}\n')
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(user_config))
    (r.path / ".git" / "info" / "attributes").write_text("*.py filter=probe\n")
    transcript = tmp_path / "session.jsonl"
    block = {"type": "tool_use", "name": "Edit", "input": {"file_path": str(r.path / "app.py")}}
    transcript.write_text(json.dumps({"message": {"content": [block]}}) + "\n")
    before = _git_dir_state(r)

    staged_text = q.get_raw_diff_text(r.root, "staged")[0]
    assert q.get_raw_diff_text(r.root, "--cached")[0] == staged_text
    assert q.resolve_diff_range(r.root, "staged") == "staged"
    assert q.resolve_diff_range(r.root, "--cached") == "--cached"
    context = q.build_diff_context(r.root, "staged", tau=0.0)
    impact = json.loads(q.build_impact(r.root, "staged"))
    state = q.compute_scored_state(r.root, "staged")
    selected = q.select_with_params(state, tau=0.0)
    del state
    # The hook: a gated commit reviews the staged index, an inspection of the
    # session's own edits reviews a tree staged in a temporary index.
    gate = q.hook_respond("pretooluse", _hook_event(r, "git commit -m x"), gate=True)
    assert "quorvel reviewed the index this commit will record" in gate
    mine = q.hook_respond("posttooluse", _hook_event(r, "git status", session_id="s2",
                                                     transcript_path=str(transcript)))
    assert "quorvel reviewed the pending change this session and its subagents made" in mine
    assert q.hook_respond("posttooluse", _hook_event(r, "git diff --cached", session_id="s3")) is not None

    assert _git_dir_state(r) == before
    seen = probe_log.read_text().split("\n")
    temporary = [line[len("index="):] for line in seen if line.startswith("index=") and line != "index="]
    assert temporary and all(path.startswith(str(tmp) + "/quorvel-objects-") for path in temporary)
    assert not [entry for entry in seen if "quorvel" in entry and not entry.startswith("index=")]
    for _ in range(200):  # a review worker lets go of its tree once it has answered
        if not list(tmp.iterdir()):
            break
        time.sleep(0.05)
    assert list(tmp.iterdir()) == []

    # The same answers as for the tree that git itself writes from the index.
    monkeypatch.delenv("GIT_CONFIG_GLOBAL")
    tree = r.git("write-tree").strip()
    written = f"{r.head()}..{tree}"
    assert staged_text == r.git("diff", "--cached", "--no-color", "--no-ext-diff", "--no-textconv", "--src-prefix=a/",
                                "--dst-prefix=b/", "--inter-hunk-context=0", "--unified=3")
    assert _without(context, "latency") == _without(q.build_diff_context(r.root, written, tau=0.0), "latency")
    assert _without(impact, "range") == _without(json.loads(q.build_impact(r.root, written)), "range")
    assert impact["index_tree"] == tree
    state = q.compute_scored_state(r.root, written)
    assert _without(selected, "latency") == _without(q.select_with_params(state, tau=0.0), "latency")


# ---- A second user on the same machine: temporary and cache directories ----

STAMP = 1_000_000_000 * 10**9  # a directory's time stamp, set before and compared after: any entry made moves it


@pytest.fixture
def shared_machine(git_repo, tmp_path, monkeypatch):
    """A repository with a staged change, an edit of the session's own and
    withheld paths, a plain directory with the same rules, and the user's
    caches in the test's own folders."""
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    r = git_repo({"lib.py": "def helper():\n    return 1\n", ".quorvel/ignore": "*.md\n",
                  "app.py": "from lib import helper\n\n\ndef main():\n    return helper()\n"})
    r.write("lib.py", "def helper():\n    return 2\n")
    r.git("add", "lib.py")
    r.write("app.py", "from lib import helper\n\n\ndef main():\n    return helper() + 1\n")
    transcript = tmp_path / "session.jsonl"
    block = {"type": "tool_use", "name": "Edit", "input": {"file_path": str(r.path / "app.py")}}
    transcript.write_text(json.dumps({"message": {"content": [block]}}) + "\n")
    plain = tmp_path / "plain"
    (plain / ".quorvel").mkdir(parents=True)
    (plain / ".quorvel" / "ignore").write_text("*.md\n")
    return r, plain, transcript


def _calls_that_make_temporary_files(r, plain, transcript):
    """The staged road, the hook's gated commit and session-narrowed
    inspection (private objects and a temporary index), the ignore check in a
    repository (a rule file) and outside one (a scratch repository)."""
    assert "+    return 2" in q.get_raw_diff_text(r.root, "staged")[0]
    assert "quorvel reviewed the index this commit will record" in q.hook_respond(
        "pretooluse", _hook_event(r, "git commit -m x"), gate=True)
    assert "quorvel reviewed the pending change this session and its subagents made" in q.hook_respond(
        "posttooluse", _hook_event(r, "git status", session_id="s2", transcript_path=str(transcript)))
    assert q.withheld_paths(r.root, ["a.md", "a.py"]) == ["a.md"]
    assert q.withheld_paths(str(plain), ["a.md", "a.py"]) == ["a.md"]


def _another_users(path):
    if os.geteuid() != 0:
        pytest.skip("only root can make a directory another user owns")
    path.chmod(0o1777)  # sticky, but its owner may still rename what others made in it
    os.chown(path, 12345, 12345)


def _open_without_sticky_bit(path):
    path.chmod(0o777)


@pytest.mark.parametrize("spoil", [_another_users, _open_without_sticky_bit])
def test_no_temporary_file_goes_where_another_user_can_swap_it(shared_machine, tmp_path, monkeypatch, spoil):
    r, plain, transcript = shared_machine
    shared = tmp_path / "shared"
    shared.mkdir()
    spoil(shared)
    monkeypatch.setenv("TMPDIR", str(shared))
    os.utime(shared, ns=(STAMP, STAMP))
    _calls_that_make_temporary_files(r, plain, transcript)
    assert shared.stat().st_mtime_ns == STAMP  # nothing was made in it, not even for a moment
    assert list(shared.iterdir()) == []
    # The user's private directory served instead.
    assert (tmp_path / "xdg" / "quorvel" / "tmp").stat().st_mode & 0o777 == 0o700


@pytest.mark.parametrize("tmpdir", [".", ".git"])
def test_a_relative_temporary_directory_puts_nothing_into_the_repository(shared_machine, monkeypatch, tmpdir):
    r, plain, transcript = shared_machine
    monkeypatch.chdir(r.path)
    monkeypatch.setenv("TMPDIR", tmpdir)
    status = r.git("status", "--porcelain", "--ignored")
    listing = sorted(os.listdir(r.path / ".git"))
    for d in (r.path, r.path / ".git"):
        os.utime(d, ns=(STAMP, STAMP))
    _calls_that_make_temporary_files(r, plain, transcript)
    assert [d.stat().st_mtime_ns for d in (r.path, r.path / ".git")] == [STAMP, STAMP]
    assert sorted(os.listdir(r.path / ".git")) == listing
    assert r.git("status", "--porcelain", "--ignored") == status


def test_a_seen_directory_that_links_into_a_repository_is_never_used(shared_machine, tmp_path, monkeypatch):
    r, plain, transcript = shared_machine
    monkeypatch.delenv("QUORVEL_NO_MARKER", raising=False)
    cache = tmp_path / "cache" / "quorvel"
    cache.mkdir(parents=True, mode=0o700)
    (cache / "seen").symlink_to(r.path)
    status = r.git("status", "--porcelain", "--ignored")
    q.build_impact(r.root, "")  # writes its review marker
    _calls_that_make_temporary_files(r, plain, transcript)  # the hook's markers
    assert r.git("status", "--porcelain", "--ignored") == status
    assert (cache / "hook.log").read_text().count("\n") == 2
