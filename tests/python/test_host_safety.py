"""The host process survives what the host does around the engine: exiting
while threads are inside calls that released the interpreter lock, changing
the environment while the engine reads it, patching the classes, and panics
whose text is not UTF-8; and parses that would take the process's memory or
time without end."""
import json
import math
import os
import subprocess
import sys
import textwrap
import time

import pytest

import _quorvel as q

hook = getattr(q, "_test_hook", None)
needs_hook = pytest.mark.skipif(hook is None, reason="module built without QUORVEL_TEST_HOOKS")

ALL_CLASSES = ["PyScoredState", "CancelToken", "PyProjectGraph", "PyQuotientGraph", "PyModuleMetrics"]
IMMUTABLE_TYPE_FLAG = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE


def _run_child(code: str, env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60)


# ---- Exit while daemon threads are inside the engine ----

_DAEMON_EXIT = """
    import threading, time
    import _quorvel as q

    UNPARKED = {unparked}
    text = "def f(a, b):\\n    return a + b  # some words\\n" * 100000

    def count_loop():
        if UNPARKED:
            q._test_hook("no_park", None)
        while True:
            q.count_tokens(text)

    def panic_loop():
        if UNPARKED:
            q._test_hook("no_park", None)
        while True:
            try:
                q._test_hook("panic_unlocked", "boom")
            except BaseException:
                pass

    def locked_loop():
        while True:
            q.get_language_for_file("src/main.rs")
            q.sanitize_text("token ghp_" + "a" * 36)

    loops = [count_loop] * 4 + [locked_loop] + ([panic_loop] * 2 if hasattr(q, "_test_hook") else [])
    for loop in loops:
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.15)
    print("exiting", flush=True)
"""


@pytest.mark.parametrize("unparked", [
    False,
    # Threads that the finalizing interpreter ends instead of parking them must
    # unwind through the entry without terminating the process.
    pytest.param(True, marks=needs_hook),
])
def test_exit_with_daemon_threads_inside_released_calls(unparked):
    for _ in range(5):
        done = _run_child(_DAEMON_EXIT.format(unparked=unparked))
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout == "exiting\n"


_BLOCKED_EXIT = """
    import glob, os, sys, threading, time
    import _quorvel as q

    staged_repo, plain, tmp = sys.argv[1:]
    # Each call ends up waiting on a git child that reads a FIFO: the staged
    # range with its temporary index and objects in a private directory, the
    # ignore check with its scratch repository and rule file, all in TMPDIR.
    threading.Thread(target=q.resolve_diff_range, args=(staged_repo, "staged"), daemon=True).start()
    threading.Thread(target=q.withheld_paths, args=(plain, ["sub/x.md"]), daemon=True).start()
    deadline = time.time() + 20
    while time.time() < deadline:
        made = (glob.glob(tmp + "/quorvel-objects-*/index") and glob.glob(tmp + "/quorvel-scratch-git-*")
                and glob.glob(tmp + "/quorvel-ignore-*"))
        if made:
            break
        time.sleep(0.05)
    print("blocked" if made else "not blocked", flush=True)
"""


def _processes_naming(text: str) -> list[str]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if text in cmdline:
                found.append(cmdline)
    return found


def test_exit_ends_the_children_and_removes_what_the_calls_made(git_repo, tmp_path):
    staged = git_repo(name="staged")  # no commit yet: nothing reads objects before the index is copied
    staged.write("a.txt", "a\n")
    staged.git("add", "a.txt")
    os.mkfifo(staged.path / ".git" / "objects" / "info" / "alternates")  # write-tree waits on it
    plain = tmp_path / "plain"
    (plain / ".quorvel").mkdir(parents=True)
    (plain / ".quorvel" / "ignore").write_text("*.md\n")
    (plain / "sub").mkdir()
    subprocess.run(["git", "init", "-q", str(plain / "sub")], check=True)  # listings do not enter it
    os.mkfifo(plain / "sub" / ".gitignore")  # the ignore check waits on it
    tmp = tmp_path / "tmpdir"
    tmp.mkdir()
    env = {**os.environ, "TMPDIR": str(tmp)}
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_BLOCKED_EXIT), staged.root, str(plain), str(tmp)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "blocked\n"
    assert list(tmp.iterdir()) == []
    assert [p.name for p in (staged.path / ".git").iterdir() if p.name.startswith("quorvel-")] == []
    for _ in range(100):  # killed children are gone once their new parent reaps them
        left = _processes_naming(staged.root) + _processes_naming(str(plain))
        if not left:
            break
        time.sleep(0.05)
    assert left == []


# ---- The environment, changed by the host while the engine reads it ----

