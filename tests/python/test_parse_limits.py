"""The limits of one parse: it stops with the call (its cancel token and its
deadline) and not only at its own budget of work, and it holds no more memory
than its text's budget; under an address-space limit, whether it parses
does not depend on what the process did before. And OCaml interface files,
which have a grammar of their own.

Each call runs in a child interpreter, cancelled from another thread, under a
short timeout or under an address-space limit; the child is killed long
before the old behaviour (every parse running to its own 2-second limit)
would have ended."""
import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

from conftest import init_repo

_CALL = textwrap.dedent("""
    import json, sys, threading, time
    import _quorvel as q
    root, call, mode, arg = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    token = q.CancelToken()
    at_limit = []
    timeout = 60 if mode == "cancel" else int(arg)
    def limit():
        # The process's CPU time (every thread's) when the timeout is due or
        # the cancel is made.
        time.sleep(arg)
        at_limit.append(time.process_time())
        if mode == "cancel":
            token.cancel()
    calls = {
        "context": lambda: q.build_diff_context(root, "HEAD~1..HEAD", timeout=timeout),
        "locate": lambda: q.build_locate(root, "HEAD~1..HEAD", timeout=timeout),
        "impact": lambda: q.build_impact(root, "HEAD~1..HEAD", timeout=timeout),
        "graph": lambda: q.build_project_graph(root),
    }
    threading.Thread(target=limit, daemon=True).start()
    try:
        token.scope(calls[call])
    except q.GitError as e:
        # A call with no partial answer (the project graph) says it was cancelled.
        assert mode == "cancel" and str(e) == "cancelled", e
    cpu = time.process_time()
    print(json.dumps({"cpu_after_limit": cpu - at_limit[0] if at_limit else None}))
""")


def _nested_markup(depth):
    # Markup nested so deep that one parse takes the html grammar seconds of
    # CPU within its budget of work, in a file under the size cap (91 KB).
    return "<a>" * depth + "x" + "</a>" * depth + "\n"


# CPU seconds the process may spend past the cancel or the timeout: the
# parses in flight then stop at once, where each ran on to its own limit (2 s
# of CPU time). Counted in CPU time, as a loaded machine stretches the wall
# time after the limit but not the work.
GRACE = 1.0

# (files of nested markup, call, mode, cancel time or timeout)
CASES = [
    (1, "context", "cancel", 0.2),
    (1, "locate", "cancel", 0.2),
    (1, "graph", "cancel", 0.2),
    (30, "context", "timeout", 3),
    (30, "impact", "timeout", 3),
    (30, "context", "cancel", 0.5),
]


@pytest.fixture(scope="module")
def markup_repos(tmp_path_factory):
    # One repository per number of changed files, made once for its calls.
    made = {}

    def get(count):
        if count not in made:
            repo = init_repo(tmp_path_factory.mktemp(f"markup{count}") / "repo")
            repo.commit("before", {"README.md": "notes\n"})
            repo.commit("after", {f"web/p{i}.html": _nested_markup(13_000) for i in range(count)})
            made[count] = repo
        return made[count]
    return get


@pytest.mark.parametrize("count,call,mode,arg", CASES, ids=[f"{c[0]}_files-{c[1]}-{c[2]}" for c in CASES])
def test_parses_stop_with_the_call(markup_repos, monkeypatch, tmp_path, count, call, mode, arg):
    root = markup_repos(count).root
    # build_impact leaves review markers: in a cache of the test's own.
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setenv("QUORVEL_NO_MARKER", "1")
    try:
        done = subprocess.run([sys.executable, "-c", _CALL, root, call, mode, str(arg)], capture_output=True,
                              text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{count} files, {call}: no answer within 30 s")
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout)
    if mode == "cancel":
        # The parses take seconds: the cancel must land inside them.
        assert result["cpu_after_limit"] is not None, result
    if result["cpu_after_limit"] is not None:
        assert result["cpu_after_limit"] < GRACE, result


# OCaml interface files, each changed: parsed with the interface grammar, so
# that none is reported unparsed and each gives its specifications as
# fragments.
_INTERFACES = {
    "lib/answer.mli": "val answer : int\n",
    "lib/types.mli": "type t = private int\nexternal f : int -> int = \"f\"\nexception E of string\n",
    "lib/modules.mli": "module M : sig\n  val x : int\nend\nmodule type S = sig\n  type t\nend\n",
    "lib/doc.mli": "(** Doc. *)\nval ( + ) : t -> t -> t\n[@@inline]\n\nval compare : t -> t -> int\n",
}


