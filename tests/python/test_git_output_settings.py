"""A repository's own output settings never change what the module reads from
git: commit messages, commit ids and reflog subjects come back as git prints
them in UTF-8, whatever encoding the repository asks its log output in or
stores its messages in (git itself, told to print UTF-8, is the oracle), and
a diff between revisions shows text files as text whatever size the
repository calls big. Failures are told apart whatever language the host's
locale gives git's messages."""
import json
import os
import shutil
import subprocess
import sys

import pytest

import _quorvel as q

UTIL = "def helper(x):\n    return x + {}\n"
RANGE = "HEAD~2..HEAD"
# Settings that re-encode git's formatted output: UTF-16 puts NUL bytes into
# every formatted line; a commit encoding is also the log output encoding
# when none is set, so UTF-8 messages would come out as Latin-1 bytes.
SETTINGS = [
    {"i18n.logOutputEncoding": "UTF-16"},
    {"i18n.commitEncoding": "ISO-8859-1"},
    {"i18n.logOutputEncoding": "UTF-16", "i18n.commitEncoding": "ISO-8859-1"},
]
IDS = ["log-utf16", "commit-latin1", "both"]


@pytest.fixture
def repo(git_repo, tmp_path):
    """Two commits to the helper: one message in UTF-8, one stored in
    ISO-8859-1 (git records its encoding and re-encodes it when printing)."""
    r = git_repo({"app/__init__.py": "", "app/util.py": UTIL.format(1),
                  "app/use.py": "from app.util import helper\n\n\ndef use(v):\n    return helper(v)\n"})
    r.commit("Grüße aus Köln\n\nDer Körper: 5 € und ✓.", {"app/util.py": UTIL.format(2)})
    r.write("app/util.py", UTIL.format(3))
    message = tmp_path / "latin1.txt"
    message.write_bytes("Ça marche déjà\n\nnaïve café, señor".encode("latin-1"))
    r.git("add", "-A")
    r.git("-c", "i18n.commitEncoding=ISO-8859-1", "commit", "-q", "-F", str(message))
    return r


def utf8_git(repo, *args):
    return repo.git("-c", "i18n.logOutputEncoding=UTF-8", *args)


def git_messages(repo):
    pieces = (p.strip() for p in utf8_git(repo, "log", "--format=%B%x1e", RANGE).split("\x1e"))
    return [p for p in pieces if p]


def configure(repo, settings):
    for key, value in settings.items():
        repo.git("config", key, value)


@pytest.mark.parametrize("settings", SETTINGS, ids=IDS)
def test_messages_read_as_git_prints_them_in_utf8(repo, settings):
    messages = git_messages(repo)
    assert messages == ["Ça marche déjà\n\nnaïve café, señor", "Grüße aus Köln\n\nDer Körper: 5 € und ✓."]
    subject = utf8_git(repo, "log", "-1", "--format=%s", "HEAD").strip()
    assert subject == "Ça marche déjà"
    configure(repo, settings)
    for doc in (q.build_diff_context(repo.root, RANGE), json.loads(q.build_locate(repo.root, RANGE))):
        assert doc["commit_messages"] == messages
        assert doc["commit_message"] == subject  # the head commit's message, read on its own


@pytest.mark.parametrize("settings", SETTINGS, ids=IDS)
def test_commit_counts_read_commit_ids_as_git_prints_them(repo, settings):
    configure(repo, settings)
    (changed,) = [d for d in json.loads(q.build_impact(repo.root, RANGE))["changed"] if d.get("symbol") == "helper"]
    start, end = changed["lines"].split("-")
    ids = utf8_git(repo, "log", "--format=%H", "--no-patch", "-L", f"{start},{end}:app/util.py", RANGE).split()
    assert changed["commits"] == len(set(ids)) == 2


