"""build_impact end to end on small repositories made here: callers with their
evidence and call lines, tests, compatible signatures, layout-only changes,
stale references, commit counts, budgets, limits, the symbol road, the review
marker, and the same two-caller case in Go, TypeScript and Kotlin."""
import json
import os
import re
import shutil
import stat
import subprocess

import pytest

import _quorvel as q

HELPER = "def helper(x):\n    return x + 1\n"
CALLERS = {
    "app/__init__.py": "",
    "app/util.py": HELPER,
    "app/a.py": "from app.util import helper\n\n\ndef use_a(v):\n    return helper(v)\n",
    "app/b.py": "from app.util import helper\n\n\ndef use_b(v):\n    total = helper(v)\n    return total * 2\n",
}


pytestmark = pytest.mark.usefixtures("no_marker")


def impact(root, rng="", **kw):
    return json.loads(q.build_impact(root, rng, **kw))


def callers_of(doc, symbol):
    (d,) = [d for d in doc["changed"] if d.get("symbol") == symbol]
    return [(c["path"], c.get("symbol"), c["evidence"], c.get("sites")) for c in d["callers"]]


# ---- Callers ----

def test_a_changed_helper_reports_both_callers_resolved_with_their_call_lines(git_repo):
    repo = git_repo(CALLERS)
    repo.write("app/util.py", "def helper(x):\n    return x + 2\n")
    doc = impact(repo.root)
    assert doc["changed_files"] == ["app/util.py"]
    assert callers_of(doc, "helper") == [("app/a.py", "use_a", "resolved", [5]), ("app/b.py", "use_b", "resolved", [5])]
    assert doc["tests_known"] is False and doc["empty"] is False
    assert doc["changed"][0]["kind"] == "function" and doc["changed"][0]["lines"] == "1-2"
    text = q.build_impact(repo.root, "", markdown=True)
    assert text.splitlines()[0] == "quorvel impact for uncommitted changes: 1 changed file(s), 2 caller(s) outside the diff"
    assert "  - called from app/a.py::use_a (4-5) \u2014 no test files in view" in text.splitlines()


def test_a_caller_changed_in_the_same_diff_is_not_reported(git_repo):
    repo = git_repo(CALLERS)
    repo.write("app/util.py", "def helper(x):\n    return x + 2\n")
    repo.write("app/a.py", CALLERS["app/a.py"].replace("return helper(v)", "return helper(v) + 0"))
    doc = impact(repo.root)
    assert [c[0] for c in callers_of(doc, "helper")] == ["app/b.py"]


@pytest.mark.parametrize("path,source", [
    ("app/m.py", "def before(v):\n    return helper(v)\n\n\ndef helper(x):\n    if x:\n        return helper(x - 1)\n"
                 "    return 0\n\n\ndef after(v):\n    return helper(v) * 2\n"),
    ("web/m.ts", "export function before(v: number): number {\n  return helper(v);\n}\n\n"
                 "export function helper(x: number): number {\n  return x ? helper(x - 1) : 0;\n}\n\n"
                 "export function after(v: number): number {\n  return helper(v) * 2;\n}\n"),
    # No binding model: a mention in code decides, and my_helper(2) is none.
    ("app/m.rb", "def before(v)\n  helper(v)\nend\n\ndef helper(x)\n  x ? helper(x - 1) : 0\nend\n\n"
                 "def after(v)\n  helper(v) * 2\nend\n\ndef other(v)\n  # not helper\n  my_helper(2)\nend\n"),
])
def test_callers_in_the_definitions_own_file_above_and_below_it_but_not_its_body(git_repo, path, source):
    repo = git_repo({"app/__init__.py": "", "package.json": "{}", path: source})
    repo.write(path, source.replace("helper(x - 1)", "helper(x - 2)"))
    assert sorted(c[1] for c in callers_of(impact(repo.root), "helper")) == ["after", "before"]


