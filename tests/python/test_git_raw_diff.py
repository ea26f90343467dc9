"""get_raw_diff_text: the disclosable patch of a range (lock files, secret
paths and ignored paths withheld), sanitized, with what the sanitizer
replaced."""
import os
import subprocess
import threading

import pytest

import _quorvel as q

AWS_KEY = "AKIAIOSFODNN7EXAMPLE"


def _sections(patch: str) -> list[str]:
    """The "diff --git" lines of a patch."""
    return [line for line in patch.splitlines() if line.startswith("diff --git ")]


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    """A base commit and a change commit that touches a source file, a lock
    file, a secret file, an ignored file, odd names, a binary file, a pure
    rename, an addition and a deletion."""
    from conftest import init_repo

    path = tmp_path_factory.mktemp("rawdiff") / "repo"
    r = init_repo(path)
    r.commit("base", {
        "src/app.py": f"KEY = '{AWS_KEY}'\nprint('one')\n",
        "yarn.lock": "a@1\n",
        "keys/id_rsa": "old\n",
        "vendor/gen.py": "x = 1\n",
        ".quorvel/ignore": "vendor/\n",
        "sp ace.txt": "one\n",
        "caf\u00e9.txt": "one\n",
        "gone.py": "bye\n",
        "old name.py": "same content\n" * 5,
    })
    (path / "blob.bin").write_bytes(b"\x00\x01\x02")
    (path / "caf\u00e9.bin").write_bytes(b"\x00\x01\x02")
    r.commit("binaries")
    r.write("src/app.py", "KEY = 'redacted elsewhere'\nprint('two')\n")
    r.write("yarn.lock", "a@2\n")
    r.write("keys/id_rsa", "new\n")
    r.write("vendor/gen.py", "x = 2\n")
    r.write("sp ace.txt", "two\n")
    r.write("caf\u00e9.txt", "two\n")
    r.write("added.py", "hello\n")
    r.remove("gone.py")
    (path / "blob.bin").write_bytes(b"\x00\x01\x03")
    (path / "caf\u00e9.bin").write_bytes(b"\x00\x01\x03")
    r.git("mv", "old name.py", "new name.py")
    r.commit("change")
    return r


def test_sections_are_withheld_by_policy_and_kept_otherwise(repo):
    text, count, kinds = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    headers = _sections(text)
    assert headers == [
        'diff --git a/added.py b/added.py',
        'diff --git a/blob.bin b/blob.bin',
        'diff --git "a/caf\\303\\251.bin" "b/caf\\303\\251.bin"',
        'diff --git "a/caf\\303\\251.txt" "b/caf\\303\\251.txt"',
        'diff --git a/gone.py b/gone.py',
        'diff --git a/old name.py b/new name.py',
        'diff --git a/sp ace.txt b/sp ace.txt',
        'diff --git a/src/app.py b/src/app.py',
    ]
    assert q.is_secret_path("keys/id_rsa")
    assert "id_rsa" not in text and "vendor" not in text
    # The lock file's section is left out, and named before the first section.
    assert "a@2" not in text and "# withheld as a lock file: yarn.lock\n" in text[:text.find("diff --git ")]
    assert text.endswith("\n")
    # The removed line's key is redacted and counted; its kind is listed once.
    assert AWS_KEY not in text
    assert "-KEY = '[REDACTED:aws_access_key]'" in text
    assert (count, kinds) == (1, ["aws_access_key"])
    # What is kept is git's own text for those files, unchanged.
    expected = repo.git("diff", "--no-color", "HEAD~1..HEAD", "--", "sp ace.txt")
    assert expected in text


def test_path_filters_and_clean_text(repo):
    text, count, kinds = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD", paths=["sp ace.txt", "added.py"])
    assert _sections(text) == ['diff --git a/added.py b/added.py', 'diff --git a/sp ace.txt b/sp ace.txt']
    assert (count, kinds) == (0, [])
    # A filter given as an absolute path inside the root is made relative.
    text_abs, _, _ = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD", paths=[f"{repo.root}/added.py"])
    assert _sections(text_abs) == ['diff --git a/added.py b/added.py']


