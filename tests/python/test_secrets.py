"""is_secret_path, sanitize_text and withheld_paths: the engine's disclosure
policies as the host sees them."""
import json
import os
import threading

import pytest

import _quorvel as q

AWS_KEY = "AKIAIOSFODNN7EXAMPLE"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"
PEM = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIB\n-----END EC PRIVATE KEY-----"
PGP = ("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGXk3bQBCACpgpBodyLine\nAAECAwQFpgpBodyLine2\n=Xq9Z\n"
       "-----END PGP PRIVATE KEY BLOCK-----")
PGP_PUBLIC = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQENBGXkPublicBody\n=Ab12\n-----END PGP PUBLIC KEY BLOCK-----"
PUTTY = ("PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: eddsa-key-20240101\nPublic-Lines: 2\n"
         "AAAAC3NzaC1lZDI1NTE5\nAAAAIPuttyPublicLine\nPrivate-Lines: 1\nAAAAIPuttyPrivateLine\n"
         "Private-MAC: 5ab2e3f4c1d0a9b8")
SSH2 = ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"rsa-key-20240101\"\nP2/56wAAA+4AAAA3Ssh2BodyLine\n"
        "---- END SSH2 ENCRYPTED PRIVATE KEY ----")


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


@pytest.mark.parametrize("key", [PEM, PGP, PGP.replace("PRIVATE", "SECRET"), PUTTY,
                                 PUTTY.replace("File-3", "File-1").replace("Private-MAC", "Private-Hash"), SSH2])
def test_sanitize_text_replaces_private_key_blocks_of_every_format(key):
    text = f"before\r\n{key}\r\nafter\n"
    assert q.sanitize_text(text) == ("before\r\n[REDACTED:private_key]\r\nafter\n", 1, ["private_key"])
    # Without its closing line a block runs to the end of the text.
    opened = key.rsplit("\n", 1)[0]
    assert q.sanitize_text(f"x {opened}\nmore\n") == ("x [REDACTED:private_key]", 1, ["private_key"])


@pytest.mark.parametrize("text", [
    PGP_PUBLIC,
    "-----BEGIN PGP SIGNATURE-----\n\niQEzBAEBCAAdFiEE\n=a1b2\n-----END PGP SIGNATURE-----",
    "PuTTY-User-Key-File-: the header line of a PuTTY key file",
])
def test_sanitize_text_leaves_public_pgp_blocks_and_prose(text):
    assert q.sanitize_text(text) == (text, 0, [])


def test_context_document_shows_no_pgp_or_putty_private_key_body(git_repo):
    files = {"docs/keys.txt": f"Release signing key:\n{PGP_PUBLIC}\n", "notes/backup.txt": "backup\n",
             "notes/session.txt": "session\n"}
    repo = git_repo(files)
    repo.write_files({"docs/keys.txt": files["docs/keys.txt"] + "Fingerprint: 0123 4567\n",
                      "notes/backup.txt": f"backup\n{PGP}\nrestored\n",
                      "notes/session.txt": f"session\n{PUTTY}\nclosed\n"})
    doc = q.build_diff_context(repo.root, "HEAD", full=True, tau=0.0)
    text = json.dumps(doc)
    for body in ["pgpBodyLine", "PuttyPrivateLine", "PuttyPublicLine", "5ab2e3f4c1d0a9b8"]:
        assert body not in text
    assert "mQENBGXkPublicBody" in text and "restored" in text and "closed" in text
    assert doc["redactions"]["categories"] == ["private_key"]
    assert doc["redactions"]["count"] >= 2


def test_sanitize_text_keeps_non_ascii_text_and_rejects_non_str():
    redacted, count, kinds = q.sanitize_text(f"é ☃ {AWS_KEY} ü")
    assert (redacted, count, kinds) == ("é ☃ [REDACTED:aws_access_key] ü", 1, ["aws_access_key"])
    with pytest.raises(TypeError):
        q.sanitize_text(b"bytes")
    with pytest.raises(TypeError):
        q.is_secret_path(None)