IMPORT_FORMS = {
    "typescript": ("web/view.ts", {
        "package.json": "{}",
        "web/view.ts": "export function render(x: number): string {\n  return String(x);\n}\n\n"
                       "export function other(): number {\n  return 1;\n}\n",
        "web/app.ts": "import {\n  render,\n  other\n} from './view';\n\n"
                      "export function main(): string {\n  return render(other());\n}\n",
        "web/last.ts": "import {\n  other,\n  render\n} from \"./view\"\n\n"
                       "export function show(): string {\n  return render(other());\n}\n",
        "web/one.ts": "import { render } from './view';\n\nexport function one(): string {\n  return render(1);\n}\n",
        "web/index.ts": "export {\n  render,\n} from './view';\n",
    }, {("web/app.ts", "main"), ("web/last.ts", "show"), ("web/one.ts", "one")}),
    "python": ("app/view.py", {
        "app/__init__.py": "",
        "app/view.py": "def render(x):\n    return str(x)\n\n\ndef other():\n    return 1\n",
        "app/use.py": "from app.view import (\n    other,\n    render,\n)\n\n\ndef main():\n    return render(other())\n",
        "app/last.py": "from app.view import (\n    other,\n    render\n)\n\n\ndef show():\n    return render(1)\n",
    }, {("app/use.py", "main"), ("app/last.py", "show")}),
}


@pytest.mark.parametrize("language", sorted(IMPORT_FORMS))
@pytest.mark.parametrize("road", ["changed", "removed"])
def test_an_import_statement_is_never_a_caller_whatever_its_line_count(git_repo, language, road):
    path, files, callers = IMPORT_FORMS[language]
    repo = git_repo(files)
    source = files[path]
    if road == "changed":
        repo.write(path, source.replace("str(x)", "str(x + 1)").replace("String(x)", "String(x + 1)"))
    else:  # the definition is removed from a file that stays
        repo.write(path, source[source.index("\n\n") :].lstrip("\n"))
    (d,) = [d for d in impact(repo.root)["changed"] if d["symbol"] == "render"]
    assert d["kind"] == ("function" if road == "changed" else "removed")
    assert {(c["path"], c.get("symbol")) for c in d["callers"]} == callers
    for c in d["callers"]:
        # Every site is a call, never a line of an import statement.
        lines = files[c["path"]].split("\n")
        assert c.get("relation", "call") == "call", c
        assert all("render(" in lines[site - 1] for site in c["sites"]), c


def test_tests_give_tested_by_and_file_tested(git_repo):
    files = dict(CALLERS)
    files["tests/test_a.py"] = "from app.a import use_a\n\n\ndef test_use_a():\n    assert use_a(1) == 2\n"
    files["tests/test_b_module.py"] = "import app.b as mod_b\n\n\ndef test_imports():\n    assert mod_b\n"
    repo = git_repo(files)
    repo.write("app/util.py", "def helper(x):\n    return x + 2\n")
    doc = impact(repo.root)
    assert doc["tests_known"] is True
    by_path = {c["path"]: c for c in doc["changed"][0]["callers"]}
    assert by_path["app/a.py"]["tested_by"] == "tests/test_a.py"
    assert "tested_by" not in by_path["app/b.py"] and by_path["app/b.py"]["file_tested"] is True


def test_a_compatible_signature_change_counts_the_callers(git_repo):
    repo = git_repo(CALLERS)
    repo.write("app/util.py", "def helper(x, y=None):\n    return x + 1\n")
    (d,) = impact(repo.root)["changed"]
    assert d["callers"] == [] and d["compatible_callers"] == 2
    text = q.build_impact(repo.root, "", markdown=True)
    assert "  - 2 call site(s), signature-compatible: only fields or parameters with defaults were added" in text
    # A required parameter breaks the callers.
    repo.write("app/util.py", "def helper(x, y):\n    return x + 1\n")
    (d,) = impact(repo.root)["changed"]
    assert len(d["callers"]) == 2 and "compatible_callers" not in d