def test_a_root_below_the_top_is_a_path_whatever_its_name(git_repo):
    # Named like an option, like pathspec magic, like a glob that would also
    # match a sibling: each root limits the patch to itself.
    names = ["-docs", ":(glob)", "a*", "ab"]
    r = git_repo({f"{n}/f.txt": "one\n" for n in names})
    for n in names:
        r.write(f"{n}/f.txt", "one\ntwo\n")
    for n in names:
        expected = [f"diff --git a/{n}/f.txt b/{n}/f.txt"]
        for root, paths in ((f"{r.root}/{n}", ()), (r.root, [f"{r.root}/{n}"])):
            text, _, _ = q.get_raw_diff_text(root, "", paths=paths)
            assert _sections(text) == expected, (root, paths)


def test_empty_range_and_working_tree(repo):
    assert q.get_raw_diff_text(repo.root, "HEAD..HEAD") == ("", 0, [])
    assert q.get_raw_diff_text(repo.root, "") == ("", 0, [])


def test_staged_changes(repo, tmp_path):
    repo.write("staged.py", "staged\n")
    repo.git("add", "staged.py")
    try:
        text, _, _ = q.get_raw_diff_text(repo.root, "staged")
        assert _sections(text) == ["diff --git a/staged.py b/staged.py"]
        assert "+staged\n" in text
    finally:
        repo.git("rm", "-q", "--cached", "staged.py")
        repo.remove("staged.py")


@pytest.mark.parametrize("shape", ["--output={}", "-O{}", "HEAD..--output={}"])
def test_option_shaped_ranges_never_reach_git(repo, tmp_path, shape):
    target = tmp_path / "out.patch"
    text = shape.format(target)
    with pytest.raises(q.GitError) as info:
        q.get_raw_diff_text(repo.root, text)
    assert str(info.value) == f"invalid diff range: {text}"
    assert not target.exists()


def test_errors_are_git_errors(repo, tmp_path):
    with pytest.raises(q.GitError, match="^not a git repository: "):
        q.get_raw_diff_text(str(tmp_path), "HEAD")
    with pytest.raises(q.GitError, match="^invalid path '../up'"):
        q.get_raw_diff_text(repo.root, "HEAD", paths=["../up"])
    with pytest.raises(q.GitError, match="^invalid path '/etc'"):
        q.get_raw_diff_text(repo.root, "HEAD", paths=["/etc"])
    with pytest.raises(q.GitError, match="^git diff failed: fatal: "):
        q.get_raw_diff_text(repo.root, "no-such-branch")


def test_timeout_is_a_git_error_and_ends_with_the_call(repo):
    # On a thread of its own: the child-process timeout is per thread, and a
    # call's timeout is not left behind for the next call on that thread.
    outcome = {}

    def work():
        try:
            q.get_raw_diff_text(repo.root, "HEAD~1..HEAD", timeout=0)
        except q.GitError as e:
            outcome["first"] = str(e)
        outcome["second"] = q.resolve_diff_range(repo.root, "HEAD~1")
        outcome["third"] = q.withheld_paths(repo.root, ["src/app.py"])

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert outcome == {"first": "timeout after 0s", "second": "HEAD~1", "third": []}


def test_nul_in_root_or_filter_is_rejected_not_cut_short(repo):
    # The prefix before the NUL is a real repository: acting on it would
    # hand out its diff for a path that names something else.
    with pytest.raises(q.GitError, match="^not a git repository: "):
        q.get_raw_diff_text(repo.root + "\x00/../../etc", "")
    with pytest.raises(q.GitError, match="^invalid path "):
        q.get_raw_diff_text(repo.root, "HEAD~1..HEAD", paths=[repo.root + "/added.py\x00/../../x"])