@pytest.mark.parametrize("settings", SETTINGS, ids=IDS)
def test_a_landed_commit_is_reviewed_whatever_the_log_encoding(repo, settings, tmp_path, monkeypatch):
    # The hook tells a commit from other moves of HEAD by the reflog subject.
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache"))
    configure(repo, settings)
    repo.write("app/util.py", UTIL.format(4))
    repo.git("add", "app/util.py")
    before = repo.head()
    payload = json.dumps({"session_id": "s1", "cwd": repo.root, "tool_name": "Bash",
                          "tool_input": {"command": "git commit -m x"}})
    assert q.hook_respond("pretooluse", payload) is None
    repo.git("commit", "-q", "-m", "Änderung")
    answer = json.loads(q.hook_respond("posttooluse", payload))
    text = answer["hookSpecificOutput"]["additionalContext"]
    assert text.startswith("quorvel reviewed what this commit recorded."), text
    log = (tmp_path / "cache" / "quorvel" / "hook.log").read_text().splitlines()
    assert log[-1].split(" ")[3:5] == ["commit", f"{before}..{repo.head()}"]


def test_a_range_diff_reads_text_whatever_the_big_file_threshold(repo):
    # A threshold below the files' size makes git call every changed blob of
    # a range binary: no hunks, so no context and no impact.
    want = q.build_diff_context(repo.root, RANGE)
    assert [f for f in want["fragments"] if f.get("role") == "changed"]
    repo.git("config", "core.bigFileThreshold", "8")
    assert q.build_diff_context(repo.root, RANGE)["fragments"] == want["fragments"]
    text = q.get_raw_diff_text(repo.root, RANGE)[0]
    assert "-    return x + 1\n+    return x + 3\n" in text and "Binary files" not in text
    (changed,) = json.loads(q.build_impact(repo.root, RANGE))["changed"]
    assert changed["symbol"] == "helper"


@pytest.fixture(scope="module")
def german_locale(tmp_path_factory):
    """A German UTF-8 locale made for the test (LOCPATH), in which git prints
    its translated messages."""
    where = tmp_path_factory.mktemp("locales")
    localedef = shutil.which("localedef")
    assert localedef, "localedef is not installed: scripts/install provides it (Debian's locales)"
    subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(where / "de_DE.UTF-8")],
                   check=True, capture_output=True)
    return {"LOCPATH": str(where), "LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"}


def test_git_failures_are_told_apart_under_a_translated_locale(git_repo, tmp_path, german_locale):
    # The oracle that the locale works: git itself answers in German there.
    plain = tmp_path / "plain"
    plain.mkdir()
    translated = subprocess.run(["git", "-C", str(plain), "rev-parse", "--git-dir"],
                                env={**os.environ, **german_locale}, capture_output=True, text=True)
    assert translated.returncode != 0 and "not a git repository" not in translated.stderr, translated.stderr
    r = git_repo({"a.py": "x = 1\n"})
    code = ("import _quorvel as q, sys\n"
            "for call in (lambda: q.resolve_diff_range(sys.argv[1], 'HEAD'),\n"
            "             lambda: q.get_raw_diff_text(sys.argv[2], 'no-such-rev')):\n"
            "    try:\n"
            "        call()\n"
            "    except q.GitError as e:\n"
            "        print(e)\n")

    def messages(locale):
        done = subprocess.run([sys.executable, "-c", code, str(plain), r.root], env={**os.environ, **locale},
                              capture_output=True, text=True, check=True)
        return done.stdout.splitlines()

    english = messages({"LC_ALL": "C"})
    assert english[0] == f"not a git repository: {plain}"
    assert "unknown revision" in english[1], english
    assert messages(german_locale) == english


