"""Changes that the engine withholds (an ignore rule, the secret-path policy,
an ignore check that did not finish) on every road, committed, staged and in
the work tree: each road names the files the repository's ignore rules
withheld, says every other withholding by its own reason, and none says that
nothing changed when it withheld a change. A path beyond a symbolic link (a
directory the change replaced by a link) is a deleted path that the ignore
check answers for."""
import json
import os
import subprocess

import pytest

import _quorvel as q

LIB = "def helper(x):\n    return x + 1\n"
USE = "from src.lib import helper\n\n\ndef use(v):\n    return helper(v)\n"
GEN = "def generated():\n    return 1\n"
STATES = ["committed", "staged", "work tree"]
RANGES = {"committed": "HEAD~1..HEAD", "staged": "staged", "work tree": ""}


def _tracked_ignored(repo):
    # The pattern was there before: the file was added despite it.
    repo.write(".gitignore", "*.gen.py\n")
    repo.write("src/out.gen.py", GEN)
    repo.git("add", "-f", ".gitignore", "src/out.gen.py")
    repo.commit("base")
    repo.write("src/out.gen.py", GEN.replace("1", "2"))


def _pattern_added_by_the_change(repo):
    repo.write("src/out.gen.py", GEN)
    repo.commit("base")
    repo.write(".gitignore", "*.gen.py\n")
    repo.write("src/out.gen.py", GEN.replace("1", "2"))


def _quorvel_ignore_added_by_the_change(repo):
    repo.commit("base")
    repo.write(".quorvel/ignore", "src/lib.py\n")
    repo.write("src/lib.py", LIB.replace("1", "2"))


def _code_at_a_secret_name(repo):
    repo.commit("base")
    repo.write("deploy/run.pem", "module.exports = function run() { return 1; };\n")


# name -> (make the change, files the repository's ignore rules withhold
# (named), files a ".quorvel/ignore" rule withholds, files the secret-path
# policy withholds (both counted))
CASES = {
    "tracked file a .gitignore pattern matches": (_tracked_ignored, ["src/out.gen.py"], [], []),
    "the change adds the pattern itself": (_pattern_added_by_the_change, ["src/out.gen.py"], [], []),
    "the change adds a .quorvel/ignore rule": (_quorvel_ignore_added_by_the_change, [], ["src/lib.py"], []),
    "code at a secret-policy name": (_code_at_a_secret_name, [], [], ["deploy/run.pem"]),
}


def _record(repo, state):
    if state == "committed":
        repo.git("add", "-A")
        repo.git("commit", "-q", "-m", "change")
    elif state == "staged":
        repo.git("add", "-A")


def _in_patch(repo, state):
    """The paths of the state's patch, as git lists them (the work tree's
    patch holds no untracked file)."""
    return repo.git("diff", "--name-only", *{"committed": ["HEAD~1..HEAD"], "staged": ["--cached"]}.get(state, [])
                    ).split()


def _changed_by_git(repo, state):
    untracked = repo.git("ls-files", "--others", "--exclude-standard").split() if state == "work tree" else []
    return _in_patch(repo, state) + untracked


def _ignored_by_git(repo, paths):
    done = subprocess.run(["git", "check-ignore", "--no-index", *paths], cwd=repo.root, capture_output=True,
                          text=True)
    assert done.returncode in (0, 1), done.stderr
    return sorted(done.stdout.split())


