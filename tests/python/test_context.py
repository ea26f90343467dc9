"""The main road end to end on small repositories made here: the context
dictionary, the locate document, scored states and their thread binding,
coverage, errors, determinism, and cancellation from another thread."""
import gc
import json
import os
import shutil
import stat
import subprocess
import sys
import threading
import time

import pytest

import _quorvel as q

FILES = {
    "app/text_utils.py": "def normalize_token(token):\n    cleaned = token.strip()\n    return cleaned.lower()\n",
    "app/parser.py": ("from app.text_utils import normalize_token\n\n\n"
                      "def parse_tokens(text):\n    tokens = text.split()\n"
                      "    return [normalize_token(t) for t in tokens]\n"),
    "app/cli.py": ("from app.parser import parse_tokens\n\n\n"
                   "def run_cli(argv):\n    result = parse_tokens(\" \".join(argv))\n    return len(result)\n"),
    "tests/test_parser.py": ("from app.parser import parse_tokens\n\n\n"
                             "def test_parse_tokens():\n    assert parse_tokens(\"A b\") == [\"a\", \"b\"]\n"),
    "web/client.ts": ("export function fetchItems(url: string): Promise<string[]> {\n"
                      "  return fetch(url).then((r) => r.json());\n}\n"),
    "svc/server.go": "package svc\n\nfunc Start(port int) error {\n\treturn nil\n}\n",
    "docs/guide.md": "# Guide\n\nCall parse_tokens to split input.\n",
    "config.yaml": "service:\n  port: 8080\n",
}
RANGE = "HEAD~1..HEAD"
CHANGED = ("app/parser.py", "4-7", "changed")

TOP_KEYS = ["schema", "name", "type", "commit_message", "commit_messages", "commit_count", "changed_files",
            "changes", "deleted_files", "renamed_files", "lockfile_changes", "ignored_changes",
            "policy_excluded_count", "fragment_count", "fragments", "provenance", "coverage", "redactions",
            "latency"]
LATENCY_KEYS = ["pre_phase_ms", "parse_changed_ms", "universe_walk_ms", "discovery_ms", "parse_discovered_ms",
                "tokenization_ms", "graph_build_ms", "scoring_selection_ms", "total_ms", "scoring_ms",
                "selection_ms", "candidate_count", "edge_count", "greedy_iters", "edges_before_cap",
                "edges_dropped_by_cap", "nodes_capped", "max_out_edges_per_node", "ppr_truncated",
                "ppr_forward_pushes", "ppr_backward_pushes", "stopping_certificate", "peak_rss_bytes",
                "edge_emissions_by_category"]


@pytest.fixture
def repo(git_repo):
    r = git_repo(FILES)
    r.write("app/parser.py", FILES["app/parser.py"].replace(
        "    tokens = text.split()\n", "    tokens = text.split()\n    tokens = [t for t in tokens if t]\n"))
    r.commit("skip empty tokens")
    return r


def items(doc):
    return [(f["path"], f["lines"], f.get("role")) for f in doc["fragments"]]


def without_timing(doc):
    doc = dict(doc)
    doc.pop("latency")
    return doc


def in_order(keys, reference):
    return [k for k in reference if k in keys] == list(keys)


# ---- The context dictionary ----

def test_changed_function_with_its_neighbours(repo):
    doc = q.build_diff_context(repo.root, RANGE)
    assert items(doc)[0] == CHANGED
    assert doc["fragments"][0]["symbol"] == "parse_tokens"
    assert "tokens = [t for t in tokens if t]" in doc["fragments"][0]["content"]
    assert ("tests/test_parser.py", "4-5", None) in items(doc)
    assert doc["changes"] == [{"path": "app/parser.py", "class": "unknown", "represented": True}]
    # The callee and the caller in other files, when the budget allows.
    assert {"app/text_utils.py", "app/cli.py"} <= {p for p, _, _ in items(doc)}


