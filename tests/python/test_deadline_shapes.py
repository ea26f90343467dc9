"""Shapes that kept the engine working long after its deadline or its cancel
token: a tsconfig.json that extends itself thousands of times, a LaTeX line
of unclosed package options, hundreds of files repeating one set of
definitions, all of them changed (the selection sorts and upgrades them; the
scoring stage counts, weighs, links and filters every one of them), and a
YAML file of tens of thousands of distinct keys.

Each call runs in a child interpreter, either with a short timeout or with a
token cancelled from another thread soon after the start; the answer must
come within about a second of either, and a call that ran into its limit
must say so. The child itself is killed long before the old behaviour would
have ended, so a regression fails in seconds.

The second is the call's own: on a busy machine the process's threads wait
for a processor, and the time from the limit to the answer is divided by
how much longer than its processor time the busiest thread took over it (the
kernel's count of each thread's time run and time waiting to run, for the
thread that ran most). Time a thread spends blocked is not excused."""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import init_repo

TIMEOUT = 2
CANCEL_AT = 0.5
GRACE = 1.0
POLL_SLACK = 0.25

_CALL = textwrap.dedent("""
    import json, os, sys, threading, time
    import _quorvel as q
    root, call, mode, arg = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])

    def threads():
        # Per thread of the process: nanoseconds run, and waiting to run.
        out = {}
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/schedstat") as f:
                    ran, waited = map(int, f.read().split()[:2])
            except (OSError, ValueError):
                continue
            out[tid] = (ran, waited)
        return out

    token = q.CancelToken()
    limit = {}  # the threads' counts at the deadline or the cancel, and the cancel's moment
    if mode == "cancel":
        def cancel():
            time.sleep(arg)
            limit["threads"] = threads()
            limit["at"] = time.monotonic()
            token.cancel()
        timeout = 60
    else:
        timeout = int(arg)
    if call == "select":
        # A held state's selection runs under a deadline of its own, as long
        # as the state's: only the selection is measured.
        state = q.compute_scored_state(root, "HEAD~1..HEAD", timeout=timeout)
    done = threading.Event()
    if mode == "cancel":
        threading.Thread(target=cancel, daemon=True).start()
    start = time.monotonic()
    if mode == "timeout":
        def deadline():
            if not done.wait(max(0.0, start + arg - time.monotonic())):
                limit["threads"] = threads()
        threading.Thread(target=deadline, daemon=True).start()
    if call == "impact":
        reasons = json.loads(token.scope(lambda: q.build_impact(root, "HEAD~1..HEAD", timeout=timeout))).get("limits", [])
    else:
        if call == "select":
            doc = token.scope(lambda: q.select_with_params(state, 300000))
        else:
            doc = token.scope(lambda: q.build_diff_context(root, "HEAD~1..HEAD", timeout=timeout))
        reasons = doc.get("coverage", {}).get("limit_reasons", [])
    end = time.monotonic()
    done.set()
    at = start + arg if mode == "timeout" else limit.get("at")
    after_limit = stretch = None
    if at is not None and at < end:
        after_limit, stretch = end - at, 1.0
        # How much longer than its processor time the thread that ran most
        # from the limit to the answer took over it: 1 on an idle machine
        # (and when the counts at the limit were not taken in time).
        if (before := limit.get("threads")) is not None:
            ran, waited = max(((r - before.get(t, (0, 0))[0], w - before.get(t, (0, 0))[1])
                               for t, (r, w) in threads().items()), default=(0, 0))
            stretch = (ran + waited) / ran if ran > 0 else 1.0
    print(json.dumps({"elapsed": end - start, "after_limit": after_limit, "stretch": stretch, "reasons": reasons}))
""")


def _tsconfig_extending_itself():
    config = {"extends": ["./tsconfig.json"] * 4000,
              "compilerOptions": {"baseUrl": ".", "paths": {f"p{i}/*": [f"src/p{i}/*"] for i in range(1000)}}}
    base = {"tsconfig.json": json.dumps(config), "src/a.ts": "export function f() { return 1 }\n",
            "src/b.ts": "import { f } from 'p1/a'\nexport const g = f()\n"}
    return base, {"src/a.ts": "export function f() { return 2 }\n"}