def test_withheld_old_sides_of_renames_withhold_the_section(git_repo):
    """A rename away from a secret or ignored file, with a line removed on
    the way, shows the old content on its removed lines."""
    padding = "".join(f"line {i} of padding\n" for i in range(8))
    r = git_repo({
        ".netrc": "machine example.com\nlogin alice\npassword hunter2-very-secret\n" + padding,
        "private/plan.txt": "the plan: codeword-zebra\n" + padding,
        "public.txt": "public\n",
    })
    r.write(".quorvel/ignore", "private/\n")
    r.commit("ignore private")
    r.git("mv", ".netrc", "notes.txt")
    r.write("notes.txt", "machine example.com\nlogin alice\n" + padding)
    r.git("mv", "private/plan.txt", "plan.txt")
    r.write("plan.txt", padding)
    r.write("public.txt", "public, changed\n")
    r.commit("renames")
    # git itself shows both renames, with their removed lines.
    plain = r.git("diff", "--no-color", "HEAD~1..HEAD")
    assert "rename from .netrc" in plain and "-password hunter2-very-secret" in plain
    assert "rename from private/plan.txt" in plain and "codeword-zebra" in plain

    for range_ in ("HEAD~1..HEAD", "HEAD~1"):
        text, _, _ = q.get_raw_diff_text(r.root, range_)
        assert _sections(text) == ["diff --git a/public.txt b/public.txt"], range_
        assert "hunter2" not in text and "codeword-zebra" not in text


def test_a_failed_ignore_check_is_an_error_not_an_empty_patch(git_repo):
    r = git_repo({"a.py": "a\n"})
    r.write("a.py", "a\nb\n")
    (r.path / ".quorvel").mkdir()
    (r.path / ".quorvel" / "ignore").write_bytes(b"\xff\xfe not text\n")
    for call in (lambda: q.get_raw_diff_text(r.root, ""), lambda: q.withheld_paths(r.root, ["a.py"])):
        with pytest.raises(q.GitError, match=r"ignore file \.quorvel/ignore: it is not UTF-8 text"):
            call()


_KEY_LINES = [f"MII{chr(65 + i) * 3}{'Qx7' * 20}" for i in range(12)]
_KEY = ["-----BEGIN RSA PRIVATE KEY-----", *_KEY_LINES, "-----END RSA PRIVATE KEY-----"]


def _hunks_are_whole(patch: str) -> bool:
    """Every hunk holds as many old and new lines as its header says."""
    import re
    old = new = 0
    for line in patch.splitlines():
        m = re.match(r"@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@", line)
        if m:
            if old or new:
                return False
            old, new = int(m.group(1) or 1), int(m.group(2) or 1)
        elif old or new:
            if line.startswith(" ") or not line:  # an empty line: a blank context line (diff.suppressBlankEmpty)
                old, new = old - 1, new - 1
            elif line.startswith("-"):
                old -= 1
            elif line.startswith("+"):
                new -= 1
    return old == 0 and new == 0


@pytest.mark.parametrize("rng, unterminated", [("", False), ("HEAD", False), ("HEAD~1..HEAD", False),
                                               ("staged", False), ("", True), ("HEAD~1..HEAD", True)])