@pytest.mark.parametrize("budget", [120, 200, 400, 2000])
def test_item_tokens_never_exceed_the_budget(repo, budget):
    located = json.loads(q.build_locate(repo.root, RANGE, budget_tokens=budget, scoring_mode="bm25", tau=0.0))
    assert located["budget_tokens"] == budget
    assert sum(i["tokens"] for i in located["items"]) <= budget
    doc = q.build_diff_context(repo.root, RANGE, budget_tokens=budget, scoring_mode="bm25", tau=0.0)
    assert sum(q.count_tokens(f["content"]) for f in doc["fragments"]) <= budget


def test_automatic_budget_in_its_range(repo):
    doc = q.build_diff_context(repo.root, RANGE)
    assert 8000 <= doc["provenance"]["selection"]["budget_tokens"] <= 48000
    assert "budget_requested" not in doc["provenance"]["selection"]


def test_document_keys_in_order(repo):
    doc = q.build_diff_context(repo.root, RANGE)
    assert in_order(doc, TOP_KEYS)
    assert list(doc["latency"]) == LATENCY_KEYS
    for fragment in doc["fragments"]:
        assert in_order(fragment, ["path", "lines", "role", "kind", "symbol", "content"])
    assert list(doc["provenance"]) == ["schema", "engine", "input", "effective_config_hash", "selection"]
    assert all(isinstance(doc["latency"][k], float) for k in LATENCY_KEYS[:11])
    assert all(isinstance(doc["latency"][k], int) for k in LATENCY_KEYS[11:18])
    bare = q.build_diff_context(repo.root, RANGE, no_content=True)
    assert all(set(f) <= {"path", "lines", "role", "kind", "symbol"} for f in bare["fragments"])

    located = json.loads(q.build_locate(repo.root, RANGE), object_pairs_hook=lambda pairs: pairs)
    keys = [k for k, _ in located]
    assert in_order(keys, ["schema", "name", "commit_message", "commit_messages", "commit_count", "changed_files",
                           "deleted_files", "renamed_files", "lockfile_changes", "ignored_changes",
                           "policy_excluded_count", "budget_tokens", "summary", "item_count", "items", "coverage",
                           "provenance", "overflow", "overflow_count", "redactions"])
    item_list = dict(located)["items"]
    for item in item_list:
        assert in_order([k for k, _ in item], ["path", "lines", "kind", "symbol", "role", "group", "score",
                                               "tokens", "reasons"])


def test_renamed_files_name_each_side_as_git_does(git_repo):
    repo = git_repo(FILES)
    repo.git("mv", "app/cli.py", "app/command_line.py")
    repo.git("mv", "docs/guide.md", "docs/manual.md")
    repo.write("app/parser.py", PARSER.replace("text.split()", "text.split(',')"))
    repo.commit("move the entry points")
    fields = repo.git("diff", "--name-status", "-M", "-z", "--diff-filter=R", RANGE).split("\0")
    renames = [{"from": fields[i + 1], "to": fields[i + 2]} for i in range(0, len(fields) - 1, 3)]
    assert len(renames) == 2
    assert q.build_diff_context(repo.root, RANGE)["renamed_files"] == renames
    assert json.loads(q.build_locate(repo.root, RANGE))["renamed_files"] == renames


def test_latency_of_a_full_road_and_of_a_held_state(repo):
    doc = q.build_diff_context(repo.root, RANGE, full=True, tau=-1.0, alpha=5.0)
    assert list(doc["latency"]) == ["total_ms"]
    assert "provenance" not in doc
    assert items(doc)[0][0] == "app/parser.py"
    assert all(path == "app/parser.py" for path, _, _ in items(doc))
    state = q.compute_scored_state(repo.root, RANGE)
    assert list(q.select_with_params(state)["latency"]) == LATENCY_KEYS


PARSER = FILES["app/parser.py"]


