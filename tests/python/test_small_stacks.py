"""Calls from host threads with small stacks (Python allows 32 KiB and up):
each public function answers as it does from the main thread, without taking
the host down. Every case runs in a child process, the main thread's call
first, then the same call from threads of 32, 64 and 128 KiB."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

_HELPER = "def helper(x):\n    return x + 1\n"

# The child: `call` is the expression of the table below, evaluated with
# `root` and `tag` (a name of its own for each call) in scope. Timing fields
# are dropped; the answer of a thread that raised is the error's text; each
# call also reports the voluntary context switches of the process during it
# (a thread made and waited for takes at least one).
_CHILD = """
    import json, os, resource, sys, threading
    import _quorvel as q

    root, call, stacks = sys.argv[1], sys.argv[2], [int(k) for k in sys.argv[3].split(",")]

    def plain(value):
        if isinstance(value, str) and value[:1] == "{":
            value = json.loads(value)
        if isinstance(value, dict):
            return {k: plain(v) for k, v in value.items() if k != "latency"}
        if isinstance(value, (list, tuple)):
            return [plain(v) for v in value]
        return value

    def hook(tag):
        # A fresh cache for every call: the gate denies a change it has not reviewed.
        os.environ["QUORVEL_CACHE_DIR"] = os.path.join(root + ".cache", tag)
        event = json.dumps({"session_id": "s1", "cwd": root, "tool_name": "Bash",
                            "tool_input": {"command": "git commit -m x"}})
        return q.hook_respond("pretooluse", event, gate=True)

    def cancelled(work):
        token = q.CancelToken()
        token.cancel()
        return token.scope(work)

    def graph():
        pg = q.build_project_graph(root)
        metrics = [[m.name, m.cohesion, m.coupling, m.fan_in, m.fan_out] for m in q.coupling_metrics(pg)]
        return [pg.fragment_count, pg.edge_count, q.graph_to_json_string(pg), q.graph_to_graphml_string(pg),
                q.graph_summary(pg), q.hotspots(pg), metrics, q.to_mermaid(q.quotient_graph(pg, "file"))]

    def answer(tag):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
        try:
            value = plain(eval(call))
        except Exception as error:
            value = f"raised {type(error).__name__}: {error}"
        return {"value": value, "waits": resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - before}

    answers = {"main": answer("main")}
    for kib in stacks:
        threading.stack_size(kib << 10)
        out = []
        thread = threading.Thread(target=lambda: out.append(answer(str(kib))))
        thread.start()
        thread.join()
        answers[str(kib)] = out[0] if out else {"value": "no answer"}
    threading.stack_size(0)
    print(json.dumps(answers))