# The eight credential shapes (samples, not real credentials); the private
# key in its PuTTY form, whose first line begins with a word character.
SHAPES = {
    "private_key": PUTTY,
    "aws_access_key": AWS_KEY,
    "github_token": "ghp_" + "a1B2c3" * 6,
    "slack_token": "xoxb-1234567890-abcdefghij",
    "stripe_key": "sk_live_4eC39HqLyjWDarjt",
    "google_api_key": "AIza" + "SyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY",
    "jwt": JWT,
    "openai_key": "sk-proj-" + "Ab1Cd2Ef3Gh4" * 3,
}
# What a reader sees as the end of a word right before a shape, as a text
# shows it: JSON escapes, terminal colour codes and escape sequences (raw or
# JSON-shown), a CJK letter, a percent-encoding, an emoji with its selector,
# a keycap, a letter with a combining accent.
WORD_ENDS = {"newline escape": "\\n", "tab escape": "\\t", "colour code": "\x1b[32m", "cjk letter": "\u4e2d",
             "percent-encoding": "%3D", "emoji with selector": "\u26a0\ufe0f", "keycap": "1\ufe0f\u20e3",
             "decomposed accent": "e\u0301", "charset escape": "\x1b(B",
             "24-bit colours": "\x1b[38;2;255;255;255;48;2;100;200;250;1;4m", "json reverse index": "\\u001bM",
             "json one-byte csi": "\\u009b32m"}


@pytest.mark.parametrize("end", WORD_ENDS.values(), ids=WORD_ENDS)
@pytest.mark.parametrize("kind", SHAPES)
def test_sanitize_text_masks_a_shape_after_an_escape_a_colour_code_or_another_script(kind, end):
    secret = SHAPES[kind]
    assert q.sanitize_text(f"value {end}{secret}\nnext") == (f"value {end}[REDACTED:{kind}]\nnext", 1, [kind])
    # Glued to a plain ASCII letter it is still no shape.
    glued = f"value {end}x{secret}\nnext"
    assert q.sanitize_text(glued) == (glued, 0, [])


# What a reader sees as another word right after a shape: a letter of
# another script (prose in Chinese or Japanese puts no blank after a Latin
# word), an accent on the shape's last letter, an emoji.
WORD_STARTS = {"chinese": "\u662f", "japanese": "\u30ad\u30fc", "cyrillic": "\u0434", "accented": "\u00e9",
               "combining accent": "\u0301", "emoji with selector": "\u26a0\ufe0f"}


@pytest.mark.parametrize("start", WORD_STARTS.values(), ids=WORD_STARTS)
@pytest.mark.parametrize("kind", SHAPES)
def test_sanitize_text_masks_a_shape_before_another_script_or_a_mark(kind, start):
    secret = SHAPES[kind]
    # A private key's last line is redacted to its end.
    after = "" if kind == "private_key" else start
    assert q.sanitize_text(f"\u5bc6\u94a5{secret}{start}\nnext") == (
        f"\u5bc6\u94a5[REDACTED:{kind}]{after}\nnext", 1, [kind])
    # Glued to a digit of another script it is still no shape: its end stays.
    if kind != "private_key":
        glued = q.sanitize_text(f"value {secret}\u0663\nnext")[0]
        assert f"{secret[-6:]}\u0663" in glued


def _leaks(text):
    """The shapes of SHAPES that `text` shows (the PuTTY key by its private
    line and MAC)."""
    marks = {kind: [secret] for kind, secret in SHAPES.items()}
    marks["private_key"] = ["AAAAIPuttyPrivateLine", "5ab2e3f4c1d0a9b8"]
    return sorted(kind for kind, shown in marks.items() if any(m in text for m in shown))