@pytest.mark.parametrize("new_text, normal_class", [
    (PARSER.replace("    tokens = text.split()\n    return", "    tokens  =  text.split()\n\n    return"), "layout"),
    (PARSER.replace("def parse_tokens(text):\n", "def parse_tokens(text):\n    # split at blanks\n"
                    "    # then normalize each\n"), "layout"),
    (PARSER.replace("text.split()", "text.split(',')\n    tokens = tokens[1:]"), "content"),
], ids=["whitespace", "comment", "code"])
def test_change_classes_of_the_normal_and_the_full_road(git_repo, new_text, normal_class):
    # The full road has no hunk classification: every change is unknown
    # there, never a layout change taken for content.
    repo = git_repo(FILES)
    repo.write("app/parser.py", new_text)
    repo.commit("edit")
    for full, expected in ((False, normal_class), (True, "unknown")):
        doc = q.build_diff_context(repo.root, RANGE, full=full)
        assert [(c["path"], c["class"]) for c in doc["changes"]] == [("app/parser.py", expected)], full


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"alpha": 0.0}, RuntimeError, "alpha must be in (0, 1), got 0"),
    ({"alpha": 1.0}, RuntimeError, "alpha must be in (0, 1), got 1"),
    ({"alpha": -0.5}, RuntimeError, "alpha must be in (0, 1), got -0.5"),
    ({"alpha": float("nan")}, RuntimeError, "alpha must be in (0, 1), got NaN"),
    ({"tau": -1.0}, RuntimeError, "tau must be a finite value >= 0, got -1"),
    ({"tau": float("inf")}, RuntimeError, "tau must be a finite value >= 0, got inf"),
    ({"tau": -2.2250738585072014e-308}, RuntimeError, "tau must be a finite value >= 0, got -0.0000000000"),
    ({"scoring_mode": "Fast"}, ValueError,
     "unknown scoring_mode 'fast': expected one of ppr|ego|bm25|rrf|pit"),
    ({"diff_range": "--output=x"}, q.GitError, "invalid diff range: --output=x"),
])
def test_errors_name_the_bad_argument(repo, kwargs, exc, message):
    args = {"diff_range": RANGE, **kwargs}
    with pytest.raises(exc) as info:
        q.build_diff_context(repo.root, **args)
    assert str(info.value).startswith(message)


def test_a_tau_of_minus_zero_passes(repo):
    assert q.build_diff_context(repo.root, RANGE, tau=-0.0)["fragments"]


def test_not_a_repository(tmp_path):
    with pytest.raises(q.GitError, match="^not a git repository: "):
        q.build_diff_context(str(tmp_path), "")


# ---- Coverage ----

def test_coverage_states(repo, monkeypatch):
    assert "coverage" not in q.build_diff_context(repo.root, RANGE)
    degraded = q.build_diff_context(repo.root, RANGE, budget_tokens=1)["coverage"]
    assert degraded["status"] == "degraded"
    assert "evidence_budget_exceeded" in degraded["limit_reasons"]
    monkeypatch.setenv("QUORVEL_TEST_DEADLINE_EXPIRED", "1")
    partial = q.build_diff_context(repo.root, RANGE)
    assert partial["coverage"]["status"] == "partial"
    assert {"deadline", "discovery_truncated"} <= set(partial["coverage"]["limit_reasons"])
    assert partial["coverage"]["resources"]["candidate_files"] == 0
    # The changed files are still read; their parses stop with the run, so
    # that the changed file comes as one chunk of its lines.
    assert items(partial)[0] == ("app/parser.py", "1-7", "changed")