def test_layout_only_on_the_range_road_and_changed_on_the_symbol_road(git_repo):
    repo = git_repo(CALLERS)
    repo.write("app/util.py", "def helper(x):\n        return x + 1\n")
    doc = impact(repo.root)
    assert doc["changed"] == [] and doc["layout_only"] == ["app/util.py::helper (1-2)"]
    assert doc["empty"] is True
    by_symbol = impact(repo.root, symbol="helper")
    assert by_symbol["symbol"] == "helper" and "layout_only" not in by_symbol
    assert [c[0] for c in callers_of(by_symbol, "helper")] == ["app/a.py", "app/b.py"]


def test_a_sibling_appended_after_an_unchanged_function_touches_neither_list(git_repo):
    repo = git_repo(CALLERS)
    repo.write("app/util.py", HELPER + "\n\ndef added(y):\n    return y\n")
    doc = impact(repo.root)
    assert [d.get("symbol") for d in doc["changed"]] == ["added"] or doc["changed"] == []
    assert "helper" not in json.dumps(doc.get("layout_only", []))
    assert all(d.get("symbol") != "helper" for d in doc["changed"])


def test_an_empty_diff_gives_exactly_the_empty_document(git_repo):
    repo = git_repo(CALLERS)
    name = os.path.basename(repo.root)
    assert q.build_impact(repo.root, "") == (
        '{"schema":"quorvel.impact.v1","name":"' + name + '","changed_files":[],"changed":[],"empty":true,'
        '"tests_known":false}')
    assert q.build_impact(repo.root, "", markdown=True) == (
        "quorvel impact for uncommitted changes: 0 changed file(s), 0 caller(s) outside the diff\n"
        "No changes to analyse. The working tree matches HEAD; HEAD~1..HEAD is the last commit.\n")


def test_removed_definitions_fixtures_contracts_and_files_not_analysed(git_repo):
    files = dict(CALLERS)
    files["app/util.py"] = HELPER + "\n\ndef gone(y):\n    return y\n"
    files["app/c.py"] = "from app.util import gone\n\n\ndef use_gone(v):\n    return gone(v)\n"
    files["app/bad.py"] = "def fine():\n    return helper(1)\n"
    files["tests/test_fx.py"] = ("import pytest\n\n\n@pytest.fixture\ndef db():\n    return 1\n\n\n"
                                 "def test_one(db):\n    assert db\n\n\ndef test_two(\n    other,\n    db: int = 3,\n):\n"
                                 "    assert db\n\n\ndef test_url(db_url):\n    assert db_url\n")
    files["db/schema.sql"] = "create table t (a int);\n"
    repo = git_repo(files)
    repo.write("app/util.py", "def helper(x):\n    return x + 2\n")
    repo.write("app/bad.py", "def fine(:\n    return helper(1)\n")
    repo.write("tests/test_fx.py", files["tests/test_fx.py"].replace("return 1", "return 2"))
    repo.write("db/schema.sql", "create table t (a int, b int);\n")
    doc = impact(repo.root)
    by_symbol = {d["symbol"]: d for d in doc["changed"]}
    gone = by_symbol["gone"]
    assert gone["kind"] == "removed" and gone["lines"] == "5-6"
    assert [(c["path"], c["evidence"], c["reason"], c["sites"]) for c in gone["callers"]] == [
        ("app/c.py", "name", "removed_api", [5])]
    assert [(c["symbol"], c["sites"]) for c in by_symbol["db"]["callers"]] == [("test_two", [13]), ("test_one", [9])]
    assert by_symbol["helper"]["missed_in"] == [
        {"path": "app/bad.py", "language": "python", "reason": "parse_partial", "lines": [1]}]
    assert doc["unanalysed_files"] == by_symbol["helper"]["missed_in"]
    assert {"path": "db/schema.sql", "kind": "schema"} in doc["contracts"]
    text = q.build_impact(repo.root, "", markdown=True)
    assert "  - callers may be missing: named in 1 file(s) not fully analysed: app/bad.py:1 (parsed with errors)" in text


