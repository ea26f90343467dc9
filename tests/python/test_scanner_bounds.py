"""Files that push a grammar's external scanner past what the parser gives it:
a state larger than the parser's buffer (YAML, Ruby), nesting deeper than the
stack (OCaml), a scanner that gives up (Kotlin). Each call runs in a child
process: the host survives every call, and the file counts as unparsed."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

_HELPER = "def helper(x):\n    return x + 1\n"


def _yaml_indented(levels: int) -> str:
    # Mappings nested one space deeper per level: 300 levels are 45 KB.
    return "".join(" " * i + "k:\n" for i in range(levels)) + " " * levels + "v\n"


def _ruby_heredocs(count: int) -> str:
    # Seven-byte words: the 93rd open heredoc is written one byte past the
    # parser's buffer.
    words = [f"W{i:06d}" for i in range(count)]
    return "f(" + ", ".join("<<" + w for w in words) + ")\n" + "".join(w + "\n" for w in words)


# path, text, the language build_impact names for an unparsed code file
# (None: not a code file, so only the calls' survival and the file's lack of
# parsed names show).
CASES = {
    "yaml list": ("x.yaml", "- " * 300 + "a", None),
    "yaml indentation": ("deploy/values.yml", _yaml_indented(300), None),
    "kotlin strings": ("app/S.kt", 'val s = "' + '${"' * 1024, "kotlin"),
    "ocaml comments": ("lib/deep.ml", "(*" * 174687, "ocaml"),
    "ruby heredocs": ("lib/docs.rb", _ruby_heredocs(120), "ruby"),
}

_CALLS = """
    import json, sys
    import _quorvel as q

    root = sys.argv[1]
    doc = q.build_diff_context(root, "")
    impact = json.loads(q.build_impact(root, ""))
    graph = json.loads(q.graph_to_json_string(q.build_project_graph(root), "fragment"))
    print(json.dumps({"context": [[f["path"], f.get("symbol")] for f in doc["fragments"]], "impact": impact,
                      "graph": [[n["path"], n.get("symbol")] for n in graph["nodes"]]}))
"""


def _child(code: str, *args: str, env: dict | None = None) -> str:
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, f"rc {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout


def _changed_repo(git_repo, changes: dict[str, str]):
    repo = git_repo({"app/util.py": _HELPER, "app/use.py": "from app.util import helper\n\n\nhelper(1)\n",
                     **{path: "\n" for path in changes}})
    repo.write("app/util.py", _HELPER.replace("x + 1", "x + 2"))
    repo.write_files(changes)
    return repo


@pytest.mark.parametrize("case", CASES)
def test_every_call_survives_the_file_and_leaves_it_unparsed(git_repo, case):
    path, text, language = CASES[case]
    repo = _changed_repo(git_repo, {path: text})
    out = json.loads(_child(_CALLS, repo.root))
    impact = out["impact"]
    assert "helper" in [d["symbol"] for d in impact["changed"]]
    assert ["app/util.py", "helper"] in out["context"] and ["app/util.py", "helper"] in out["graph"]
    if language:
        assert {"path": path, "language": language, "reason": "parse_failed"} in impact["unanalysed_files"]
    # Unparsed, the file is read as chunks that carry no names of its own.
    assert not [f for f in out["context"] + out["graph"] if f[0] == path and f[1]]


_HOOK = """
    import json, subprocess, sys
    import _quorvel as q

    root = sys.argv[1]
    def event(command):
        return json.dumps({"session_id": "s1", "cwd": root, "tool_name": "Bash",
                           "tool_input": {"command": command}})
    before = q.hook_respond("pretooluse", event("git commit -m x"), gate=True)
    subprocess.run(["git", "commit", "-q", "-m", "x"], cwd=root, check=True)
    after = q.hook_respond("posttooluse", event("git commit -m x"))
    print(json.dumps([before, after]))
"""


def test_both_hook_events_survive_a_staged_file_and_review_the_rest(git_repo, tmp_path):
    path, text, _ = CASES["yaml list"]
    repo = _changed_repo(git_repo, {path: text})
    repo.git("add", "-A")
    env = dict(os.environ, QUORVEL_CACHE_DIR=str(tmp_path / "cache"))
    before, after = json.loads(_child(_HOOK, repo.root, env=env))
    gated = json.loads(before)["hookSpecificOutput"]
    assert gated["permissionDecision"] == "deny" and "app/use.py" in gated["additionalContext"]
    # The landed commit is the one reviewed before it: a reminder.
    assert json.loads(after)["hookSpecificOutput"]["hookEventName"] == "PostToolUse"


_SMALL_STACK = """
    import json, sys, threading
    import _quorvel as q

    threading.stack_size(int(sys.argv[2]))
    out = []
    thread = threading.Thread(target=lambda: out.append(q.build_impact(sys.argv[1], "")))
    thread.start()
    thread.join()
    print(out[0])
"""


@pytest.mark.parametrize("stack_kib", [1024, 256])
def test_a_host_thread_with_a_small_stack_parses_nested_comments_safely(git_repo, stack_kib):
    # 50,000 nested comments took 2.4 MB of the thread's stack in the
    # scanner's recursion.
    repo = _changed_repo(git_repo, {"lib/deep.ml": "(*" * 50000,
                                    "lib/fine.ml": "(*" * 3000 + "*)" * 3000 + "\nlet answer = 42\n"})
    impact = json.loads(_child(_SMALL_STACK, repo.root, str(stack_kib << 10)))
    assert "helper" in [d["symbol"] for d in impact["changed"]]
    # Past the scanners' bound the file is unparsed; within it, it parses
    # whatever stack the host gave (3,000 levels take about 150 KB).
    assert [f["path"] for f in impact["unanalysed_files"]] == ["lib/deep.ml"]
    assert impact["unanalysed_files"][0]["reason"] == "parse_failed"