def test_secrets_are_redacted_everywhere(git_repo):
    key = "AKIAIOSFODNN7EXAMPLE"
    repo = git_repo({"app/conf.py": "def settings():\n    return {}\n", "yarn.lock": "a@1\n"})
    repo.write("app/conf.py", f"def settings():\n    return {{'key': '{key}'}}\n")
    repo.commit(f"rotate {key}")
    doc = q.build_diff_context(repo.root, RANGE)
    assert key not in json.dumps(doc)
    assert doc["redactions"]["categories"] == ["aws_access_key"]
    assert "sanitization_redaction" in doc["coverage"]["limit_reasons"]
    # A change to a lock file alone: the empty context still sanitizes its commit texts.
    repo.write("yarn.lock", "a@2\n")
    repo.commit(f"bump with {key}")
    empty = q.build_diff_context(repo.root, RANGE)
    assert empty["fragments"] == [] and empty["lockfile_changes"] == ["yarn.lock"]
    assert key not in json.dumps(empty)


def test_strict_mode_names_undeclared_variables(repo, monkeypatch):
    for name in [n for n in os.environ if n.startswith("QUORVEL_")]:
        monkeypatch.delenv(name)
    monkeypatch.setenv("QUORVEL_EVAL_STRICT", "1")
    monkeypatch.setenv("QUORVEL_FOO", "1")
    monkeypatch.setenv("QUORVEL_BAR", "1")
    with pytest.raises(RuntimeError) as info:
        q.build_diff_context("/nonexistent", RANGE)  # the check comes before the repository
    assert str(info.value) == (
        "QUORVEL_EVAL_STRICT=1: undeclared QUORVEL_* overrides in the environment: QUORVEL_BAR, QUORVEL_FOO. "
        "A strict run records every parameter it consumes; unset these or declare them in effective_config")
    monkeypatch.delenv("QUORVEL_FOO")
    monkeypatch.delenv("QUORVEL_BAR")
    assert q.build_diff_context(repo.root, RANGE)["fragments"]


# ---- Scored states ----

def test_select_with_params_equals_a_full_run(repo):
    state = q.compute_scored_state(repo.root, RANGE)
    for budget, tau, no_content in [(None, None, False), (300, 0.0, True), (5000, 0.2, False)]:
        held = q.select_with_params(state, budget, tau, no_content)
        fresh = q.build_diff_context(repo.root, RANGE, budget_tokens=budget, tau=tau, no_content=no_content)
        assert without_timing(held) == without_timing(fresh)
    small_first = [without_timing(q.select_with_params(state, b)) for b in (500, 5000)]
    assert small_first[1] == without_timing(q.select_with_params(state, 5000))
    with pytest.raises(RuntimeError, match="^tau must be a finite value >= 0, got -1$"):
        q.select_with_params(state, tau=-1.0)


def _made_under_a_token_cancelled_later(root):
    token = q.CancelToken()
    state = token.scope(lambda: q.compute_scored_state(root, RANGE))
    token.cancel()
    return state


def _made_with_a_timeout_that_then_passes(root):
    state = q.compute_scored_state(root, RANGE, timeout=1)
    time.sleep(1.2)
    return state


@pytest.mark.parametrize("made", [_made_under_a_token_cancelled_later, _made_with_a_timeout_that_then_passes],
                         ids=["token", "timeout"])
def test_a_held_state_selects_under_its_own_deadline_and_the_callers_token(repo, made):
    # What the analysis met stays in the state; each selection runs under a
    # deadline of its own and the token current when it is made. (The
    # provenance names the timeout, which differs from the reference's.)
    def selected(doc):
        doc = without_timing(doc)
        doc.pop("provenance")
        return doc

    full, small = (selected(q.build_diff_context(repo.root, RANGE, budget_tokens=b)) for b in (None, 400))
    assert "coverage" not in full and "coverage" not in small
    state = made(repo.root)
    assert [selected(q.select_with_params(state, 400)) for _ in range(2)] == [small, small]
    assert selected(q.select_with_params(state)) == full

    token = q.CancelToken()
    token.cancel()
    cut = token.scope(lambda: q.select_with_params(state))
    assert cut["coverage"]["limit_reasons"] == ["cancelled"]
    assert selected(q.select_with_params(state)) == full  # the cut selection left no trace