def test_key_lines_shown_without_their_block_are_redacted(git_repo, rng, unterminated):
    # A private key inside a file whose name is not secret: the changes show
    # its lines as context, as removed and added lines in the middle of the
    # block, the END line alone, and a key line as the function context of a
    # hunk header; never the BEGIN line that the sanitizer looks for.
    # Unterminated, the block runs to the end of the file (as the sanitizer
    # reads it), and its BEGIN line straddles the 64 KiB mark where a side's
    # text is read in pieces, with no other boundary after it.
    filler = ["#" * 99] * 655 + ["#" * 2] if unterminated else []  # BEGIN at 65,516: "...PRIVA|TE KEY-----"
    key = _KEY[:-1] if unterminated else _KEY
    before = ["settings = {", *filler, *key, "#", "#", "tail = 1", "}"]
    after = list(before)
    after[len(filler) + 5] = _KEY_LINES[4].lower()  # a line in the middle of the block
    after[-2] = "tail = 2"                          # below the block: END and a key line around
    r = git_repo({"conf/settings.txt": "\n".join(before) + "\n"})
    if rng == "HEAD~1..HEAD":
        r.commit("change", {"conf/settings.txt": "\n".join(after) + "\n"})
    else:
        r.write("conf/settings.txt", "\n".join(after) + "\n")
        if rng == "staged":
            r.git("add", "conf/settings.txt")
    text, count, kinds = q.get_raw_diff_text(r.root, rng)
    assert "diff --git a/conf/settings.txt b/conf/settings.txt" in text
    for secret in _KEY + [_KEY_LINES[4].lower()]:
        assert secret not in text
    assert "-----BEGIN" not in text and "-----END" not in text
    assert "[REDACTED:private_key]" in text
    assert ("+tail = 2" in text) is not unterminated
    assert kinds == ["private_key"] and count == text.count("[REDACTED:private_key]")
    assert _hunks_are_whole(text)


_OTHER_KEYS = {
    "pgp": ["-----BEGIN PGP PRIVATE KEY BLOCK-----", "", *_KEY_LINES, "=Qx7a",
            "-----END PGP PRIVATE KEY BLOCK-----"],
    "putty": ["PuTTY-User-Key-File-3: ssh-ed25519", "Encryption: none", "Comment: deploy",
              "Public-Lines: 2", *_KEY_LINES[:2], "Private-Lines: 9", *_KEY_LINES[2:],
              "Private-MAC: 4f1c" + "9e" * 30],
}


@pytest.mark.parametrize("form", sorted(_OTHER_KEYS))
@pytest.mark.parametrize("rng", ["", "HEAD~1..HEAD"])
def test_key_lines_of_every_block_form_are_redacted_without_their_first_line(git_repo, form, rng):
    # PGP and PuTTY private keys are blocks to the sanitizer as PEM keys are:
    # a hunk that shows their lines without the first one redacts them too.
    key = _OTHER_KEYS[form]
    before = ["settings = {", *key, "#", "#", "tail = 1", "}"]
    after = list(before)
    after[len(key) - 3] = _KEY_LINES[-2].lower()  # a line near the end of the block
    after[-2] = "tail = 2"
    r = git_repo({"conf/settings.txt": "\n".join(before) + "\n"})
    if rng:
        r.commit("change", {"conf/settings.txt": "\n".join(after) + "\n"})
    else:
        r.write("conf/settings.txt", "\n".join(after) + "\n")
    text, count, kinds = q.get_raw_diff_text(r.root, rng)
    assert "+tail = 2" in text and "[REDACTED:private_key]" in text
    for secret in key[1:] + [_KEY_LINES[-2].lower()]:
        if secret:
            assert secret not in text
    assert kinds == ["private_key"] and count == text.count("[REDACTED:private_key]")
    assert _hunks_are_whole(text)


def test_key_lines_are_placed_when_blank_context_lines_come_empty(git_repo):
    # With diff.suppressBlankEmpty (a setting of the user's or the
    # repository's) git would write a blank context line as an empty line,
    # which the patch must still count as a line of both sides, or every line
    # after it is taken for the one before: the BEGIN line would pass as clear
    # and its block swallow the rest of the patch. The setting is overridden:
    # the blank line comes as git writes it by default.
    r = git_repo({"a.txt": "top\n\n" + "\n".join(_KEY) + "\n", "b.txt": "b\n"})
    r.git("config", "diff.suppressBlankEmpty", "true")
    r.write("a.txt", "TOP\n\n" + "\n".join(_KEY) + "\n")
    r.write("b.txt", "b\nhello\n")
    text, count, kinds = q.get_raw_diff_text(r.root, "")
    assert "\n \n [REDACTED:private_key]\n" in text  # the blank line, then BEGIN
    assert "-----BEGIN" not in text and _KEY_LINES[0] not in text
    assert "+hello" in text and _hunks_are_whole(text)
    assert (count, kinds) == (2, ["private_key"])