# ---- One table: no repository setting changes a document ----
# A change that each setting below would show differently if git honoured
# it: a renamed file with an edit, several changed files (in path order), a
# function context, blank context lines, a non-ASCII path, hunks that another
# algorithm or no indent heuristic would place elsewhere, and a caller
# outside the diff. Each document of the range must equal the plain run's.
LIB = "import os\n\n\ndef run(cmd):\n    x = 1\n    return cmd\n"
MOVED = "".join(f"def f{i}(x):\n    return x + {i}\n\n\n" for i in range(12))
BLANKS = "def a():\n    one = 1\n\n    two = 2\n\n    return one + two\n"
PATIENCE = ("}\ny\n\nx\n\nx\ny\nx\n\n\n{\ny\n", "\n}\n\n\n}\ny\n{\ny\nx\n\n\n}\n")
HISTOGRAM = ("a\nb\nc\na\nb\nb\na\n", "c\nb\na\nb\na\nc\n")
SLIDE = ("    x = 1\n    x = 1\ndef f():\n    x = 1\ndef f():\nif x:\n    y()\n    return x\n",
         "    x = 1\n    x = 1\ndef f():\n    x = 1\ndef f():\nif x:\n    y()\n\nif x:\n    y()\n    return x\n")
DOC_BASE = {"src/__init__.py": "", "src/lib.py": LIB, "src/old_name.py": MOVED, "src/naïve.py": BLANKS,
            "src/app.py": "from src.lib import run\n\n\ndef main():\n    return run(\"ls\")\n",
            "notes/patience.txt": PATIENCE[0], "notes/histogram.txt": HISTOGRAM[0], "notes/slide.py": SLIDE[0]}
DOC_CHANGE = {"src/lib.py": LIB.replace("    return cmd", "    os.system(cmd)\n    return cmd"),
              "src/new_name.py": MOVED.replace("return x + 5", "return x + 50"),
              "src/naïve.py": BLANKS.replace("two = 2", "two = 22"),
              "notes/patience.txt": PATIENCE[1], "notes/histogram.txt": HISTOGRAM[1], "notes/slide.py": SLIDE[1],
              "zz_last.py": "def last():\n    return 0\n"}


def _replace_the_edited_blob(repo):
    # A replace ref swaps the edited blob for its old self: git then shows
    # no change to the file at all.
    repo.git("replace", repo.git("rev-parse", "HEAD:src/lib.py").strip(),
             repo.git("rev-parse", "HEAD~1:src/lib.py").strip())


def _graft_a_parent(repo):
    # A graft gives the change a parent whose tree is the change's own: the
    # range would show nothing.
    fake = repo.git("commit-tree", "HEAD^{tree}", "-m", "fake").strip()
    (repo.path / ".git" / "info").mkdir(exist_ok=True)
    (repo.path / ".git" / "info" / "grafts").write_text(f"{repo.head()} {fake}\n")


def _binary_attributes_file(repo):
    attributes = repo.path / ".git" / "own-attributes"
    attributes.write_text("* -diff\n")
    return str(attributes)


def _order_file(repo):
    order = repo.path / ".git" / "order.txt"
    order.write_text("zz_last.py\nsrc/new_name.py\n")
    return str(order)