@pytest.mark.parametrize("path,use,old", [
    ("app/lat.py",
     "from app.lat import keep_me, drop_me\n\n\ndef use(v):\n    return keep_me(v) + drop_me(v)\n",
     b"# caf\xe9\ndef keep_me(x):\n    return x\n\n\ndef drop_me(y):\n    return y\n"),
    ("src/main/kotlin/app/Lat.kt",
     "package app\n\nfun use(v: Int): Int {\n    return keep_me(v) + drop_me(v)\n}\n",
     b"package app\n\n// caf\xe9\nfun keep_me(x: Int): Int {\n    return x\n}\n\nfun drop_me(y: Int): Int {\n    return y\n}\n"),
])
def test_a_file_that_is_not_utf8_never_loses_the_definitions_it_keeps(git_repo, path, use, old):
    # A Latin-1 comment does not make every definition of the file "removed".
    user = "app/use.py" if path.endswith(".py") else "src/main/kotlin/app/Use.kt"
    repo = git_repo({"app/__init__.py": "", user: use})
    (repo.path / path).parent.mkdir(parents=True, exist_ok=True)
    (repo.path / path).write_bytes(old)
    repo.commit("latin-1")
    (repo.path / path).write_bytes(old.replace(b"return x", b"return x + 1"))
    assert [d["symbol"] for d in impact(repo.root)["changed"] if d["kind"] == "removed"] == []


def test_a_file_too_large_to_analyse_that_names_the_definition_is_listed(git_repo):
    files = dict(CALLERS)
    # Past the file-size limit, with the only mention at its very end.
    files["app/huge.py"] = "".join(f"def f{i}():\n    return {i}\n" for i in range(9000)) + "VALUE = helper(1)\n"
    files["app/huge_other.py"] = "".join(f"def g{i}():\n    return {i}\n" for i in range(9000)) + "helpers = 1\n"
    repo = git_repo(files)
    repo.write("app/util.py", "def helper(x):\n    return x + 2\n")
    doc = impact(repo.root)
    assert doc["changed"][0]["missed_in"] == [{"path": "app/huge.py", "language": "python", "reason": "too_large"}]
    assert "file_too_large" in doc["limits"]


# ---- Range history and stale references ----

def test_two_commits_touching_the_helper_count_two(git_repo):
    repo = git_repo(CALLERS)
    repo.commit("one", {"app/util.py": "def helper(x):\n    return x + 2\n"})
    repo.commit("two", {"app/util.py": "def helper(x):\n    return x + 3\n", "app/other.py": "VALUE = 1\n"})
    doc = impact(repo.root, "HEAD~2..HEAD")
    assert doc["commit_count"] == 2
    assert doc["changed"][0]["commits"] == 2
    assert "touched by 2 commits" in q.build_impact(repo.root, "HEAD~2..HEAD", markdown=True)
    # A single commit counts none.
    assert "commits" not in impact(repo.root, "HEAD~1..HEAD")["changed"][0]


def _lib(bumps):
    return "".join(f"def f{i}(x):\n    return x + {bumps.get(i, i)}\n\n\n" for i in range(12))