def _latex_unclosed_options():
    text = "\\documentclass{article}\n" + "\\usepackage[" * 40_000 + "\n\\usepackage{amsmath}\n"
    return {"main.tex": "\\documentclass{article}\n"}, {"main.tex": text}


def _repeated_documents():
    # 300 files of 100 small documents each: 180,000 candidates, all of them
    # changed, under a budget that selects thousands.
    unit = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app\n  labels:\n    app: web\ndata:\n  a: b\n---\n"
    return {"README.md": "notes\n"}, {f"deploy/k{i}.yaml": unit * 100 for i in range(300)}


def _repeated_in_files(unit, count, name):
    # Files of one repeated unit of definitions and references, all changed:
    # every fragment is a core fragment, and every stage after the deadline
    # or the cancel would walk all of them.
    def make():
        return {"README.md": "notes\n"}, {name.format(i): unit for i in range(count)}
    return make


_KUBERNETES = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app\n  labels:\n    app: web\ndata:\n  a: b\n---\n"
_GRAPHQL = "type Query {\n  user(id: ID!): User\n}\ntype User {\n  id: ID!\n  name: String\n}\nfragment F on User { id name }\n"
_TERRAFORM = ('variable "region" {\n  default = "x"\n}\nresource "aws_instance" "web" {\n  ami = var.region\n}\n'
              'module "m" {\n  source = "./m"\n}\n')


def _yaml_anchored_keys():
    # Tens of thousands of distinct keys, each anchored and aliased.
    text = "".join(f"a{i}: &x{i} b\nc{i}: *x{i}\n" for i in range(50_000))
    return {"README.md": "notes\n"}, {"x.yaml": text}