# Each row: a setting of the repository's configuration (the value may be
# made from the repository), or a repository state that git reads.
DOCUMENT_SETTINGS = {
    "diff.renames=false": {"diff.renames": "false"},
    "diff.renames=copies": {"diff.renames": "copies"},
    "diff.renameLimit": {"diff.renameLimit": "1"},
    "diff.orderFile": {"diff.orderFile": _order_file},
    "diff.algorithm=patience": {"diff.algorithm": "patience"},
    "diff.algorithm=histogram": {"diff.algorithm": "histogram"},
    "diff.indentHeuristic": {"diff.indentHeuristic": "false"},
    "diff.suppressBlankEmpty": {"diff.suppressBlankEmpty": "true"},
    "core.quotePath": {"core.quotePath": "false"},
    "core.abbrev=12": {"core.abbrev": "12"},
    "core.abbrev=no": {"core.abbrev": "no"},
    "replace-refs": _replace_the_edited_blob,
    "grafts": _graft_a_parent,
    "diff.default.xfuncname": {"diff.default.xfuncname": "^ *return"},
    "core.bigFileThreshold": {"core.bigFileThreshold": "8"},
    "diff.default.binary": {"diff.default.binary": "true"},
    "core.attributesFile": {"core.attributesFile": _binary_attributes_file},
    # Settings whose options the module's commands give themselves.
    "given-options": {"diff.context": "9", "diff.interHunkContext": "9", "diff.noprefix": "true",
                      "diff.mnemonicPrefix": "true", "diff.relative": "true", "diff.ignoreSubmodules": "all",
                      "diff.external": "false", "diff.submodule": "log"},
    "colour-and-words": {"color.ui": "always", "color.diff": "always", "diff.colorMoved": "zebra",
                         "diff.wordRegex": ".", "core.whitespace": "cr-at-eol,-trailing-space",
                         "status.renames": "false"},
    "log": {"log.decorate": "full", "log.abbrevCommit": "true", "log.date": "relative", "log.follow": "true",
            "format.pretty": "oneline", "log.mailmap": "true", "log.showRoot": "false"},
    "grep": {"grep.patternType": "perl", "grep.lineNumber": "false", "grep.column": "true",
             "grep.fullName": "true", "grep.fallbackToNoIndex": "true"},
    "grep.extendedRegexp": {"grep.extendedRegexp": "true"},
}
DOC_RANGE = "HEAD~1..HEAD"


def _documents(root):
    context = q.build_diff_context(root, DOC_RANGE)
    context.pop("latency")
    return {"context": context, "locate": json.loads(q.build_locate(root, DOC_RANGE)),
            "impact": json.loads(q.build_impact(root, DOC_RANGE)), "raw-diff": q.get_raw_diff_text(root, DOC_RANGE)}


@pytest.fixture(scope="module")
def plain_documents(tmp_path_factory):
    """The change, and the documents of its plain run."""
    from conftest import init_repo
    r = init_repo(tmp_path_factory.mktemp("settings") / "repo")
    r.commit("base", DOC_BASE)
    r.git("mv", "src/old_name.py", "src/new_name.py")
    r.commit("change", DOC_CHANGE)
    return r, _documents(r.root)


@pytest.mark.parametrize("setting", DOCUMENT_SETTINGS)
def test_no_repository_setting_changes_a_document(plain_documents, setting, tmp_path):
    from conftest import GitRepo
    plain, want = plain_documents
    repo = GitRepo(tmp_path / "repo")
    shutil.copytree(plain.path, repo.path, symlinks=True)
    row = DOCUMENT_SETTINGS[setting]
    if callable(row):
        row(repo)
    else:
        for key, value in row.items():
            repo.git("config", key, value(repo) if callable(value) else value)
    got = _documents(repo.root)
    assert {name: doc for name, doc in got.items() if doc != want[name]} == {}


def test_hunk_headers_name_the_function_line_git_would(git_repo):
    # The module fixes the default driver's function line at git's own rule;
    # git itself, told nothing, is the oracle. Each hunk sits below lines of
    # another shape: a letter, "_", "$", a digit, indentation, a tab, a
    # comment, a non-ASCII letter, trailing blanks, a carriage return, a line
    # longer than a header holds.
    shapes = ["def f():", "_private = 1", "$var = 2", "42 is a number", "    indented()", "\tTabbed()",
              "# comment", "éclair = 3", "Trailing  \t", "Carriage\r", "Long" + "x" * 100, "}"]
    old = "".join(f"{shape}\n" + "".join(f"    body{k}\n" for k in range(8)) for shape in shapes)
    new = old.replace("    body4\n", "    BODY4\n")
    r = git_repo({"shapes.txt": old})
    r.commit("edit", {"shapes.txt": new})
    want = r.git("diff", "--no-color", "--no-ext-diff", "HEAD~1", "HEAD")
    assert want.count("@@ -") == len(shapes)
    assert q.get_raw_diff_text(r.root, "HEAD~1..HEAD")[0] == want