def test_many_definitions_get_their_own_commits_and_too_large_files(git_repo):
    # Twelve definitions, more than the workers that count their commits and
    # search the files too large to parse side by side: each gets its own
    # answers, as git gives them one by one.
    files = {"app/lib.py": _lib({}),
             "app/use.py": "from app.lib import *\n\n\n" + "".join(f"f{i}(1)\n" for i in range(12)),
             "app/huge.py": "".join(f"def g{i}():\n    return {i}\n" for i in range(9000)) + "A = f3(1) + f8(2)\n",
             "app/huge_other.py": "".join(f"def h{i}():\n    return {i}\n" for i in range(9000)) + "f5x = f10\n"}
    repo = git_repo(files)
    repo.commit("one", {"app/lib.py": _lib({i: 100 + i for i in range(6)})})
    repo.commit("two", {"app/lib.py": _lib({**{i: 100 + i for i in range(3)}, **{i: 200 + i for i in range(3, 12)}})})
    doc = impact(repo.root, "HEAD~2..HEAD")
    got = {d["symbol"]: d for d in doc["changed"]}
    assert sorted(got) == sorted(f"f{i}" for i in range(12))
    huge_text = {p: files[p] for p in ("app/huge.py", "app/huge_other.py")}
    for name, d in got.items():
        start, end = d["lines"].split("-")
        log = repo.git("log", "--format=%H", "--no-patch", "-L", f"{start},{end}:app/lib.py", "HEAD~2..HEAD")
        assert d.get("commits", 0) == len(set(log.split())), name
        named = [p for p, text in sorted(huge_text.items()) if re.search(rf"\b{name}\b", text)]
        assert [e["path"] for e in d.get("missed_in", []) if e["reason"] == "too_large"] == named, name
    assert {n for n, d in got.items() if d.get("commits") == 2} == {"f3", "f4", "f5"}
    assert {n for n, d in got.items() if d.get("missed_in")} == {"f3", "f8", "f10"}


def test_deleting_a_linked_document_leaves_stale_references(git_repo):
    files = dict(CALLERS)
    files["docs/setup.md"] = "# Setup\n"
    for i in range(12):
        files[f"docs/page{i:02}.md"] = f"# Page {i}\n\nSee [setup](setup.md) first.\n"
    repo = git_repo(files)
    repo.remove("docs/setup.md")
    doc = impact(repo.root)
    assert doc["deleted_files"] == ["docs/setup.md"]
    refs = doc["stale_references"]
    assert len(refs) == 8 and doc["stale_references_omitted"] == 4
    assert refs[0] == {"path": "docs/page00.md", "line": 3, "target": "docs/setup.md", "kind": "deleted"}
    assert doc["empty"] is False


def test_a_renamed_module_still_named_gives_renamed_to(git_repo):
    files = dict(CALLERS)
    files["config/settings.yaml"] = "a: 1\n"
    files["deploy.sh"] = "cp config/settings.yaml /etc/app.yaml\n"
    repo = git_repo(files)
    repo.git("mv", "config/settings.yaml", "config/app.yaml")
    repo.commit("rename")
    refs = impact(repo.root, "HEAD~1..HEAD")["stale_references"]
    assert refs == [{"path": "deploy.sh", "line": 1, "target": "config/settings.yaml",
                     "kind": "renamed to config/app.yaml"}]


# ---- Budget, limits and errors ----

def test_a_small_budget_drops_weaker_callers_and_says_so(git_repo):
    repo = git_repo(CALLERS)
    repo.write("app/util.py", "def helper(x):\n    return x + 2\n")
    full = impact(repo.root)
    doc = impact(repo.root, budget=60)
    assert doc["truncated"] > 0
    assert len(doc["changed"][0]["callers"]) < len(full["changed"][0]["callers"]) if doc["changed"] else True
    text = q.build_impact(repo.root, "", markdown=True, budget=40)
    assert "weaker caller(s) omitted to stay under 40 tokens" in text
    assert impact(repo.root, budget=-5) == full


def test_deadline_and_cancel_report_their_limit_and_no_definitions(git_repo, monkeypatch):
    repo = git_repo(CALLERS)
    repo.write("app/util.py", "def helper(x):\n    return x + 2\n")
    monkeypatch.setenv("QUORVEL_TEST_DEADLINE_EXPIRED", "1")
    doc = impact(repo.root)
    assert "deadline" in doc["limits"] and doc["changed"] == [] and doc["empty"] is False
    monkeypatch.delenv("QUORVEL_TEST_DEADLINE_EXPIRED")
    token = q.CancelToken()
    token.cancel()
    doc = token.scope(lambda: impact(repo.root))
    assert "cancelled" in doc["limits"] and doc["changed"] == [] and doc["empty"] is False