"""


def _child(root: str, call: str, stacks=(32, 64, 128)) -> dict:
    env = dict(os.environ, QUORVEL_NO_MARKER="1", QUORVEL_CACHE_DIR=root + ".cache")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_CHILD), root, call,
                           ",".join(map(str, stacks))], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, f"rc {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


def _staged_repo(git_repo):
    # The helper changed and staged, a caller of it in another file.
    repo = git_repo({"app/util.py": _HELPER, "app/use.py": "from app.util import helper\n\n\nhelper(1)\n"})
    repo.commit("second", {"app/other.py": "VALUE = 1\n"})
    repo.write("app/util.py", _HELPER.replace("x + 1", "x + 2"))
    repo.git("add", "-A")
    return repo


def _assert_same_answers(answers: dict) -> None:
    main = answers.pop("main")["value"]
    assert main is not None and not (isinstance(main, str) and main.startswith("raised")), main
    for kib, got in answers.items():
        assert got["value"] == main, f"from a {kib} KiB thread"


# The public functions, each as the host calls it on the staged repository.
CALLS = {
    # Plain, and under the thread's cancelled token, which stops the work at once.
    "build_diff_context": '[q.build_diff_context(root, "HEAD"), '
                          'cancelled(lambda: q.build_diff_context(root, "HEAD"))]',
    "build_diff_context full": 'q.build_diff_context(root, "HEAD", full=True)',
    "build_locate": 'q.build_locate(root, "HEAD")',
    "build_impact": 'q.build_impact(root, "HEAD")',
    "build_impact markdown": 'q.build_impact(root, "HEAD", markdown=True)',
    "scored state": 'q.select_with_params(q.compute_scored_state(root, "HEAD"), budget_tokens=500)',
    "build_project_graph": "graph()",
    "hook_respond gate": "hook(tag)",
    "get_raw_diff_text": 'q.get_raw_diff_text(root, "HEAD")',
    "withheld_paths": 'q.withheld_paths(root, ["app/util.py", ".env", "app/.env"])',
    "resolve_diff_range": 'q.resolve_diff_range(root, "HEAD~1")',
}


@pytest.mark.parametrize("name", CALLS)
def test_each_call_answers_from_a_small_stack_as_from_the_main_thread(git_repo, name):
    _assert_same_answers(_child(_staged_repo(git_repo).root, CALLS[name]))


def test_deeply_nested_comments_from_a_small_stack(git_repo):
    # 50,000 nested OCaml comments, past the scanner's bound: unparsed alike
    # from the main thread and from a 64 KiB thread.
    repo = git_repo({"app/util.py": _HELPER, "lib/deep.ml": "\n"})
    repo.write("lib/deep.ml", "(*" * 50000)
    repo.write("app/util.py", _HELPER.replace("x + 1", "x + 2"))
    answers = _child(repo.root, 'q.build_diff_context(root, "HEAD")', stacks=(64,))
    assert "lib/deep.ml" in answers["main"]["value"]["changed_files"]
    _assert_same_answers(answers)


def test_many_embedded_scripts_from_a_small_stack_wait_once(git_repo):
    # Each of the 32,768 scripts is a parse of its own; from a thread of 128
    # or 256 KiB (under the 1 MiB of free stack a call needs to run on the
    # host's thread) the call runs on one thread made for it, never one per
    # parse, and keeps every fragment of the page within its timeout.
    repo = git_repo({"page.html": "\n"})
    repo.write("page.html", "<script>x</script>\n" * 32768)
    answers = _child(repo.root, 'q.build_locate(root, "HEAD", timeout=30)', stacks=(128, 256))
    items = answers["main"]["value"]["items"]
    assert len([item for item in items if item["path"] == "page.html"]) > 1000
    for kib in ("128", "256"):
        assert answers[kib]["waits"] < 32768 // 4, f"a thread was made and waited for per parse ({kib} KiB)"
    _assert_same_answers(answers)


_NO_THREAD = """
    import json, resource, sys, threading
    import _quorvel as q

    root = sys.argv[1]
    def vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    out = []
    def work():
        event = json.dumps({"session_id": "s1", "cwd": root, "tool_name": "Bash",
                            "tool_input": {"command": "git commit -m x"}})
        # 1 MiB of address space left: too little for a thread made for the call.
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (1 << 20), resource.RLIM_INFINITY))
        try:
            try:
                q.build_diff_context(root, "HEAD")
                out.append("answered")
            except BaseException as error:
                out.append(type(error).__name__)
            out.append(q.hook_respond("pretooluse", event, gate=True))
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    threading.stack_size(64 << 10)
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    print(json.dumps(out))
"""


def test_no_thread_for_the_call_raises_and_the_hook_stays_silent(git_repo, tmp_path):
    repo = _staged_repo(git_repo)
    env = dict(os.environ, QUORVEL_NO_MARKER="1", QUORVEL_CACHE_DIR=str(tmp_path / "cache"))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_NO_THREAD), repo.root], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 0, f"rc {done.returncode}: {done.stderr[-2000:]}"
    # No room for the call's thread is memory that ran out, the host's MemoryError.
    assert json.loads(done.stdout) == ["MemoryError", None]


# Calls one after another, each from a new thread (a small stack's call runs
# on a thread made for it): the C library keeps the memory a call freed in
# the heap of the thread that allocated it, so without handing it back each
# such heap held a whole call's peak between calls (280-550 MiB after a call
# whose own peak is about 250 MiB).
_NEW_THREADS = """
    import json, sys, threading
    import _quorvel as q

    def resident_mib():
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024

    before, after = resident_mib(), []
    for kib in (64, 0, 64, 0):
        threading.stack_size(kib << 10)
        thread = threading.Thread(target=lambda: q.build_impact(sys.argv[1], "HEAD~1..HEAD", timeout=60))
        thread.start()
        thread.join()
        after.append(resident_mib())
    print(json.dumps({"before": before, "after": after}))
"""


def test_calls_from_new_threads_hand_their_memory_back(git_repo, tmp_path):
    # Go function literals nested 131,072 deep (1.4 MB): one call's peak is
    # some 250 MiB above the process's start.
    depth = 131072
    repo = git_repo({"m.go": "package p\n\nfunc keep() int { return 1 }\n"})
    repo.commit("nested", {"m.go": "package p\n\nfunc keep() int { return 1 }\n\nvar x = "
                           + "func() {" * depth + "}()" * depth + "\n"})
    env = dict(os.environ, QUORVEL_NO_MARKER="1", QUORVEL_CACHE_DIR=str(tmp_path / "cache"))
    env.pop("MALLOC_ARENA_MAX", None)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_NEW_THREADS), repo.root], capture_output=True,
                          text=True, timeout=240, env=env)
    assert done.returncode == 0, f"rc {done.returncode}: {done.stderr[-2000:]}"
    result = json.loads(done.stdout)
    assert max(result["after"]) - result["before"] < 160, result