def test_ocaml_interfaces_parse(git_repo, monkeypatch, tmp_path):
    import _quorvel as q
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setenv("QUORVEL_NO_MARKER", "1")
    repo = git_repo({"README.md": "notes\n"})
    repo.commit("interfaces", _INTERFACES)
    impact = json.loads(q.build_impact(repo.root, "HEAD~1..HEAD"))
    assert impact.get("unanalysed_files", []) == [], impact
    located = json.loads(q.build_locate(repo.root, "HEAD~1..HEAD"))
    assert located.get("coverage", {}).get("unparsed_files", []) == [], located


# The child's own peak is its memory's high-water mark (VmHWM), not
# ru_maxrss: that one keeps the peak of the image the child replaced at exec,
# and a child started through vfork replaced the test process's own.
_PEAK_KIB = "int(next(l for l in open('/proc/self/status') if l.startswith('VmHWM:')).split()[1])"

_PEAK_CALL = textwrap.dedent("""
    import json, sys
    import _quorvel as q
    doc = json.loads(q.build_impact(sys.argv[1], "HEAD~1..HEAD", timeout=60))
    print(json.dumps({"peak_kib": PEAK_KIB,
                      "unanalysed": doc.get("unanalysed_files", [])}))
""").replace("PEAK_KIB", _PEAK_KIB)


def _nested_elixir_modules(size):
    n = size // len("defmodule A do\nend\n")
    return "defmodule A do\n" * n + "end\n" * n