def test_arguments_and_symbol_errors(git_repo):
    repo = git_repo(CALLERS)
    with pytest.raises(ValueError, match="unknown scoring_mode"):
        q.build_impact(repo.root, "", scoring_mode="nope")
    with pytest.raises(ValueError, match="--symbol takes NAME"):
        q.build_impact(repo.root, "", symbol="a..b")
    with pytest.raises(LookupError, match="no definition of missing found"):
        q.build_impact(repo.root, "", symbol="missing")
    with pytest.raises(q.GitError):
        q.build_impact(repo.root, "no-such-rev")
    with pytest.raises(q.GitError):
        q.build_impact(repo.root, "--output=/tmp/x")


# ---- Review marker ----

def marker_files(tmp_path):
    seen = tmp_path / "cache" / "quorvel" / "seen"
    return sorted(seen.iterdir()) if seen.exists() else []


def test_a_plain_range_leaves_a_private_review_marker(git_repo, monkeypatch, tmp_path):
    repo = git_repo(CALLERS)
    repo.write("app/util.py", "def helper(x):\n    return x + 2\n")
    monkeypatch.delenv("QUORVEL_NO_MARKER")
    q.build_impact(repo.root, "", symbol="helper")
    q.build_impact(repo.root, "", paths=["app"])
    assert marker_files(tmp_path) == []
    q.build_impact(repo.root, "")
    (marker,) = marker_files(tmp_path)
    assert marker.name.startswith("id-") and len(marker.name) == 19
    first = q.build_impact(repo.root, "", markdown=True).splitlines()[0]
    assert marker.read_text() == first
    assert stat.S_IMODE(marker.stat().st_mode) == 0o600
    for d in (tmp_path / "cache" / "quorvel", marker.parent):
        assert stat.S_IMODE(d.stat().st_mode) == 0o700
    # The same change gives the same marker; another change another one.
    q.build_impact(repo.root, "")
    assert len(marker_files(tmp_path)) == 1
    repo.write("app/util.py", "def helper(x):\n    return x + 3\n")
    q.build_impact(repo.root, "")
    assert len(marker_files(tmp_path)) == 2


def test_no_marker_when_asked_and_an_empty_cache_variable_is_unset(git_repo, monkeypatch, tmp_path):
    repo = git_repo(CALLERS)
    monkeypatch.setenv("QUORVEL_NO_MARKER", "")
    q.build_impact(repo.root, "")
    assert marker_files(tmp_path) == []
    monkeypatch.delenv("QUORVEL_NO_MARKER")
    monkeypatch.setenv("QUORVEL_CACHE_DIR", "")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    monkeypatch.chdir(repo.root)
    q.build_impact(repo.root, "")
    assert not os.path.exists(os.path.join(repo.root, "quorvel"))
    (marker,) = sorted((tmp_path / "xdg" / "quorvel" / "seen").iterdir())
    assert marker.read_text() == ""  # an empty report


def test_a_cache_directory_open_to_others_or_a_link_is_refused(git_repo, monkeypatch, tmp_path):
    repo = git_repo(CALLERS)
    monkeypatch.delenv("QUORVEL_NO_MARKER")
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    cache = tmp_path / "cache" / "quorvel"
    cache.mkdir(parents=True)
    cache.chmod(0o777)  # others could have planted markers in it
    q.build_impact(repo.root, "")
    assert list(cache.iterdir()) == []
    # A link in place of the directory is never followed.
    other = tmp_path / "elsewhere"
    other.mkdir()
    (tmp_path / "cache2").mkdir()
    (tmp_path / "cache2" / "quorvel").symlink_to(other)
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache2"))
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    q.build_impact(repo.root, "")
    assert list(other.iterdir()) == []


# ---- Other languages: the same two-caller case ----

