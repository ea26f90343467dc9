"""is_secret_path, sanitize_text and withheld_paths: the engine's disclosure
policies as the host sees them."""
import os
import threading

import pytest

import _quorvel as q

AWS_KEY = "AKIAIOSFODNN7EXAMPLE"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"
PEM = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIB\n-----END EC PRIVATE KEY-----"


@pytest.mark.parametrize("path, secret", [
    ("id_rsa", True),
    ("deploy/id_ed25519", True),
    ("/home/u/.aws/credentials", True),
    ("certs/server.pem", True),
    ("keys/id_rsa/", True),
    ("app.keystore", True),
    ("id_rsa.pub", False),
    ("ID_RSA", False),
    ("server.PEM", False),
    (".env", False),
    ("credentials.json", False),
    (".pem", False),
    ("..", False),
    ("", False),
])
def test_is_secret_path(path, secret):
    assert q.is_secret_path(path) is secret


def test_sanitize_text_clean_text_is_returned_unchanged():
    text = "def f():\n    return 42\n"
    assert q.sanitize_text(text) == (text, 0, [])


def test_sanitize_text_counts_replacements_and_lists_kinds_once_in_rule_order():
    text = f"jwt={JWT}\naws={AWS_KEY}\nagain={JWT}\n{PEM}\n"
    redacted, count, kinds = q.sanitize_text(text)
    assert redacted == ("jwt=[REDACTED:jwt]\naws=[REDACTED:aws_access_key]\n"
                        "again=[REDACTED:jwt]\n[REDACTED:private_key]\n")
    assert count == 4
    assert kinds == ["private_key", "aws_access_key", "jwt"]


def test_sanitize_text_keeps_non_ascii_text_and_rejects_non_str():
    redacted, count, kinds = q.sanitize_text(f"é ☃ {AWS_KEY} ü")
    assert (redacted, count, kinds) == ("é ☃ [REDACTED:aws_access_key] ü", 1, ["aws_access_key"])
    with pytest.raises(TypeError):
        q.sanitize_text(b"bytes")
    with pytest.raises(TypeError):
        q.is_secret_path(None)


def test_withheld_paths_secret_git_and_ignored_paths_in_input_order(git_repo):
    repo = git_repo({"src/a.py": "x = 1\n", ".gitignore": "*.log\n", ".quorvel/ignore": "private/\n"})
    paths = ["src/a.py", ".git/config", "keys/server.pem", "build.log", "private/notes.txt",
             "src/.git", "src/a.py", "keys/server.pem"]
    assert q.withheld_paths(repo.root, paths) == [
        ".git/config", "keys/server.pem", "build.log", "private/notes.txt", "src/.git", "keys/server.pem"]
    assert q.withheld_paths(repo.root, []) == []
    assert q.withheld_paths(repo.root, ("src/a.py",)) == []


def test_withheld_paths_rejects_a_str_and_none_and_non_str_items(git_repo):
    repo = git_repo({"a.py": "x\n"})
    with pytest.raises(TypeError):
        q.withheld_paths(repo.root, "a.py")
    with pytest.raises(TypeError):
        q.withheld_paths(repo.root, None)
    with pytest.raises(TypeError):
        q.withheld_paths(repo.root, ["a.py", 3])


def test_withheld_paths_from_several_threads(git_repo):
    # A race test: a fault shows only when the calls overlap.
    repo = git_repo({"a.py": "x\n", ".quorvel/ignore": "*.tmp\n"})
    results = []

    def work():
        results.append(q.withheld_paths(repo.root, ["a.py", "b.tmp", "id_rsa"]))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [["b.tmp", "id_rsa"]] * 6
