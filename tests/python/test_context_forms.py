"""The context dictionary is built straight from the document's writer, with
no JSON model in between: on a few documents it equals the dictionary of the
JSON model and the parse of the JSON text (values and key order alike)."""
import gc
import json
import os

import pytest

import _quorvel as q

RANGE = "HEAD~1..HEAD"
BASE = {
    "app/text_utils.py": "def normalize_token(token):\n    return token.strip().lower()\n",
    "app/parser.py": ("from app.text_utils import normalize_token\n\n\n"
                      "def parse_tokens(text):\n    return [normalize_token(t) for t in text.split()]\n"),
    "docs/old.md": "# Old\n",
    "notes/a.txt": "a\n",
}


def change_code(repo):
    repo.write("app/parser.py", BASE["app/parser.py"].replace("text.split()", "text.split() if t"))


def rename_delete_and_odd_names(repo):
    repo.git("mv", "notes/a.txt", "notes/b.txt")
    repo.remove("docs/old.md")
    repo.write("app/\u00e9t\u00e9.py", "def \u00e9t\u00e9():\n    return '\u2603\\t\"'\n")
    with open(os.path.join(repo.root.encode(), b"app/raw\xff.py"), "wb") as f:
        f.write(b"def raw():\n    return b'\\xff'\n")
    repo.write("app/text_utils.py", BASE["app/text_utils.py"] + "\n\ndef more():\n    return 1.5e-7\n")


def many_files(repo):
    for j in range(120):
        repo.write(f"pkg/p{j}/m.py", f"def f{j}():\n    return {j}\n")


@pytest.mark.parametrize("change", [change_code, rename_delete_and_odd_names, many_files])
def test_the_context_dictionary_is_its_json_form(git_repo, change):
    repo = git_repo(BASE)
    change(repo)
    repo.commit("change \u2603 with \x01 a control character\n\nand a body")
    state = q.compute_scored_state(repo.root, RANGE)
    built, of_model, text = q._test_hook("context_forms", state)
    parsed = json.loads(text)
    assert built == of_model == parsed
    # Key order too, at every level.
    assert json.dumps(built) == json.dumps(of_model) == json.dumps(parsed)
    assert built["changed_files"] and built["fragments"]


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_left_as_the_caller_had_it(git_repo, enabled):
    repo = git_repo(BASE)
    change_code(repo)
    repo.commit("change")
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert q.build_diff_context(repo.root, RANGE)["fragments"]
        assert gc.isenabled() == enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_repeated_values_of_the_dictionary_are_one_object_each(git_repo):
    # A change of many files lists each path twice and a class per entry:
    # each repeated value is made once, not once per use.
    repo = git_repo(BASE)
    many_files(repo)
    rename_delete_and_odd_names(repo)
    repo.commit("many")
    doc = q.build_diff_context(repo.root, RANGE)
    changes, listed = doc["changes"], doc["changed_files"]
    assert [c["path"] for c in changes] == listed
    assert all(c["path"] is path for c, path in zip(changes, listed))
    by_text = {}
    for value in [c["class"] for c in changes] + [f["kind"] for f in doc["fragments"]]:
        assert by_text.setdefault(value, value) is value
    assert len(changes) > 120


@pytest.mark.parametrize("files", [120, 480])
def test_the_entries_keys_and_classes_are_not_looked_up_per_entry(git_repo, files):
    # The few texts every change entry writes (its keys and a class) are found
    # again among the texts made last, without the table of made texts: the
    # lookups there stay the same whatever the number of entries.
    repo = git_repo(BASE)
    for j in range(files):
        repo.write(f"pkg/p{j}/m.py", f"def f{j}():\n    return {j}\n")
    repo.commit("many")
    state = q.compute_scored_state(repo.root, RANGE)
    lookups = q._test_hook("context_text_lookups", state)
    assert q.build_diff_context(repo.root, RANGE)["changes"]
    assert 0 < lookups < 100, lookups