def test_go_callers(git_repo):
    repo = git_repo({
        "go.mod": "module example.com/app\n\ngo 1.21\n",
        "util/util.go": "package util\n\nfunc Helper(x int) int {\n\treturn x + 1\n}\n",
        "a/a.go": "package a\n\nimport \"example.com/app/util\"\n\nfunc UseA(v int) int {\n\treturn util.Helper(v)\n}\n",
        "b/b.go": ("package b\n\nimport \"example.com/app/util\"\n\nfunc UseB(v int) int {\n"
                   "\ttotal := util.Helper(v)\n\treturn total * 2\n}\n"),
    })
    repo.write("util/util.go", "package util\n\nfunc Helper(x int) int {\n\treturn x + 2\n}\n")
    doc = impact(repo.root)
    assert callers_of(doc, "Helper") == [("a/a.go", "UseA", "resolved", [6]), ("b/b.go", "UseB", "resolved", [6])]


def test_typescript_callers(git_repo):
    repo = git_repo({
        "src/util.ts": "export function helper(x: number): number {\n  return x + 1;\n}\n",
        "src/a.ts": "import { helper } from \"./util\";\n\nexport function useA(v: number): number {\n  return helper(v);\n}\n",
        "src/b.ts": ("import { helper } from \"./util\";\n\nexport function useB(v: number): number {\n"
                     "  const total = helper(v);\n  return total * 2;\n}\n"),
    })
    repo.write("src/util.ts", "export function helper(x: number): number {\n  return x + 2;\n}\n")
    doc = impact(repo.root)
    assert callers_of(doc, "helper") == [("src/a.ts", "useA", "resolved", [4]), ("src/b.ts", "useB", "resolved", [4])]


def test_kotlin_callers(git_repo):
    repo = git_repo({
        "src/main/kotlin/app/Util.kt": "package app\n\nfun helper(x: Int): Int {\n    return x + 1\n}\n",
        "src/main/kotlin/app/A.kt": "package app\n\nfun useA(v: Int): Int {\n    return helper(v)\n}\n",
        "src/main/kotlin/app/B.kt": ("package app\n\nfun useB(v: Int): Int {\n    val total = helper(v)\n"
                                     "    return total * 2\n}\n"),
    })
    repo.write("src/main/kotlin/app/Util.kt", "package app\n\nfun helper(x: Int): Int {\n    return x + 2\n}\n")
    doc = impact(repo.root)
    assert callers_of(doc, "helper") == [("src/main/kotlin/app/A.kt", "useA", "resolved", [4]),
                                         ("src/main/kotlin/app/B.kt", "useB", "resolved", [4])]


def _widget_repo(git_repo):
    widget = "package app\n\ninterface Widget {\n    fun render(): String\n}\n"
    repo = git_repo({
        "src/main/kotlin/app/Widget.kt": widget,
        "src/main/kotlin/app/Button.kt": ("package app\n\nclass Button : Widget {\n    override fun render(): String {\n"
                                          "        return \"button\"\n    }\n}\n"),
    })
    repo.write("src/main/kotlin/app/Widget.kt", widget.replace("render(): String", "render(): String?"))
    return repo


def test_kotlin_overrides_of_an_abstract_function_are_implementations(git_repo):
    repo = _widget_repo(git_repo)
    (d,) = impact(repo.root)["changed"]
    assert [(c["path"], c["relation"], c["evidence"], c["sites"]) for c in d["callers"]] == [
        ("src/main/kotlin/app/Button.kt", "implementation", "resolved", [4])]


def test_a_kotlin_type_search_that_git_fails_is_said(git_repo, tmp_path, monkeypatch):
    # The implementation is found through the files that declare its
    # supertype: when git fails that search the report cannot name it, and
    # says that a search failed rather than passing as complete.
    repo = _widget_repo(git_repo)
    fake = tmp_path / "bin" / "git"
    fake.parent.mkdir()
    fake.write_text("#!/bin/sh\nfor a in \"$@\"; do\n  case \"$a\" in *typealias*) echo 'fatal: failed' >&2; exit 2;; esac\n"
                    f"done\nexec '{shutil.which('git')}' \"$@\"\n")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{fake.parent}{os.pathsep}{os.environ['PATH']}")
    doc = impact(repo.root)
    (d,) = doc["changed"]
    assert d["callers"] == []
    assert doc["limits"] == ["read_failed"]


# ---- Searches that find nothing ----