def test_function_contexts_past_the_search_budget_are_all_redacted(git_repo):
    # A long key block and hundreds of hunks below it: looking for every
    # hunk's function context in every key line costs lines times hunks, so
    # past a budget every context of the section is redacted instead of
    # searched for (the key lines themselves are placed as ever).
    key = ["-----BEGIN RSA PRIVATE KEY-----", *[f"MII{i:06d}" + "Qx7" * 40 for i in range(10_000)],
           "-----END RSA PRIVATE KEY-----"]
    below = [f"f{i} = {i}" for i in range(4_000)]
    r = git_repo({"notes.txt": "\n".join(key + below) + "\n"})
    for i in range(5, len(below), 10):
        below[i] = f"g{i} = changed"
    r.write("notes.txt", "\n".join(key + below) + "\n")
    text, count, kinds = q.get_raw_diff_text(r.root, "")
    headers = [line for line in text.splitlines() if line.startswith("@@")]
    assert len(headers) == 400
    assert all(h.endswith("@@ [REDACTED:private_key]") for h in headers)
    assert "+g5 = changed" in text and "MII0" not in text and _hunks_are_whole(text)
    assert (count, kinds) == (400, ["private_key"])


def test_key_lines_of_many_blocks_are_placed_by_an_independent_reading(git_repo):
    # Blocks of several lengths, one within a single line, one right after
    # another; every line between two blocks changes, so the hunks show each
    # block whole as context. The lines shown as redacted are exactly those
    # that a block covers, as a plain reading of the text places them.
    lines = ["head"]
    for n in range(12):
        lines += [f"-----BEGIN EC PRIVATE KEY-----", *[f"k{n}_{j}" for j in range(n % 4)],
                  "-----END EC PRIVATE KEY-----", f"between {n}"]
        if n % 5 == 0:
            lines += ["a -----BEGIN DSA PRIVATE KEY----- b -----END DSA PRIVATE KEY----- c"]
    r = git_repo({"notes.txt": "\n".join(lines) + "\n"})
    after = [f"changed {line}" if line.startswith("between") else line for line in lines]
    r.write("notes.txt", "\n".join(after) + "\n")
    covered, inside = set(), False
    for i, line in enumerate(after):
        begins, ends = "-----BEGIN" in line, "-----END" in line
        if inside or begins:
            covered.add(i)
        inside = (inside or begins) and not ends
    text, count, kinds = q.get_raw_diff_text(r.root, "")
    import re
    header, *body = text.split("\n@@ ", 1)[1].splitlines()  # one hunk: the changes lie close together
    start, length = map(int, re.match(r"-\S+ \+(\d+),(\d+) @@", header).groups())
    shown = [line[1:] for line in body if line[:1] in (" ", "+")]
    expected = [("[REDACTED:private_key]" if i in covered else line) for i, line in enumerate(after)]
    assert shown == expected[start - 1:start - 1 + length] and start + length - 1 == len(after)
    assert count == len(covered) - (start - 1) and kinds == ["private_key"]


# Credential shapes (samples, not real credentials) and their vendor
# prefixes, for the hunk headers below.
CUT_SHAPES = {
    "github_token": ("ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8", 4),
    "aws_access_key": (AWS_KEY, 4),
    "slack_token": ("xoxb-1234567890-abcdefghij", 5),
    "stripe_key": ("sk_live_4eC39HqLyjWDarjt", 8),
    "google_api_key": ("AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY", 4),
    "jwt": ("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U", 3),
    "openai_key": ("sk-proj-" + "Ab1Cd2Ef3Gh4" * 3, 3),
}
_SIGNATURE_HEAD = "def connect(region='us-east-1', zone='b', retries=3, "