@needs_hook
def test_environment_changes_race_with_unlocked_readers():
    # A race test: a fault shows only when a read meets a write that moves the array.
    code = """
        import os, threading, time
        import _quorvel as q

        stop = time.monotonic() + 1.5

        def reader():
            while time.monotonic() < stop:
                q._test_hook("read_env_unlocked", "QUORVEL_MAX_NEEDS")
                q.count_tokens("a few words to count")

        def writer():
            i = 0
            while time.monotonic() < stop:
                # Each new name grows, and may move, the environment array.
                os.environ[f"QUORVEL_RACE_{i % 2000}"] = "x" * (i % 40)
                if i % 2000 == 1999:
                    for key in [k for k in os.environ if k.startswith("QUORVEL_RACE_")]:
                        del os.environ[key]
                i += 1

        threads = [threading.Thread(target=reader) for _ in range(3)] + [threading.Thread(target=writer)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("survived", flush=True)
    """
    done = _run_child(code)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "survived\n"


@needs_hook
def test_a_call_sees_the_environment_as_the_host_left_it(monkeypatch):
    name = "QUORVEL_HOST_SAFETY_PROBE"
    monkeypatch.delenv(name, raising=False)
    assert hook("read_env_unlocked", name) is None
    monkeypatch.setenv(name, "first")
    assert hook("read_env_unlocked", name) == "first"
    monkeypatch.setenv(name, "second value")
    assert hook("read_env_unlocked", name) == "second value"
    monkeypatch.delenv(name)
    assert hook("read_env_unlocked", name) is None


def test_safety_factor_set_by_the_host_after_import_is_seen():
    # The factor is read once, by the process's first count: set through
    # os.environ after the import, it must still reach that count.
    text = "one two three four five six seven"
    code = f"""
        import os
        import _quorvel as q
        os.environ["QUORVEL_TOKEN_SAFETY_FACTOR"] = {{factor!r}}
        print(q.count_tokens({text!r}))
    """
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_TOKEN_SAFETY_FACTOR"}
    counts = {}
    for factor in ["1", "2.5"]:
        done = _run_child(code.format(factor=factor), env=env)
        assert done.returncode == 0, done.stderr
        counts[factor] = int(done.stdout)
    assert counts["2.5"] == math.ceil(counts["1"] * 2.5)


# ---- The classes cannot be changed by the host ----

@pytest.mark.parametrize("name", ALL_CLASSES)
def test_classes_are_immutable(name):
    cls = getattr(q, name)
    assert cls.__flags__ & IMMUTABLE_TYPE_FLAG
    with pytest.raises(TypeError):
        cls.__new__ = lambda c: object.__new__(c)
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(TypeError):
        object.__new__(cls)


def test_cancel_token_methods_cannot_be_replaced():
    original = q.CancelToken.cancel
    with pytest.raises(TypeError):
        q.CancelToken.cancel = lambda self: "hijacked"
    with pytest.raises(TypeError):
        del q.CancelToken.scope
    assert q.CancelToken.cancel is original
    token = q.CancelToken()
    assert token.cancel() is None and token.cancelled


@needs_hook
@pytest.mark.parametrize("cls, call, parameter", [
    ("PyScoredState", lambda v: q.select_with_params(v), "state"),
    ("PyProjectGraph", lambda v: q.hotspots(v), "pg"),
    ("PyProjectGraph", lambda v: q.graph_summary(pg=v), "pg"),
    ("PyQuotientGraph", lambda v: q.to_mermaid(v), "qg"),
])
def test_instance_without_a_native_value_is_refused(cls, call, parameter):
    empty = hook("empty_instance", cls)
    assert type(empty) is getattr(q, cls)
    with pytest.raises(TypeError) as info:
        call(empty)
    assert str(info.value) == f"'{cls}' object holds no native value"
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


# ---- Memory that runs out ----

@needs_hook
@pytest.mark.parametrize("kind", ["out_of_memory", "out_of_memory_unlocked"])
def test_memory_that_runs_out_is_the_hosts_memory_error(kind):
    # Not the panic exception: the host handles it as it handles its own.
    with pytest.raises(MemoryError):
        hook(kind, b"")


# ---- Panic texts that are not UTF-8 ----

@needs_hook
@pytest.mark.parametrize("kind", ["panic", "panic_unlocked"])
def test_panic_text_that_is_not_utf8_still_raises_the_panic_exception(kind):
    with pytest.raises(BaseException) as info:
        hook(kind, b"bad \xff\xfe bytes in /tmp/\xc3")
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "bad \ufffd\ufffd bytes in /tmp/\ufffd"


# ---- Parses that outgrow their memory or their time ----