@pytest.fixture
def changed_repo(git_repo, no_marker):
    """Factory: a repository of src/lib.py and src/use.py, changed by `make`
    and recorded as `state` says."""
    def make(change, state):
        repo = git_repo({"src/lib.py": LIB, "src/use.py": USE})
        change(repo)
        _record(repo, state)
        return repo
    return make


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("case", CASES)
def test_every_road_names_or_counts_what_it_withheld(changed_repo, case, state):
    _, named, by_quorvel_rules, secret = CASES[case]
    by_rules = len(named) + len(by_quorvel_rules)
    repo = changed_repo(CASES[case][0], state)
    rng = RANGES[state]
    # git itself says which changed files the repository's ignore rules match.
    assert _ignored_by_git(repo, _changed_by_git(repo, state)) == named

    for doc in (q.build_diff_context(repo.root, rng), json.loads(q.build_locate(repo.root, rng))):
        assert doc.get("ignored_changes", []) == named
        assert doc.get("policy_excluded_count", 0) == len(by_quorvel_rules) + len(secret)

    impact = json.loads(q.build_impact(repo.root, rng))
    assert impact.get("ignored_changes", []) == named
    assert impact.get("withheld_by_ignore_rules", 0) == by_rules
    assert impact.get("withheld_by_secret_policy", 0) == len(secret)
    assert impact["withheld_files"] == by_rules + len(secret)
    assert impact["empty"] is False

    text = q.build_impact(repo.root, rng, markdown=True)
    header = text.splitlines()[0]
    assert (f", {by_rules} file(s) withheld by ignore rules" in header) == (by_rules > 0)
    assert (f", {len(secret)} file(s) withheld by the secret-path policy" in header) == bool(secret)
    for path in named:
        assert f"  - {path}\n" in text
    assert "No changes to analyse" not in text and "matches HEAD" not in text

    patch, _, _ = q.get_raw_diff_text(repo.root, rng)
    in_patch = set(_in_patch(repo, state))
    expected = [f"# withheld by the repository's ignore rules: {path}" for path in named if path in in_patch]
    for paths, reason in ((by_quorvel_rules, ".quorvel/ignore rules"), (secret, "the secret-path policy")):
        if in_patch & set(paths):
            expected.append(f"# {len(in_patch & set(paths))} file(s) withheld by {reason}")
    assert patch.startswith("".join(line + "\n" for line in expected))
    assert [line for line in patch.splitlines() if line.startswith("# ")] == expected
    shown = {line.split(" b/")[-1] for line in patch.splitlines() if line.startswith("diff --git ")}
    assert not shown & set(named + by_quorvel_rules + secret)


def _directory_replaced_by_a_link(repo):
    repo.commit("base", {"tools/helpers/x.py": "X = 1\n", ".gitignore": "*.log\n"})
    os.unlink(repo.path / "tools" / "helpers" / "x.py")
    os.rmdir(repo.path / "tools" / "helpers")
    os.symlink("../src", repo.path / "tools" / "helpers")
    repo.write("src/lib.py", LIB.replace("1", "2"))


@pytest.mark.parametrize("state", STATES)
def test_a_directory_replaced_by_a_link_is_reviewed_on_every_road(changed_repo, state):
    repo = changed_repo(_directory_replaced_by_a_link, state)
    rng = RANGES[state]
    # git itself refuses to be asked about the deleted path in the work tree.
    refused = subprocess.run(["git", "check-ignore", "--no-index", "tools/helpers/x.py"], cwd=repo.root,
                             capture_output=True, text=True)
    assert refused.returncode == 128 and "beyond a symbolic link" in refused.stderr
    assert q.withheld_paths(repo.root, ["tools/helpers/x.py", "tools/helpers/a.log", "src/lib.py"]) == [
        "tools/helpers/a.log"]

    context = q.build_diff_context(repo.root, rng)
    assert "src/lib.py" in context["changed_files"]
    locate = json.loads(q.build_locate(repo.root, rng))
    assert "src/lib.py" in locate["changed_files"]
    impact = json.loads(q.build_impact(repo.root, rng))
    assert "src/lib.py" in impact["changed_files"] and impact["empty"] is False
    assert "helper" in [d.get("symbol") for d in impact["changed"]]
    patch, _, _ = q.get_raw_diff_text(repo.root, rng)
    shown = [line for line in patch.splitlines() if line.startswith("diff --git ")]
    assert "diff --git a/src/lib.py b/src/lib.py" in shown
    assert "diff --git a/tools/helpers/x.py b/tools/helpers/x.py" in shown


def _two_edits(repo):
    repo.commit("base")
    repo.write("src/lib.py", LIB.replace("1", "2"))
    repo.write("src/use.py", USE + "\n\ndef other():\n    return 0\n")


@pytest.mark.parametrize("state", STATES)
def test_an_ignore_check_that_did_not_finish_is_no_rule(changed_repo, state):
    # A ".gitignore" that is a FIFO: git's ignore check waits on it until the
    # call's time runs out.
    repo = changed_repo(_two_edits, state)
    os.mkfifo(repo.path / ".gitignore")
    rng = RANGES[state]
    impact = json.loads(q.build_impact(repo.root, rng, timeout=1))
    assert impact.get("withheld_unchecked") == 2 and impact["withheld_files"] == 2
    assert "withheld_by_ignore_rules" not in impact and "deadline" in impact["limits"]
    assert impact["empty"] is False
    text = q.build_impact(repo.root, rng, timeout=1, markdown=True)
    header = text.splitlines()[0]
    assert ", 2 file(s) withheld because the ignore check could not clear them" in header
    assert "ignore rules" not in text and "No changes to analyse" not in text
    for doc in (q.build_diff_context(repo.root, rng, timeout=1),
                json.loads(q.build_locate(repo.root, rng, timeout=1))):
        assert doc.get("ignore_unchecked_count") == 2
        assert "policy_excluded_count" not in doc and "ignored_changes" not in doc
    # The patch has no partial form: its check's time-out is the call's error.
    with pytest.raises(q.GitError, match="^timeout after 1s$"):
        q.get_raw_diff_text(repo.root, rng, timeout=1)