def _armed_at(ask, call):
    """`call`'s answer under a token armed to cancel itself at the `ask`-th
    ask of its runs, the asks made (up to the cancel) and whether the token
    cancelled itself."""
    token = q.CancelToken()

    def armed():
        q._test_hook("cancel_at_ask", ask)
        answer = call()
        return answer, ask - q._test_hook("cancel_at_ask", 1)

    answer, asks = token.scope(armed)
    return answer, asks, token.cancelled


def test_the_count_of_one_piece_of_megabytes_stops_with_the_selection(git_repo):
    # A line of 4.5 MB of brackets is two pieces of the token count, each
    # merged in about a second: an excerpt's count of it asks the run every
    # so many merge steps. The selection of the held state under a budget
    # the line's excerpt is counted against asks far more often than its
    # passes over two files would; a token that cancels itself at any of
    # those asks, up to the last, ends the selection there, and the document
    # says it was cancelled. So does the whole call's, cancelled by its token
    # amid the asks of its selection.
    depth = 2_250_000
    repo = git_repo({"small.py": "def f():\n    return 1\n", "big.py": "x = 1\n"})
    repo.commit("brackets", {"big.py": "x = " + "[" * depth + "1" + "]" * depth + "\n"})
    state = q.compute_scored_state(repo.root, RANGE)

    def armed_at(ask, call):
        doc, asks, cancelled = _armed_at(ask, call)
        assert ("cancelled" in doc.get("coverage", {}).get("limit_reasons", [])) == cancelled, (ask, doc)
        return doc, asks, cancelled

    def select():
        return q.select_with_params(state, 100_000)

    def build():
        return q.build_diff_context(repo.root, RANGE, budget_tokens=100_000)

    _, asks, cancelled = armed_at(2**62, select)
    assert not cancelled
    assert asks >= 500, asks
    for ask in (1, 2, asks // 2, asks - 1, asks):
        assert armed_at(ask, select)[2], ask

    _, call_asks, cancelled = armed_at(2**62, build)
    assert not cancelled and call_asks > asks
    assert armed_at(call_asks - asks // 2, build)[2]


def _bracket_line(depth: int = 1_000_000) -> str:
    # One line the token count merges piece by piece: two pieces of `depth`
    # brackets, about a million merge steps in all at the default depth.
    return "x = " + "[" * depth + "1" + "]" * depth


def test_a_commit_subject_of_megabytes_on_one_line_stops_with_the_call(git_repo, tmp_path):
    # git takes a commit message of any size. The head's subject is counted
    # whole into the header's tokens (for any budget a selection of the state
    # may have), asking the run as its merge goes; the selection counts it
    # only up to the shown messages' tokens. A cancel landing amid the
    # header count's asks ends the call there, and its document says so.
    subject = _bracket_line()
    repo = git_repo({"a.py": "def f():\n    return 1\n"})
    repo.write_files({"a.py": "def f():\n    return 2\n"})
    (tmp_path / "message").write_text(subject + "\n\nbody\n")
    repo.git("commit", "-q", "-a", "-F", str(tmp_path / "message"))

    def build():
        return q.build_diff_context(repo.root, RANGE, budget_tokens=8_000)

    doc, asks, cancelled = _armed_at(2**62, build)
    assert not cancelled and "cancelled" not in doc.get("coverage", {}).get("limit_reasons", [])
    assert doc["commit_message"] == subject
    assert asks >= 500, asks
    for ask in (asks // 4, asks // 2, 3 * asks // 4):
        doc, _, cancelled = _armed_at(ask, build)
        assert cancelled and "cancelled" in doc["coverage"]["limit_reasons"], ask


def test_scored_state_is_bound_to_its_thread(repo):
    state = q.compute_scored_state(repo.root, RANGE)
    caught = []

    def use():
        try:
            q.select_with_params(state)
        except BaseException as e:  # the panic exception is no Exception
            caught.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(caught) == 1 and not isinstance(caught[0], Exception)
    assert "PyScoredState" in str(caught[0]) and "another thread" in str(caught[0])
    assert q.select_with_params(state)["fragments"]  # still usable at home

    # Released on another thread it is freed there, with nothing reported.
    reported = []
    hook, sys.unraisablehook = sys.unraisablehook, reported.append
    try:
        box = [q.compute_scored_state(repo.root, RANGE)]
        t = threading.Thread(target=box.clear)
        t.start()
        t.join()
        gc.collect()
    finally:
        sys.unraisablehook = hook
    assert reported == []


_RELEASED_WHILE_RAISING = """
import sys, threading
import _quorvel as q
reported = []
sys.unraisablehook = lambda u: reported.append(str(u.exc_value))
box = [q.compute_scored_state(sys.argv[1], "HEAD~1..HEAD")]
caught = []
def other():
    try:
        [box.pop(), 1 / 0]  # the state is dropped while the ZeroDivisionError unwinds
    except ZeroDivisionError as e:
        caught.append(e)
t = threading.Thread(target=other)
t.start()
t.join()
print(len(caught), len(reported))
"""


def test_a_foreign_release_keeps_the_exception_in_flight(repo):
    # The exception in flight reaches its handler and the foreign release
    # reports nothing. In a child: a release that replaced or cleared the
    # propagating exception would take the interpreter down.
    done = subprocess.run([sys.executable, "-c", _RELEASED_WHILE_RAISING, repo.root], capture_output=True,
                          text=True, env=os.environ, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "0"]


def test_state_without_candidates_gives_the_empty_context(git_repo):
    repo = git_repo({"yarn.lock": "a@1\n", "a.py": "x = 1\n"})
    repo.write("yarn.lock", "a@2\n")
    repo.commit("bump")
    state = q.compute_scored_state(repo.root, RANGE)
    docs = [q.select_with_params(state, b, t, n) for b, t, n in [(None, None, False), (10, 0.5, True)]]
    assert docs[0] == docs[1]
    assert docs[0]["fragments"] == [] and docs[0]["latency"] == {}


# ---- Determinism ----

_DETERMINISM_CHILD = """
import json, os, sys
os.sched_setaffinity(0, {cpus})
import _quorvel as q
doc = q.build_diff_context(sys.argv[1], "HEAD~1..HEAD", scoring_mode=sys.argv[2], tau=0.0)
doc.pop("latency")
print(json.dumps(doc))
"""


@pytest.mark.parametrize("mode", ["ego", "ppr", "bm25", "rrf", "pit"])
def test_same_document_across_runs_and_thread_counts(repo, mode):
    here = [json.dumps(without_timing(q.build_diff_context(repo.root, RANGE, scoring_mode=mode, tau=0.0)))
            for _ in range(2)]
    one_cpu = {min(os.sched_getaffinity(0))}
    done = subprocess.run([sys.executable, "-c", _DETERMINISM_CHILD.format(cpus=one_cpu), repo.root, mode],
                          capture_output=True, text=True, env=os.environ, check=True)
    assert here[0] == here[1] == done.stdout.strip()


# ---- Lock release and cancellation ----

_SLOW_GIT = """#!{python}
import os, sys, time
args = sys.argv[1:]
listing = "ls-tree" in args or ("ls-files" in args and "--others" not in args)
if listing and not any(a.endswith(".gitattributes") for a in args):  # not the filter-driver lookup
    open({flag!r}, "a").close()
    time.sleep(60)
os.execv({git!r}, ["git"] + args)
"""


def _put_git_first_on_path(template, tmp_path, monkeypatch):
    """Puts a git made from `template` first on PATH; returns the flag file
    that it creates when it starts to hang."""
    fake = tmp_path / "bin" / "git"
    fake.parent.mkdir()
    flag = tmp_path / "listing-started"
    fake.write_text(template.format(python=sys.executable, git=shutil.which("git"), flag=str(flag)))
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{fake.parent}{os.pathsep}{os.environ['PATH']}")
    return flag


def test_cancel_from_another_thread_while_the_lock_is_released(repo, tmp_path, monkeypatch):
    # A git on PATH that hangs on every project listing (the universe walk's,
    # the corpus build's on a worker thread) keeps the call busy until it is
    # cancelled; those listings are not indispensable.
    flag = _put_git_first_on_path(_SLOW_GIT, tmp_path, monkeypatch)

    token = q.CancelToken()
    beats = []
    cancelled_at = []

    def other():
        # Runs while the call works; cancels once the call waits on the listing.
        while not flag.exists() and len(beats) < 3000:
            beats.append(time.monotonic())
            time.sleep(0.01)
        time.sleep(0.2)
        cancelled_at.append(time.monotonic())
        token.cancel()

    t = threading.Thread(target=other)
    started = time.monotonic()
    t.start()
    doc = token.scope(lambda: q.build_diff_context(repo.root, RANGE))
    finished = time.monotonic()
    t.join()
    assert flag.exists()
    assert len(beats) > 1 and beats[-1] > started  # the other thread ran during the call
    # The cancel stopped the hanging listing: a call that waited for it would
    # take its 60 seconds, far past this bound, which a loaded machine does
    # not come near.
    assert finished - cancelled_at[0] < 30
    assert doc["coverage"]["status"] == "partial"
    assert "cancelled" in doc["coverage"]["limit_reasons"]
    assert items(doc)[0] == CHANGED


def _markdown_limits(document):
    # The limits a markdown impact answer names ("partial: cancelled", ...).
    # Each function below makes one call: a second one, after the token was
    # cancelled, would meet the repository check's short grace with the slow
    # git of a test.
    return [r for r in ("cancelled", "deadline") if f"partial: {r}" in document]


# Every function that returns a document, with the limit reasons it reports.
CANCELLABLE = {
    "build_diff_context": lambda root: q.build_diff_context(root, RANGE, timeout=30)["coverage"]["limit_reasons"],
    "build_locate": lambda root: json.loads(q.build_locate(root, RANGE, timeout=30))["coverage"]["limit_reasons"],
    "compute_scored_state": lambda root: q.select_with_params(
        q.compute_scored_state(root, RANGE, timeout=30))["coverage"]["limit_reasons"],
    "build_impact": lambda root: json.loads(q.build_impact(root, RANGE, timeout=30))["limits"],
    "build_impact(symbol)": lambda root: json.loads(
        q.build_impact(root, "", timeout=30, symbol="parse_tokens"))["limits"],
    "build_impact(markdown)": lambda root: _markdown_limits(q.build_impact(root, RANGE, timeout=30, markdown=True)),
}


@pytest.mark.parametrize("function", CANCELLABLE)
def test_a_token_cancelled_before_the_call(repo, no_marker, function):
    # A partial answer that says so, never GitError: the repository is
    # opened, and every git command after that is stopped by the token.
    token = q.CancelToken()
    token.cancel()
    reasons = token.scope(lambda: CANCELLABLE[function](repo.root))
    assert "cancelled" in reasons


def test_a_cancelled_token_still_refuses_a_root_outside_any_repository(tmp_path):
    token = q.CancelToken()
    token.cancel()
    with pytest.raises(q.GitError, match="not a git repository"):
        token.scope(lambda: q.build_diff_context(str(tmp_path), RANGE, timeout=30))


_GIT_HANGING_ON_CHANGE = """#!{python}
import os, sys, time
args = sys.argv[1:]
if "diff" in args or "grep" in args:
    open({flag!r}, "a").close()
    time.sleep(60)
os.execv({git!r}, ["git"] + args)
"""


@pytest.mark.parametrize("function", CANCELLABLE)
def test_a_token_cancelled_during_the_first_change_listing(repo, tmp_path, monkeypatch, no_marker, function):
    # The change cannot be listed without the diff (or, for a symbol, the
    # search): a token cancelled while the call waits on it still gives the
    # partial answer.
    flag = _put_git_first_on_path(_GIT_HANGING_ON_CHANGE, tmp_path, monkeypatch)
    token = q.CancelToken()

    def other():
        for _ in range(3000):
            if flag.exists():
                break
            time.sleep(0.01)
        token.cancel()

    t = threading.Thread(target=other)
    t.start()
    reasons = token.scope(lambda: CANCELLABLE[function](repo.root))
    t.join()
    assert flag.exists()
    assert "cancelled" in reasons



# ---- The provenance input of a stopped run ----
# Each road with its range text and what a run stopped before it resolved the
# range says of its input: the text as given, and whether it compares with
# the working tree (the staged changes compare with the index).
STOPPED_ROADS = {
    "working tree": ("", {"working_tree": True}),
    "staged": ("staged", {"diff_range": "staged", "working_tree": False}),
    "range": (RANGE, {"diff_range": RANGE, "working_tree": False}),
    "revision": ("HEAD~1", {"diff_range": "HEAD~1", "working_tree": True}),
}
STOPPED_DOCUMENTS = {
    "context": lambda root, rng, timeout: q.build_diff_context(root, rng, timeout=timeout),
    "locate": lambda root, rng, timeout: json.loads(q.build_locate(root, rng, timeout=timeout)),
    "scored state": lambda root, rng, timeout: q.select_with_params(q.compute_scored_state(root, rng, timeout=timeout)),
}


@pytest.fixture
def changed_everywhere(repo):
    """The repository with a staged and an unstaged change besides its last
    commit: every road has something to analyse."""
    repo.write("app/cli.py", FILES["app/cli.py"] + "\n\ndef usage():\n    return 'cli'\n")
    repo.git("add", "app/cli.py")
    repo.write("app/text_utils.py", FILES["app/text_utils.py"] + "\n\ndef strip_all(t):\n    return t.strip()\n")
    return repo


@pytest.mark.parametrize("document", STOPPED_DOCUMENTS)
@pytest.mark.parametrize("road", STOPPED_ROADS)
def test_a_run_cancelled_before_the_call_names_the_range_it_was_given(changed_everywhere, document, road):
    rng, expected = STOPPED_ROADS[road]
    token = q.CancelToken()
    token.cancel()
    doc = token.scope(lambda: STOPPED_DOCUMENTS[document](changed_everywhere.root, rng, 30))
    assert doc["coverage"]["limit_reasons"] == ["cancelled"]
    assert doc["provenance"]["input"] == expected


_GIT_HANGING_ON_UNTRACKED = """#!/bin/sh
for a in "$@"; do
  if [ "$a" = "--others" ]; then : > '{flag}'; sleep 60; fi
done
exec '{git}' "$@"
"""


def test_a_run_that_expires_still_names_the_commits_it_compared(changed_everywhere, tmp_path, monkeypatch):
    # Every road lists untracked files (for the change, or for its ignore
    # files) and meets its deadline there, after it resolved its range: its
    # provenance names the same commits as a run that did not expire. The
    # calls run side by side, each under its own timeout.
    root = changed_everywhere.root
    calls = [(road, document) for road in STOPPED_ROADS for document in STOPPED_DOCUMENTS]
    expected = {call: STOPPED_DOCUMENTS[call[1]](root, STOPPED_ROADS[call[0]][0], 60)["provenance"]["input"]
                for call in calls}
    assert expected[("range", "context")]["base"] == changed_everywhere.git("rev-parse", "HEAD~1").strip()
    _put_git_first_on_path(_GIT_HANGING_ON_UNTRACKED, tmp_path, monkeypatch)
    seen = {}

    def run(call):
        doc = STOPPED_DOCUMENTS[call[1]](root, STOPPED_ROADS[call[0]][0], 2)
        seen[call] = doc["provenance"]["input"], "deadline" in doc["coverage"]["limit_reasons"]

    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == {call: (expected[call], True) for call in calls}