def _python_fstrings(size):
    unit = 'x = f"a{b}" rf"c{d}" Rb"e" F"{g!r}"\n'
    return unit * (size // len(unit))


# (changed file, its text, its size): parses that took some 230 and 330 MB
# (67 and 110 bytes per byte of text) and ended, with the call's peak near
# 500 and 570 MiB.
MEMORY_CASES = [
    ("lib/deep.ex", _nested_elixir_modules, 3_500_000),
    ("app/strings.py", _python_fstrings, 3_000_000),
]


@pytest.mark.parametrize("path,make,size", MEMORY_CASES, ids=[c[0] for c in MEMORY_CASES])
def test_a_parse_holds_no_more_than_its_budget(git_repo, monkeypatch, tmp_path, path, make, size):
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setenv("QUORVEL_NO_MARKER", "1")
    repo = git_repo({"README.md": "notes\n"})
    repo.commit("large", {path: make(size)})
    limit = 4 << 30

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    # The parse reaches its budget after some 1.5 s of its 2 s of CPU: on a
    # loaded machine (a busy sibling core) its CPU limit can come first, and
    # such a run says nothing of the budget. The row is then run again.
    for _ in range(4):
        done = subprocess.run([sys.executable, "-c", _PEAK_CALL, repo.root], capture_output=True, text=True,
                              timeout=60, preexec_fn=limited)
        assert done.returncode == 0, done.stderr[-2000:]
        result = json.loads(done.stdout)
        if [e["reason"] for e in result["unanalysed"]] != ["parse_timeout"]:
            break
    # The file is unparsed, and the whole call stays well below its old peak
    # (the parse's budget is 96 MiB plus 32 bytes per byte; the rest of the
    # call takes some 150 MiB for such a file).
    assert [(e["path"], e["reason"]) for e in result["unanalysed"]] == [(path, "parse_failed")], result
    assert result["peak_kib"] < 448 << 10, result


_CONTEXT_PEAK_CALL = textwrap.dedent("""
    import json, sys
    import _quorvel as q
    doc = q.build_diff_context(sys.argv[1], "HEAD~1..HEAD", timeout=60)
    print(json.dumps({"peak_kib": PEAK_KIB,
                      "limited": doc.get("coverage", {}).get("limited_files", [])}))
""").replace("PEAK_KIB", _PEAK_KIB)


def _one_line_files():
    # Four files of one minified line of 2 MB, changed in the white space of
    # their first statement: the change classification held a string per
    # token of both sides of each line (about 100 bytes per byte, on every
    # thread at once: a peak near 800 MB).
    line = "a=b+1;" * 330_000
    return ({f"data/m{i}.txt": "x = [" + line + "]\n" for i in range(4)},
            {f"data/m{i}.txt": "x  = [" + line + "]\n" for i in range(4)})


def _groovy_generics():
    # Groovy's parse of "A<A<..." takes memory with the square of the text:
    # over its budget at 40 KB. The file is then read as chunks, and was
    # named nowhere.
    return {"README.md": "notes\n"}, {"build.gradle": "class Build {\n  def run() { 1 }\n}\n" + "A<" * 20000 + "\n"}


def _yaml_nested_past_its_scanner():
    # Unparsed for its scanner's bound, not for memory: named as
    # "parse_failed" where parse status is reported, not as too large.
    return {"README.md": "notes\n"}, {"x.yaml": "- " * 300 + "a\n"}


def _nested_modules():
    # 96 Elixir files of 2,500 nested modules each (44 KB), changed in the
    # innermost: every enclosing fragment holds the names of all the modules
    # within it. The edge builders listed each name under each such fragment
    # and kept every term of every fragment (a peak near 800 MB).
    def nested(tag):
        return "".join(f"defmodule A{k} do\n" for k in range(2500)) + f"  def f, do: {tag}\n" + "end\n" * 2500
    return {f"lib/m{i}.ex": nested(1) for i in range(96)}, {f"lib/m{i}.ex": nested(2) for i in range(96)}


def _six_deep_module_files():
    # Six Elixir files of 125,000 nested modules each (2.9 MB), changed in the
    # innermost: each parse takes some 200 MiB, so no more than two fit the
    # bound of the parses in flight. On eight cores all six started, waited
    # for each other at the bound and went on one by one past it with what
    # they held (a peak near 1 GB; then some 700 to 970 MiB, the trees of
    # files still read beside the last parse in flight; now some 690 to 740
    # MiB, the bound leaves room for the spread between runs).
    def nested(tag):
        return "".join(f"defmodule A{k} do\n" for k in range(125_000)) + f"  def f, do: {tag}\n" + "end\n" * 125_000
    return {f"lib/m{i}.ex": nested(1) for i in range(6)}, {f"lib/m{i}.ex": nested(2) for i in range(6)}


# (case, the repository before and after, the call's peak bound in MiB, the
# limited files the document names)
CONTEXT_MEMORY_CASES = [
    ("one_line_files", _one_line_files, 400, []),
    ("file_over_its_parse_budget", _groovy_generics, 448, [("build.gradle", "file_too_large")]),
    ("file_past_a_scanner_bound", _yaml_nested_past_its_scanner, 448, []),
    ("nested_modules", _nested_modules, 512, []),
    ("six_deep_module_files", _six_deep_module_files, 864, []),
]


@pytest.mark.parametrize("case,make,peak_mib,limited", CONTEXT_MEMORY_CASES, ids=[c[0] for c in CONTEXT_MEMORY_CASES])
def test_a_context_holds_a_small_multiple_of_its_input(git_repo, monkeypatch, tmp_path, case, make, peak_mib, limited):
    monkeypatch.setenv("QUORVEL_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setenv("QUORVEL_NO_MARKER", "1")
    before, after = make()
    repo = git_repo(before)
    repo.commit("change", after)
    done = subprocess.run([sys.executable, "-c", _CONTEXT_PEAK_CALL, repo.root], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout)
    assert result["peak_kib"] < peak_mib << 10, result
    assert [(e["path"], e["reason"]) for e in result["limited"]] == limited, result


# A child that first grows what it maps but not what it uses, as earlier
# work in a host leaves it: memory freed below a block still in use (kept by
# the C library), or threads that allocated and freed at once (each one's
# arena reserves a heap of 64 MiB, which the C library keeps mapped once
# the thread is joined and hands to later threads). Then, under an
# address-space limit of what it mapped after the import plus the history's
# headroom, the context of a change whose file takes some 120 MB to parse.
# The room was measured from all that the process maps, or from the address
# space not yet mapped: a parse past it failed, so the same change lost its
# file's fragments after such a history.
_AFTER_HISTORY_CALL = textwrap.dedent("""
    import ctypes, json, os, resource, sys, threading
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    import _quorvel as q
    root, history, amount, headroom = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    mapped = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize:")).split()[1]) << 10
    limit = mapped + (headroom << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    def allocate(mib):
        return [libc.malloc(4000) for _ in range((mib << 20) // 4000)]
    if history == "freed_memory":
        blocks = allocate(amount)
        for block in blocks[:-1]:
            libc.free(block)
    elif history == "thread_heaps":
        # A heap for each thread whatever the cores the child may use (the
        # C library makes at most eight per core).
        libc.mallopt(-8, amount)  # M_ARENA_MAX
        together = threading.Barrier(amount)
        def churn():
            blocks = allocate(8)
            together.wait()
            for block in blocks:
                libc.free(block)
        threads = [threading.Thread(target=churn) for _ in range(amount)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    doc = q.build_diff_context(root, "HEAD~1..HEAD", full=True, timeout=120)
    print(json.dumps({"fragments": doc["fragments"], "limited": doc["coverage"].get("limited_files", [])}))
""")

# (history, its amount: MiB freed or threads, the headroom of the limit in
# MiB), the first two growing what the child maps by some 400 MiB, the last
# by some 2.6 GiB of heaps of joined threads, beside 400 MiB never mapped.
HISTORIES = [("freed_memory", 400, 800), ("thread_heaps", 6, 800), ("thread_heaps", 40, 40 * 64 + 400)]


@pytest.fixture(scope="module")
def roomy_change(tmp_path_factory):
    # 700 KB of short statements, whose parse takes some 120 MB of the C
    # library's memory: the change, and the document a fresh child gives.
    repo = init_repo(tmp_path_factory.mktemp("roomy") / "repo")
    repo.commit("before", {"README.md": "notes\n"})
    repo.commit("after", {"app/dense.py": "x = 1\n" * 116_000})
    fresh = {headroom: _context_after_history(repo.root, tmp_path_factory.mktemp("fresh"), "none", 0, headroom)
             for headroom in sorted({row[2] for row in HISTORIES})}
    return repo.root, fresh


def _context_after_history(root, cache, history, amount, headroom):
    env = {**os.environ, "QUORVEL_CACHE_DIR": str(cache), "QUORVEL_NO_MARKER": "1"}
    done = subprocess.run([sys.executable, "-c", _AFTER_HISTORY_CALL, root, history, str(amount), str(headroom)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("history,amount,headroom", HISTORIES, ids=[f"{h[0]}_{h[1]}" for h in HISTORIES])
def test_the_files_parsed_do_not_depend_on_the_process_history(roomy_change, tmp_path, history, amount, headroom):
    root, fresh_by_headroom = roomy_change
    fresh = fresh_by_headroom[headroom]
    # The file needs room, and a fresh child has it.
    assert ("app/dense.py", "file_too_large") not in [(e["path"], e["reason"]) for e in fresh["limited"]], fresh
    assert _context_after_history(root, tmp_path / "cache", history, amount, headroom) == fresh


# Under an address-space limit whose room holds one or two dense parses at
# a time, six such files changed at once: the parses wait for each other's
# room rather than fail, so the child given two cores and the child given
# every core name the same files and give the same fragments, and every file
# parses. The room was shared as the parses went: on many cores a parse past
# it when the others held theirs failed or gave way, a different set each run.
_CORES_CALL = textwrap.dedent("""
    import json, os, resource, sys
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cores[:int(sys.argv[2])] if int(sys.argv[2]) else cores)
    import _quorvel as q
    mapped = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize:")).split()[1]) << 10
    limit = mapped + (int(sys.argv[3]) << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    doc = q.build_diff_context(sys.argv[1], "HEAD~1..HEAD", full=True, timeout=300)
    print(json.dumps({"fragments": doc["fragments"], "coverage": doc.get("coverage")}, sort_keys=True))
""")


def test_the_same_document_on_two_cores_and_on_all_under_a_limit(tmp_path):
    repo = init_repo(tmp_path / "repo")
    repo.commit("before", {"README.md": "notes\n"})
    repo.commit("after", {f"app/dense{i}.py": f"x{i} = {i}\n" * 116_000 for i in range(6)})
    docs = []
    for cores in (2, 0, 0):
        env = {**os.environ, "QUORVEL_CACHE_DIR": str(tmp_path / f"cache{len(docs)}"), "QUORVEL_NO_MARKER": "1"}
        done = subprocess.run([sys.executable, "-c", _CORES_CALL, repo.root, str(cores), "1200"],
                              capture_output=True, text=True, timeout=300, env=env)
        assert done.returncode == 0, done.stderr[-2000:]
        docs.append(json.loads(done.stdout))
    assert docs[1] == docs[0]
    assert docs[2] == docs[0]
    # Every file parsed: each fits the room alone.
    assert not [e for e in (docs[0]["coverage"] or {}).get("limited_files", []) if e["reason"] == "file_too_large"], docs[0]


# ---- The same document on any machine ----
#
# A parse's own budget counts steps of work that its text decides, not time:
# run side by side while the test keeps other cores busy, the same change
# gives the same document every time, and a file its budget stops is named.

_DOCUMENT_CALL = textwrap.dedent("""
    import json, sys
    import _quorvel as q
    doc = q.build_diff_context(sys.argv[1], "HEAD~1..HEAD", timeout=300)
    doc.pop("latency", None)
    print(json.dumps(doc, sort_keys=True))
""")

_SPIN = "while True:\n    pass\n"


def _documents_under_load(root, tmp_path, runs, env=None):
    # `runs` calls at once, each in a child of its own with a cache of its
    # own (so that each parses), beside two children that only spin.
    spinners = [subprocess.Popen([sys.executable, "-c", _SPIN]) for _ in range(2)]
    try:
        calls = []
        for i in range(runs):
            child_env = {**os.environ, **(env or {}), "QUORVEL_CACHE_DIR": str(tmp_path / f"cache{i}"),
                         "QUORVEL_NO_MARKER": "1"}
            calls.append(subprocess.Popen([sys.executable, "-c", _DOCUMENT_CALL, root], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True, env=child_env))
        documents = []
        for call in calls:
            out, err = call.communicate(timeout=300)
            assert call.returncode == 0, err[-2000:]
            documents.append(json.loads(out))
        return documents
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


def _scala_methods(tag):
    # An object of 540 one-line methods, each summing 200 long numbers (2.2
    # MB; Scala's scanner measures the column at every token, reading the
    # line again): its parse takes some 1.9 s of CPU, near the old limit of
    # 2 s of the parsing thread's CPU time, so that it parsed in some runs
    # and not in others (and then was named nowhere).
    lines = ["object Big {"]
    for k in range(540):
        values = ", ".join(str(10**17 + (k * 200 + j) * 7919) for j in range(200))
        extra = f" + {tag}" if k == 270 else ""
        lines.append(f"  def f{k}(a: Int, b: Seq[Int]): Int = Seq({values}).sum{extra}")
    return "\n".join(lines + ["}"]) + "\n"


def test_a_file_near_the_old_time_limit_gives_the_same_document_every_time(git_repo, tmp_path):
    repo = git_repo({"src/Big.scala": _scala_methods(1)})
    repo.commit("change", {"src/Big.scala": _scala_methods(2)})
    documents = _documents_under_load(repo.root, tmp_path, 5)
    assert all(doc == documents[0] for doc in documents[1:])
    doc = documents[0]
    # Parsed within its budget: functions, and nothing left out.
    assert {f["kind"] for f in doc["fragments"] if f["path"] == "src/Big.scala"} == {"function"}, doc["fragments"]
    assert "coverage" not in doc, doc["coverage"]


def test_every_file_left_unparsed_is_named_every_time(git_repo, tmp_path):
    # A run of "#" that Swift's scanner reads to its end from every byte:
    # quadratic, so its parse is stopped by its budget, in a few hundred
    # milliseconds; and 21 files over the fragment limit (one fragment per
    # file, ten for a changed one), which come first in path order.
    functions = "".join(f"def f{i}(x):\n    return x + {i}\n\n\n" for i in range(12))
    after = {f"app/m{i:02d}.py": functions + f"TAG = {i}\n" for i in range(21)}
    after["web/hash.swift"] = "#" * 100_000
    repo = git_repo({"README.md": "notes\n"})
    repo.commit("change", after)
    documents = _documents_under_load(repo.root, tmp_path, 3, env={"QUORVEL_MAX_FRAGMENTS": "1"})
    assert all(doc == documents[0] for doc in documents[1:])
    coverage = documents[0]["coverage"]
    assert {"file_too_large", "fragment_limit"} <= set(coverage["limit_reasons"]), coverage
    named = {}
    for entry in coverage["limited_files"]:
        named.setdefault(entry["reason"], []).append(entry["path"])
    assert named["file_too_large"] == ["web/hash.swift"], coverage
    assert named["fragment_limit"] == [f"app/m{i:02d}.py" for i in range(20)], coverage