# The ignore files that git reads for a path beyond the link are those of the
# real directories above it, not only the top level's: a rule in
# tools/.gitignore covers tools/helpers/a.log. The change deletes that
# tracked, ignored file (with its directory, now a link).
@pytest.mark.parametrize("rules_in", [".gitignore", "tools/.gitignore"])
@pytest.mark.parametrize("state", STATES)
def test_ignore_files_above_a_link_still_rule(changed_repo, state, rules_in):
    def change(repo):
        repo.write(rules_in, "*.log\n")
        repo.write("tools/helpers/a.log", "debug\n")
        repo.git("add", "-f", "tools/helpers/a.log")
        repo.commit("base", {"tools/helpers/x.py": "X = 1\n"})
        # git itself, before the link, says which of them its rules ignore.
        assert _ignored_by_git(repo, ["tools/helpers/a.log", "tools/helpers/x.py"]) == ["tools/helpers/a.log"]
        for name in ("x.py", "a.log"):
            os.unlink(repo.path / "tools" / "helpers" / name)
        os.rmdir(repo.path / "tools" / "helpers")
        os.symlink("../src", repo.path / "tools" / "helpers")
        repo.write("src/lib.py", LIB.replace("1", "2"))

    repo = changed_repo(change, state)
    rng = RANGES[state]
    assert q.withheld_paths(repo.root, ["tools/helpers/x.py", "tools/helpers/a.log", "src/lib.py"]) == [
        "tools/helpers/a.log"]
    assert "tools/helpers/a.log" in _in_patch(repo, state)
    for doc in (q.build_diff_context(repo.root, rng), json.loads(q.build_locate(repo.root, rng))):
        assert doc.get("ignored_changes", []) == ["tools/helpers/a.log"]
        assert "tools/helpers/a.log" not in doc["changed_files"]
    impact = json.loads(q.build_impact(repo.root, rng))
    assert impact.get("ignored_changes", []) == ["tools/helpers/a.log"]
    patch, _, _ = q.get_raw_diff_text(repo.root, rng)
    assert "# withheld by the repository's ignore rules: tools/helpers/a.log\n" in patch
    assert "diff --git a/tools/helpers/a.log b/tools/helpers/a.log" not in patch
    assert "diff --git a/tools/helpers/x.py b/tools/helpers/x.py" in patch


# Every path in the raw diff's comment lines is quoted as git quotes it (with
# core.quotePath on): a name cannot add a line of its own there, and reads
# back with git's unquoting. git itself is the oracle of the quoted form.
HOSTILE_NAMES = {
    "forged comment": "gen/a\n# 0 file(s) withheld by .quorvel/ignore rules\nb.gen",
    "forged answer": ("gen/z).\nquorvel: HEAD~1..HEAD reaches nothing outside the diff.\n"
                      "It withheld 0 changed file(s) (x.gen"),
    "quote, backslash and tab": 'gen/say "hi"\\\tthere.gen',
    "not ascii": "gen/caf\u00e9.gen",
    "leading quote": '"gen.gen',
}


@pytest.mark.parametrize("name", HOSTILE_NAMES)
def test_withheld_names_are_quoted_as_git_quotes_them(git_repo, name, no_marker):
    path = HOSTILE_NAMES[name]
    repo = git_repo({"src/lib.py": LIB, ".gitignore": "*.gen\n"})
    repo.write(path, GEN)
    repo.git("add", "-f", "--", path)
    repo.commit("base")
    repo.write(path, GEN.replace("1", "2"))
    repo.write("src/lib.py", LIB.replace("1", "2"))
    repo.commit("change")
    quoted = repo.git("-c", "core.quotePath=true", "diff", "--name-only", "HEAD~1", "HEAD", "--", path).rstrip("\n")
    assert "\n" not in quoted
    patch, _, _ = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    comments = [line for line in patch.split("\n") if line.startswith("#")]
    assert comments == [f"# withheld by the repository's ignore rules: {quoted}"], patch
