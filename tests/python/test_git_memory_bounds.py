"""Memory of the repository functions grows with the bytes they are given,
not faster: each case runs in a child interpreter whose address space is
limited to what it had after importing the module plus a budget that a
linear cost fits in and a superlinear one does not. The git children get
their own room (a `git` first on PATH lifts the limit for them), so only the
engine's own memory is measured."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

REAL_GIT = shutil.which("git")

_PRELUDE = textwrap.dedent("""
    import resource, sys
    import _quorvel as q
    def _vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    limit = _vm_size() + int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
""")


def _run_limited(tmp_path, budget: int, code: str, *args: str) -> str:
    """Runs `code` (with `q` imported and the limit set) in a child; returns
    its standard output, or fails with its standard error."""
    bin_dir = tmp_path / "unlimited-bin"
    bin_dir.mkdir(exist_ok=True)
    wrapper = bin_dir / "git"
    wrapper.write_text(f"#!/bin/sh\nulimit -S -v unlimited\nexec '{REAL_GIT}' \"$@\"\n")
    wrapper.chmod(0o755)
    # Two malloc arenas, as in the other address-space cases: each worker
    # thread's own arena reserves 64 MiB of address space it may never use,
    # which would make the budget depend on the number of cores.
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "MALLOC_ARENA_MAX": "2"}
    done = subprocess.run([sys.executable, "-c", _PRELUDE + textwrap.dedent(code), str(budget), *args],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


def _fast_import(repo, commits: list[dict[str, str]]) -> None:
    """Commits each {path: content} set on main, one after the other, with git
    fast-import (paths of any depth, no work tree needed)."""
    stream = []
    for n, files in enumerate(commits, 1):
        stream.append(f"commit refs/heads/main\ncommitter T <t@example.invalid> {n} +0000\n"
                      f"data 2\nc{n}\n")
        for path, content in files.items():
            data = content.encode()
            stream.append(f"M 100644 inline {path}\ndata {len(data)}\n{content}\n")
    subprocess.run(["git", "fast-import", "--quiet"], cwd=repo.path, input="".join(stream).encode(), check=True)


MB = 1 << 20


@pytest.mark.parametrize("below", ["", "link/"])
def test_withheld_paths_of_deep_paths(git_repo, tmp_path, below):
    # 100 paths 2,000 directories deep (400 kB in all): every ancestor of
    # every path would be some 1.2 GB of query; each path and its parent are
    # about 0.8 MB. A path longer than any file system takes is withheld
    # without asking git. Below a link (deleted paths git refuses to be asked
    # about in the work tree) they are asked apart, at the same cost.
    repo = git_repo({".quorvel/ignore": "x0.txt\n", "a.py": "a\n"})
    (repo.path / "link").symlink_to("elsewhere")
    out = _run_limited(tmp_path, 256 * MB, f"""
        paths = [{below!r} + f"p{{i}}/" + "d/" * 2000 + f"x{{i % 2}}.txt" for i in range(100)]
        overlong = "d/" * 40000 + "x1.txt"
        got = q.withheld_paths(sys.argv[2], paths + [overlong, "a.py"])
        print(len(got), got[-1] == overlong, all(p.endswith("x0.txt") for p in got[:-1]))
    """, repo.root)
    assert out.split() == ["51", "True", "True"]


def test_raw_diff_of_deep_paths(git_repo, tmp_path):
    repo = git_repo()
    deep = [f"p{i}/" + "d/" * 2000 + "f.txt" for i in range(100)]
    _fast_import(repo, [{p: "one" for p in deep}, {p: "two" for p in deep}])
    out = _run_limited(tmp_path, 256 * MB, """
        text, _, _ = q.get_raw_diff_text(sys.argv[2], "main~1..main")
        print(text.count("diff --git "), text.count("+two"))
    """, repo.root)
    assert out.split() == ["100", "100"]


def test_raw_diff_of_many_short_lines(git_repo, tmp_path):
    # A 20 MB diff of ten million added blank lines: the patch is the diff
    # text itself, and the host's copy of it, not a record per line.
    repo = git_repo({"blank.txt": ""})
    (repo.path / "blank.txt").write_bytes(b"\n" * 10_000_000)
    out = _run_limited(tmp_path, 160 * MB, """
        for rng in ("", "HEAD"):
            text, count, kinds = q.get_raw_diff_text(sys.argv[2], rng)
            print(len(text) > 20_000_000, text.count("\\n+"), count)
            del text
    """, repo.root)
    assert out.split() == ["True", "10000001", "0"] * 2  # the added lines and the "+++" line


def test_ignore_rules_of_a_short_file_deep_down(git_repo, tmp_path):
    # Every rewritten rule repeats its directory: 300,000 one-letter lines (600
    # kB) 3,800 bytes deep would be over a gigabyte of rules. Rules beyond the
    # bound fail the check, which is an error.
    repo = git_repo({"f.txt": "f\n"})
    deep = "/".join(["d" * 200] * 19)
    repo.write(f"{deep}/.quorvel/ignore", "a\n" * 300_000)
    repo.write("f.txt", "f\ng\n")
    out = _run_limited(tmp_path, 256 * MB, """
        for call in (lambda: q.withheld_paths(sys.argv[2], ["f.txt", "g.txt"]),
                     lambda: q.get_raw_diff_text(sys.argv[2], "")):
            try:
                call()
            except q.GitError as e:
                print(e)
    """, repo.root)
    assert out.splitlines() == ["cannot use the ignore files: their rules, rewritten relative to the root, hold "
                                "more than 16777216 bytes"] * 2


@pytest.mark.parametrize("committed", [False, True], ids=["working-tree", "range"])
def test_context_beside_a_huge_one_line_file(git_repo, tmp_path, committed):
    # A minified bundle of some 40 MB on one line, every name in it distinct,
    # changed beside a small Python change: the bundle is recorded as too
    # large and kept out of the analysis, whose memory stays a small multiple
    # of the input, and the Python change still gets its context.
    repo = git_repo({"app.py": "def compute(x):\n    return x + 1\n\n\ndef main():\n    return compute(2)\n",
                     "bundle.min.js": "var x=1;\n"})
    bundle = "".join(f"function f{i}(a,b){{return a+b*{i}}};" for i in range(1_100_000))
    (repo.path / "bundle.min.js").write_text(bundle + "\n")
    repo.write("app.py", "def compute(x):\n    return x + 2\n\n\ndef main():\n    return compute(2)\n")
    del bundle
    rng = "HEAD"
    if committed:
        repo.commit("bundle")
        rng = "HEAD~1..HEAD"
    out = _run_limited(tmp_path, 512 * MB, """
        import json
        doc = q.build_diff_context(sys.argv[2], sys.argv[3], timeout=120)
        print(json.dumps({"limited": doc["coverage"]["limited_files"],
                          "app": [f["content"] for f in doc["fragments"] if f["path"] == "app.py"]}))
    """, repo.root, rng)
    got = json.loads(out)
    assert {"path": "bundle.min.js", "reason": "file_too_large"} in got["limited"]
    assert any("return x + 2" in content for content in got["app"])