def test_documents_mask_shapes_after_escapes_in_a_notebook_and_a_json_file(git_repo):
    # Every shape after every word end: as lines of a notebook's stream output,
    # where JSON shows the line break, the tab, the colour code and the CJK
    # letter as escapes, and as values of a JSON file that keeps the letter.
    ends = ["\n", "\t", "\x1b[32m", "\u4e2d", "%3D"]
    lines = [f"{kind} {end}{secret}" for kind, secret in SHAPES.items() for end in ends]
    notebook = {"cells": [{"cell_type": "code", "execution_count": 1, "metadata": {}, "source": ["report()\n"],
                           "outputs": [{"name": "stdout", "output_type": "stream", "text": lines}]}],
                "metadata": {}, "nbformat": 4, "nbformat_minor": 5}
    files = {"analysis.ipynb": json.dumps(notebook, indent=1) + "\n",
             "settings.json": json.dumps({f"value{i}": line for i, line in enumerate(lines)}, indent=1,
                                         ensure_ascii=False) + "\n"}
    repo = git_repo({"app.py": "x = 1\n"})
    repo.commit("report", files)
    for full in (False, True):
        doc = q.build_diff_context(repo.root, "HEAD~1..HEAD", full=full, tau=0.0)
        assert _leaks(json.dumps(doc)) == [], full
        assert set(doc["redactions"]["categories"]) == set(SHAPES), full
    raw, _, kinds = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    assert _leaks(raw) == [] and set(kinds) == set(SHAPES)
    assert "\\u001b[32m[REDACTED:" in raw and "\\n[REDACTED:" in raw and "%3D[REDACTED:" in raw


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


def _key_file(opening, body, closing, code_after):
    """A source file with a key between code lines: the key's opening line is
    line 4, its body from line 5 on."""
    return "\n".join(["import os", "", "", f'K = """{opening}', *body, f'{closing}"""', "", "",
                      "def load():", f"    return {code_after}", ""])


_BODY = [f"KeyBody{i:02d}" + "Qx7Lm9" * 8 for i in range(40)]
KEY_FORMS = {
    "pem": ("-----BEGIN RSA PRIVATE KEY-----", _BODY, "-----END RSA PRIVATE KEY-----"),
    "ssh2": ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----", ['Comment: "2048-bit rsa, deploy"', *_BODY],
             "---- END SSH2 ENCRYPTED PRIVATE KEY ----"),
    "pgp": ("-----BEGIN PGP PRIVATE KEY BLOCK-----", ["", *_BODY, "=Xq9Z"], "-----END PGP PRIVATE KEY BLOCK-----"),
    "putty": ("PuTTY-User-Key-File-3: ssh-ed25519", ["Encryption: none", "Public-Lines: 1", *_BODY[:1],
                                                     "Private-Lines: 39", *_BODY[1:]],
              "Private-MAC: 5ab2e3f4c1d0a9b8"),
}


@pytest.mark.parametrize("form", KEY_FORMS)
@pytest.mark.parametrize("full", [False, True])
def test_context_document_shows_no_line_of_a_key_it_cuts(git_repo, form, full):
    # The commit edits one line in the middle of the key: the changed item
    # (an excerpt of the lines around it, or with full=True the fragments
    # around the edit) holds key lines without the block's first or last
    # line, which the text sanitizer alone cannot place.
    opening, body, closing = KEY_FORMS[form]
    repo = git_repo({"src/fixture_key.py": _key_file(opening, body, closing, "K"), "src/app.py": "x = 1\n"})
    edited = list(body)
    edited[20] = "KeyBodyEdited" + "Zz8" * 16
    repo.commit("rotate", {"src/fixture_key.py": _key_file(opening, edited, closing, "K.strip()")})
    doc = q.build_diff_context(repo.root, "HEAD~1..HEAD", full=full, tau=0.0)
    shown = "\n".join(item.get("content") or "" for item in doc["fragments"]
                      if item["path"] == "src/fixture_key.py")
    assert "[REDACTED:private_key]" in shown
    text = json.dumps(doc)
    leaked = [line for line in [*body, edited[20], "5ab2e3f4c1d0a9b8", "2048-bit rsa"] if line and line in text]
    assert leaked == []
    assert "private_key" in doc["redactions"]["categories"]
    # The code around the key stays, each item on its own lines.
    if full:
        assert "K.strip()" in shown
    for item in doc["fragments"]:
        if item["path"] == "src/fixture_key.py" and item.get("content"):
            start, end = (int(n) for n in item["lines"].split("-"))
            assert item["content"].count("\n") <= end - start + 1
    # The raw diff of the same range hides the same lines.
    raw, _, kinds = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    assert [line for line in body if line and line in raw] == [] and kinds == ["private_key"]