def _one_file(name, head, unit, size):
    # One changed file of `unit` repeated up to `size` bytes ("{i}" numbers
    # the repeats): thousands of definitions of one name, each calling it, so
    # that every definition's callers are the file's other fragments.
    def make():
        body = "".join(unit.replace("{i}", str(i)) for i in range(size // len(unit)))
        return {"README.md": "notes\n"}, {name: head + body}
    return make


# Per shape: the repository before and after the change, and the calls that
# ran on past their limits with the modes that showed it.
SHAPES = {
    "tsconfig_extends_itself": (_tsconfig_extending_itself, ("impact",), ("timeout", "cancel")),
    "latex_unclosed_package_options": (_latex_unclosed_options, ("context", "impact"), ("timeout", "cancel")),
    "kubernetes_repeated_in_300_files": (_repeated_documents, ("select",), ("timeout",)),
    "kubernetes_documents_in_300_files": (_repeated_in_files(_KUBERNETES * 150, 300, "deploy/k{}.yaml"), ("context",),
                                          ("timeout", "cancel")),
    "graphql_types_in_300_files": (_repeated_in_files(_GRAPHQL * 200, 300, "schema/s{}.graphql"), ("context",),
                                   ("timeout", "cancel")),
    "terraform_blocks_in_300_files": (_repeated_in_files(_TERRAFORM * 200, 300, "infra/t{}.tf"), ("context",),
                                      ("timeout", "cancel")),
    # 40 files of sections that each link an anchor: 160,000 changed fragments.
    "markdown_anchor_sections_in_40_files": (_repeated_in_files("# A\n[x](#a)\n" * 4000, 40, "docs/d{}.md"),
                                             ("context",), ("timeout", "cancel")),
    "yaml_anchored_keys": (_yaml_anchored_keys, ("context",), ("timeout",)),
    # One manifest file of 20,000 documents: each document's fragments were
    # found by scanning all of the file's fragments, in a builder that polled
    # only after.
    "kubernetes_documents_in_one_file": (_one_file("deploy/k.yaml", "", _KUBERNETES, 20_000 * len(_KUBERNETES)),
                                         ("context",), ("timeout",)),
    # The impact analysis re-read the whole new-file hunk for each definition
    # in it, and classified every fragment of the file for each definition
    # without looking at the run.
    "rust_definitions_in_one_file": (_one_file("src/m0.rs", "use crate::m0::handler;\n",
                                               "pub fn handler() { handler(); }\n", 100_000), ("impact",),
                                     ("timeout",)),
    "python_definitions_in_one_file": (_one_file("app/m0.py", "from app.m0 import handler\n",
                                                 "def handler():\n    return handler()\n\n", 1_000_000),
                                       ("impact",), ("timeout", "cancel")),
    # A manifest of tens of thousands of keys: the search for the code that
    # names them compiled one expression per key without looking at the run.
    "cargo_dependencies_in_one_file": (_one_file("c0/Cargo.toml", '[package]\nname = "c0"\n[dependencies]\n',
                                                 'd{i} = { path = "../c0" }\n', 1_000_000), ("impact",), ("cancel",)),
}

# Shapes whose slow step comes only after a second or more of parsing and
# scoring: the cancel must land inside it.
LATE_CANCEL_AT = {"python_definitions_in_one_file": 1.5}

CASES = [(shape, call, mode) for shape, (_, calls, modes) in SHAPES.items() for call in calls for mode in modes]


@pytest.fixture(scope="module")
def shape_repos(tmp_path_factory):
    # Each shape's repository is made once for its calls and modes.
    made = {}

    def get(shape):
        if shape not in made:
            before, after = SHAPES[shape][0]()
            repo = init_repo(tmp_path_factory.mktemp(shape) / "repo")
            repo.commit("before", before)
            repo.commit("after", after)
            made[shape] = repo
        return made[shape]
    return get


def _own_time_after_the_limit(result):
    # The time from the deadline or the cancel to the answer, divided by how
    # much longer than its processor time the busiest thread took over it;
    # None when the answer came first.
    return None if result["after_limit"] is None else result["after_limit"] / result["stretch"]


def _answers_within_its_limit(root, call, mode, arg, what, cancel_must_land=False):
    # The call in a child, with the timeout `arg` or a cancel at `arg` s.
    try:
        done = subprocess.run([sys.executable, "-c", _CALL, root, call, mode, str(arg)], capture_output=True,
                              text=True, timeout=25)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{what}: no answer within 25 s")
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout)
    after = _own_time_after_the_limit(result)
    if mode == "timeout":
        assert after is None or after < GRACE, result
        # A complete answer may land a poll's step past the deadline without
        # having met it; one well past it must say it was cut short.
        assert after is None or after < POLL_SLACK or "deadline" in result["reasons"], result
    elif cancel_must_land or after is not None:
        # Done after the cancel: soon after it, and saying so. As at a
        # deadline, a call that finished its work as the cancel came may
        # answer a poll's step after it, complete, without having met it.
        assert after is not None and after < GRACE, result
        assert "cancelled" in result["reasons"] or (not cancel_must_land and after < POLL_SLACK), result


@pytest.mark.parametrize("shape,call,mode", CASES, ids=["-".join(c) for c in CASES])
def test_the_answer_comes_within_a_second_of_the_deadline_or_the_cancel(shape_repos, no_marker, shape, call, mode):
    arg = LATE_CANCEL_AT.get(shape, CANCEL_AT) if mode == "cancel" else TIMEOUT
    _answers_within_its_limit(shape_repos(shape).root, call, mode, arg, f"{shape} {call}")


def test_impact_on_one_file_of_go_calls_finishes(no_marker, git_repo):
    # Every call line of a Go file is a call of each of its thousands of
    # definitions; looking up each line's fragment by scanning the file's
    # fragments made the analysis grow with the cube of the file (150 KB took
    # over a minute). A hang detector, not a speed measurement.
    repo = git_repo({"README.md": "notes\n"})
    repo.commit("change", {"pkg/m0.go": 'package pkg\n\nimport "example.com/app/pkg"\n\n' +
                           "func Handler() int { return pkg.Handler() }\n" * 3500})
    try:
        done = subprocess.run([sys.executable, "-c", _CALL, repo.root, "impact", "timeout", "120"],
                              capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("no answer within 30 s")
    assert done.returncode == 0, done.stderr[-2000:]
    assert "deadline" not in json.loads(done.stdout)["reasons"]


# build_impact's own stages, before and after the shared scored state: a
# change of many small definitions, each in a hunk of its own, across many
# files. Looking up each definition's hunks scanned every hunk of the change,
# before the first look at the run, so a deadline or a cancel that landed
# there waited for the whole quadratic walk; and the thousands of
# definitions examined before the stop were then trimmed to the budget one
# by one, each step writing and counting the document again.
def _functions_changed_one_by_one(files, per_file):
    def text(value, k):
        return "".join(f"def f{k}_{i}(x):\n    return x + {value}\n\n\n" for i in range(per_file))

    def make():
        return ({f"app/m{k}.py": text(0, k) for k in range(files)},
                {f"app/m{k}.py": text(1, k) for k in range(files)})
    return make


# (shape, mode, timeout or cancel time): a cancel late enough to land after
# the scoring stage, inside the impact analysis.
IMPACT_STAGE_CASES = [
    ("functions_changed_one_by_one", "timeout", 2),
    ("functions_changed_one_by_one", "cancel", 1.0),
]
IMPACT_STAGE_SHAPES = {"functions_changed_one_by_one": _functions_changed_one_by_one(300, 100)}


@pytest.mark.parametrize("shape,mode,arg", IMPACT_STAGE_CASES, ids=[f"{s}-{m}" for s, m, _ in IMPACT_STAGE_CASES])
def test_impact_stages_stop_at_the_deadline_or_the_cancel(tmp_path_factory, no_marker, shape, mode, arg):
    before, after = IMPACT_STAGE_SHAPES[shape]()
    repo = init_repo(tmp_path_factory.mktemp(shape) / "repo")
    repo.commit("before", before)
    repo.commit("after", after)
    _answers_within_its_limit(repo.root, "impact", mode, arg, shape, cancel_must_land=True)


def test_an_expired_impact_run_still_lists_the_change(no_marker, git_repo, monkeypatch):
    # A run past its deadline before the impact analysis examines nothing,
    # but its document still names the change's files as git does.
    import _quorvel as q
    repo = git_repo({"app/util.py": "def helper(x):\n    return x\n", "app/use.py": "from app.util import helper\n",
                     "docs/old.md": "see app/use.py\n", "tests/test_util.py": "from app.util import helper\n"})
    repo.write("app/util.py", "def helper(x):\n    return x + 1\n")
    repo.write("app/new.py", "def fresh():\n    return 1\n")
    repo.git("rm", "-q", "docs/old.md")
    repo.commit("change")
    names = [line.split("\t") for line in repo.git("diff", "--name-status", "HEAD~1..HEAD").splitlines()]
    monkeypatch.setenv("QUORVEL_TEST_DEADLINE_EXPIRED", "1")
    doc = json.loads(q.build_impact(repo.root, "HEAD~1..HEAD"))
    assert "deadline" in doc["limits"] and doc["changed"] == [], doc
    assert sorted(doc["changed_files"]) == sorted(path for status, path in names if status in "AM"), doc
    assert doc.get("deleted_files", []) == [path for status, path in names if status == "D"], doc


# LaTeX files of several complete option-bearing package lines: a finder that
# returned to a command it had passed spun forever on them. A hang detector
# (the project graph takes no timeout), not a speed measurement.
_GRAPH = textwrap.dedent("""
    import sys
    import _quorvel as q
    print(q.build_project_graph(sys.argv[1]).fragment_count)
""")

LATEX_PACKAGE_LINES = {
    "two option-bearing lines": "\\usepackage[utf8]{inputenc}\n\\usepackage[T1]{fontenc}\n",
    "mixed with RequirePackage and comments": ("\\RequirePackage[o]{r}\n% \\usepackage[a]{c}\n"
                                               "\\usepackage[b]{x} % \\usepackage[c]{d}\n\\usepackage{y}\n"
                                               "\\usepackage[d,\n  e]{z}\n\\usepackage[f]{w}\n"),
}


@pytest.mark.parametrize("text", LATEX_PACKAGE_LINES.values(), ids=LATEX_PACKAGE_LINES.keys())
def test_the_project_graph_of_option_bearing_package_lines_finishes(git_repo, text):
    repo = git_repo({"main.tex": "\\documentclass{article}\n" + text + "\\begin{document}\nx\n\\end{document}\n",
                     "inputenc.sty": "\\ProvidesPackage{inputenc}\n"})
    try:
        done = subprocess.run([sys.executable, "-c", _GRAPH, repo.root], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("no project graph within 60 s")
    assert done.returncode == 0 and int(done.stdout) > 0, done.stderr[-2000:]