# A search that finds nothing is a complete answer, whatever git writes on
# standard error beside it. The searches run with the machine's own git, once
# as it stands and once with an attributes line too long for git, which it
# warns about on every search (exit code 1 all the same).
GIT_WARNS = {"plain": None, "git_warns": "x" * 3000 + " diff\n"}


@pytest.mark.parametrize("road", ["range", "work_tree"])
@pytest.mark.parametrize("attributes", GIT_WARNS.values(), ids=GIT_WARNS.keys())
def test_a_removal_nobody_calls_is_a_complete_empty_answer(git_repo, attributes, road):
    files = {**CALLERS, "app/spare.py": "def kept():\n    return 0\n\n\ndef unused(y):\n    return y\n"}
    if attributes:
        files[".gitattributes"] = attributes
    repo = git_repo(files)
    repo.write("app/spare.py", "def kept():\n    return 0\n")
    rng = ""
    if road == "range":
        repo.commit("drop unused")
        rng = "HEAD~1..HEAD"
    # git's own search: nothing names the removed definition.
    assert subprocess.run(["git", "grep", "-w", "unused", *(["HEAD"] if rng else [])], cwd=repo.path,
                          capture_output=True).returncode == 1
    doc = impact(repo.root, rng)
    assert doc["empty"] is True and "limits" not in doc, doc
    assert "No resolved static callers" in q.build_impact(repo.root, rng, markdown=True)


# A search for the code that still calls a removed definition that could not
# read what it searched is no complete answer. git exits 1 both when nothing
# matched and when it could not read the one blob that would have (it says
# "unable to read" on standard error), and 0 beside the files it did read.
# Each row: the object made unreadable (deleted or corrupted) and the files
# beside the caller.
CALLS_OLD_FN = "from pkg.a import old_fn\n\n\ndef use():\n    return old_fn()\n"
UNREADABLE = {
    "unreadable blob": ("HEAD:pkg/c.py", "delete", {}),
    "unreadable blob beside a readable caller": ("HEAD:pkg/c.py", "delete", {"ext/d.py": CALLS_OLD_FN}),
    "corrupt blob": ("HEAD:pkg/c.py", "corrupt", {}),
    "missing tree": ("HEAD:pkg/sub", "delete", {"pkg/sub/e.py": CALLS_OLD_FN}),
    "nothing calls it": (None, None, {}),
}


@pytest.mark.parametrize("case", UNREADABLE)
def test_a_callers_search_that_could_not_read_is_said(git_repo, case):
    spec, how, extra = UNREADABLE[case]
    repo = git_repo({"pkg/__init__.py": "", "pkg/a.py": "def old_fn():\n    return 1\n\n\ndef keep():\n    return 2\n",
                     "pkg/c.py": CALLS_OLD_FN if spec else "def use():\n    return 0\n", **extra})
    repo.commit("drop old_fn", {"pkg/a.py": "def keep():\n    return 2\n"})
    if spec:
        oid = repo.git("rev-parse", spec).strip()
        target = repo.path / ".git" / "objects" / oid[:2] / oid[2:]
        if how == "delete":
            target.unlink()
        else:
            target.chmod(0o644)
            target.write_bytes(b"not a zlib stream")
    plain = subprocess.run(["git", "grep", "-w", "-e", "old_fn", "HEAD"], cwd=repo.path, capture_output=True,
                           text=True)
    if spec:
        # git's own search says on standard error what it could not read.
        assert plain.stderr, plain
    else:
        assert (plain.returncode, plain.stdout, plain.stderr) == (1, "", "")
    doc = impact(repo.root, "HEAD~1..HEAD")
    text = q.build_impact(repo.root, "HEAD~1..HEAD", markdown=True)
    header = text.splitlines()[0]
    if spec:
        assert "read_failed" in doc.get("limits", []), doc
        assert header.endswith("found in a partial run") and "(partial: read_failed" in text, text
    else:
        assert "limits" not in doc, doc
        assert header.endswith(" 0 caller(s) outside the diff") and "partial" not in text, text