# Runs one call in a child whose address space is limited to what it maps
# after the import plus a budget, and prints a JSON summary of the answer.
_LIMITED_CALL = """
    import json, resource, sys
    import _quorvel as q

    root, call, budget_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            mapped = int(line.split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (budget_mib << 20), resource.RLIM_INFINITY))
    if call == "context":
        doc = q.build_diff_context(root, "")
        print(json.dumps([[f["path"], f["kind"], f.get("symbol")] for f in doc["fragments"]]))
    elif call == "impact":
        print(q.build_impact(root, ""))
    else:
        doc = json.loads(q.graph_to_json_string(q.build_project_graph(root), "fragment"))
        print(json.dumps([[n["path"], n["kind"], n.get("symbol")] for n in doc["nodes"]]))
"""


def _limited_call(root: str, call: str, budget_mib: int):
    # glibc reserves 64 MB of address space for each thread's own heap, as
    # many as threads happen to contend: with eight workers that alone can
    # take the whole budget, which would then measure the scheduling, not the
    # parse. Two heaps keep the budget for the files.
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_LIMITED_CALL), root, call, str(budget_mib)],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def _nested_python(name: str, pairs: int) -> str:
    return f"def {name}():\n    return 1\n\n\nx = " + "[" * pairs + "]" * pairs + "\n"


_HELPER = "def helper(x):\n    return x + 1\n"


@pytest.mark.parametrize("call", ["context", "impact", "project_graph"])
def test_nested_files_that_outgrow_the_address_space_are_left_unparsed(git_repo, call):
    # The parse of a 2 MB nested expression needs about 1.5 GB. The project
    # graph reads files of at most 100 KB: twelve nested ones of 90 KB, each
    # needing about 80 MB, parsed side by side, and one of Groovy generics
    # needing 3.3 GB.
    files = {"app/util.py": _HELPER, "app/use.py": "from app.util import helper\n\n\ndef use():\n    return helper(2)\n",
             "app/deep.py": "def keep():\n    return 1\n", "nested/generics.groovy": "A<" * 20000 + "\n"}
    files.update({f"nested/n{i}.py": _nested_python(f"keep_{i}", 45000) for i in range(12)})
    repo = git_repo(files)
    repo.write("app/util.py", _HELPER.replace("x + 1", "x + 2"))
    repo.write("app/deep.py", _nested_python("keep", 1000000))
    out = _limited_call(repo.root, call, 512)
    if call == "impact":
        assert {"path": "app/deep.py", "language": "python", "reason": "parse_failed"} in out["unanalysed_files"]
        assert "helper" in [d["symbol"] for d in out["changed"]]
    else:
        assert ["app/util.py", "function", "helper"] in out
        # Unparsed, the file is cut into chunks that carry no names of its own.
        assert not [f for f in out if f[0] == "app/deep.py" and f[2] == "keep"]


@pytest.mark.parametrize("path", ["ci/pipeline.groovy", "build.gradle"])
def test_a_groovy_file_whose_parse_grows_with_the_square_of_its_size_is_left_unparsed(git_repo, path):
    # "A<A<A<..." takes the Groovy grammar 3.3 GB at 40 KB. Groovy has no
    # parse status in the reports, so an unparsed file shows as chunks
    # without the parser's names.
    other = "class Other {\n  def run() {\n    1\n  }\n}\n"
    repo = git_repo({"app/util.py": _HELPER, "app/Other.groovy": other, path: "class Build {}\n"})
    repo.write("app/util.py", _HELPER.replace("x + 1", "x + 2"))
    repo.write("app/Other.groovy", other.replace("1", "2"))
    repo.write(path, "class Build {\n  def run() {\n    1\n  }\n}\n" + "A<" * 20000 + "\n")
    out = _limited_call(repo.root, "context", 1024)
    assert ["app/util.py", "function", "helper"] in out
    assert [f for f in out if f[0] == "app/Other.groovy" and f[2] == "Other"]
    assert [f for f in out if f[0] == path]
    assert not [f for f in out if f[0] == path and f[2] is not None]


def test_a_scanner_that_rereads_the_file_from_every_byte_stops_at_the_parse_limit(git_repo):
    # Swift's scanner reads a whole run of "#" from every byte that error
    # recovery skips: quadratic, 11 s for this file and over an hour at 1 MB
    # without the limit. The parse ends at its limit and says so.
    repo = git_repo({"app/util.py": _HELPER, "app/use.py": "from app.util import helper\n\n\nhelper(1)\n"})
    repo.write("app/util.py", _HELPER.replace("x + 1", "x + 2"))
    repo.write("app/hashes.swift", "#" * 62500 + "\n")
    done = subprocess.run([sys.executable, "-c", "import sys, _quorvel as q; print(q.build_impact(sys.argv[1], ''))",
                           repo.root], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    doc = json.loads(done.stdout)
    assert {"path": "app/hashes.swift", "language": "swift", "reason": "parse_timeout"} in doc["unanalysed_files"]
    assert "helper" in [d["symbol"] for d in doc["changed"]]