def _module_under(signature: str, body_value: int) -> str:
    """A module whose function's signature stands outside the hunk that a
    change of its body line makes: git shows it as the hunk's context."""
    body = [f"    x{i} = {body_value if i == 8 else i}" for i in range(14)]
    return "\n".join(["import os", "", "", "", "", "", "", signature, *body, "    return x0", ""])


def test_a_credential_cut_by_a_hunk_header_is_redacted(git_repo):
    # git keeps 80 bytes of the line it shows as a hunk's function context:
    # a key in a long signature is cut there, and the part before the cut,
    # short of the shape's length, is a credential all the same. Each shape
    # is cut right after its prefix's first key character, in its middle and
    # one character before its end.
    signatures = {}
    for kind, (secret, prefix) in CUT_SHAPES.items():
        for shown in {prefix + 1, min(len(secret) // 2, 60), min(len(secret) - 1, 60)}:
            head = f"def connect({'p' * (80 - len('def connect(=1, t=') - 1 - shown)}=1, t='"
            signatures[f"cut_{kind}_{shown}.py"] = (f"{head}{secret}'):", kind, f"'{secret[:shown]}")
    # Contexts that git cut or not, with no whole shape and none cut short.
    kept = {
        "ghost.py": f"{_SIGNATURE_HEAD}name='ghost_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8'):",
        "glued.py": f"{_SIGNATURE_HEAD}name='xghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8'):",
        "short.py": "def connect(token='ghp_a1B2c3'):",
        "ended.py": f"{_SIGNATURE_HEAD}t='ghp_a1B2', name='{'n' * 40}'):",
    }
    files = {path: _module_under(sig, 8) for path, (sig, _, _) in signatures.items()}
    files.update({path: _module_under(sig, 8) for path, sig in kept.items()})
    repo = git_repo(files)
    repo.commit("change", {path: text.replace("x8 = 8", "x8 = 9") for path, text in files.items()})

    text, count, kinds = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    for path, (signature, kind, shown) in signatures.items():
        # git's own diff cut the signature inside the key.
        ours = repo.git("diff", "--no-color", "HEAD~1..HEAD", "--", path)
        header = next(line for line in ours.splitlines() if line.startswith("@@"))
        context = header.split(" @@ ", 1)[1]
        assert len(context.encode()) == 80 and signature.startswith(context) and context.endswith(shown), header
        assert ours.replace(shown, f"'[REDACTED:{kind}]") in text, path
    for path in kept:
        assert repo.git("diff", "--no-color", "HEAD~1..HEAD", "--", path) in text, path
    assert count == len(signatures)
    assert sorted(kinds) == sorted(CUT_SHAPES)


def test_real_code_cut_by_hunk_headers_keeps_every_context(git_repo):
    # Real code: every long line of the Python standard library that git
    # would take as a function context stands above a changed line, so that
    # git cuts each in a hunk header. Code holds no credential, cut or whole.
    import sysconfig
    from pathlib import Path

    stdlib = Path(sysconfig.get_paths()["stdlib"])
    lines = set()
    for path in sorted(stdlib.glob("**/*.py")):
        if "-packages" in str(path):
            continue
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            line = line.strip()
            # git takes a line that begins with a letter, "_" or "$"; one
            # with a blank at the cut would show shorter.
            if len(line) > 80 and line.isascii() and (line[0].isalpha() or line[0] in "_$") and line[79] != " ":
                lines.add(line)
    assert len(lines) > 100
    lines = sorted(lines)

    def module(changed: bool) -> str:
        body = [f"    x{i} = {int(changed and i == 6)}" for i in range(10)]
        return "".join("\n".join([line, *body]) + "\n" for line in lines)

    repo = git_repo({"corpus.py": module(False)})
    repo.commit("change", {"corpus.py": module(True)})
    ours = repo.git("diff", "--no-color", "HEAD~1..HEAD")
    cut = [h for h in ours.splitlines() if h.startswith("@@") and len(h.split(" @@ ", 1)[1]) == 80]
    assert len(cut) == len(lines)
    text, count, kinds = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    assert (count, kinds) == (0, []) and ours in text


# ---- Every section git's diff holds is in the patch or said before it ----

STATE_ARGS = {"committed": ["HEAD~1", "HEAD"], "staged": ["--cached"], "work tree": []}
RANGES = {"committed": "HEAD~1..HEAD", "staged": "staged", "work tree": ""}


def _git_bytes(root, *args):
    env = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}
    return subprocess.run(["git", *args], cwd=root, env=env, check=True, capture_output=True).stdout


def _git_sections(root, state):
    """git's own patch of the state, one section per entry of its
    name-status listing (the same order), each with its paths as git quotes
    them in a listing."""
    listing = ["diff", "--no-color", "--no-ext-diff", "--no-textconv", "-M", *STATE_ARGS[state]]
    patch = _git_bytes(root, *listing, "--src-prefix=a/", "--dst-prefix=b/").decode("utf-8", "surrogateescape")
    sections = ["diff --git " + s for s in patch.split("\ndiff --git ")]
    sections[0] = sections[0][len("diff --git "):]
    sections = [s if s.endswith("\n") else s + "\n" for s in sections if s.strip()]
    quoted = _git_bytes(root, "-c", "core.quotePath=true", *listing, "--name-status").decode("ascii")
    entries = [line.split("\t")[1:] for line in quoted.splitlines()]
    assert len(entries) == len(sections), (entries, sections)
    return list(zip(entries, sections))


def _record(r, state):
    if state != "work tree":
        r.git("add", "-A")
    if state == "committed":
        r.git("commit", "-q", "-m", "change")


@pytest.mark.parametrize("state", list(STATE_ARGS))
def test_every_section_git_lists_is_in_the_patch_or_said_before_it(git_repo, state):
    r = git_repo({"src/app.py": "print('one')\n", "yarn.lock": "a@1\n", "t\tb/Cargo.lock": "c@1\n",
                  "web/poetry.lock": "p@1\n" * 4, "keys/id_rsa": "old\n", "vendor/gen.py": "x = 1\n",
                  ".quorvel/ignore": "vendor/\n", ".gitignore": "*.gen\n", "notes.txt": "n\n"})
    for rel, text in {"src/app.py": "print('two')\n", "yarn.lock": "a@2\n", "t\tb/Cargo.lock": "c@2\n",
                      "keys/id_rsa": "new\n", "vendor/gen.py": "x = 2\n", "out/x.gen": "g\n"}.items():
        r.write(rel, text)
    r.git("add", "-f", "out/x.gen")
    r.git("mv", "web/poetry.lock", "web/poetry.txt")  # a rename away from a lock file's name
    (r.path / "notes.txt").chmod(0o755)
    _record(r, state)
    patch = q.get_raw_diff_text(r.root, RANGES[state])[0]
    first = patch.find("diff --git ")
    said = patch[:first if first >= 0 else len(patch)].splitlines()
    assert all(line.startswith("# ") for line in said), said
    named = {line.rsplit(": ", 1)[1] for line in said if ": " in line}
    counted = sum(int(line.split(" ")[1]) for line in said if ": " not in line)
    not_named = 0
    for paths, section in _git_sections(r.root, state):
        if section in patch:
            continue
        if not any(p in named for p in paths):
            not_named += 1
    # What is neither shown nor named is counted, one section each.
    assert not_named == counted, (said, patch)
    # The lock files are named (the rename away from one is staged, so no
    # part of the work tree's listing).
    locks = ["yarn.lock", '"t\\tb/Cargo.lock"'] + (["web/poetry.lock"] if state != "work tree" else [])
    assert [line for line in said if "lock file" in line] == sorted(f"# withheld as a lock file: {lock}"
                                                                    for lock in locks), said
