"""Calls from many host threads under an address-space limit: the module's
per-thread state never needs memory that the C library allocates on a
thread's first use (it ends the process when that fails), so each call
answers or raises MemoryError and the host lives on."""
import json
import re
import subprocess
import sys
import textwrap

import pytest

import _quorvel as q
from conftest import require_tool

_HELPER = "def helper(x):\n    return x + 1\n"


# The child: the limit is what it maps after the import plus a budget; then
# 32 threads of 32 or 128 KiB of stack (small stacks make the calls run on a
# stack mapped for each) call at once, and each outcome is printed.
_MANY_THREADS = """
    import json, resource, sys, threading
    import _quorvel as q

    root, budget_mib, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            mapped = int(line.split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (budget_mib << 20), resource.RLIM_INFINITY))
    threading.stack_size(kib << 10)
    outcomes = []
    start = threading.Barrier(32)

    def call():
        try:
            start.wait()
        except threading.BrokenBarrierError:
            return
        try:
            doc = q.build_diff_context(root, "HEAD")
            outcomes.append("answer" if "util.py" in doc["changed_files"] else "no util.py: " + repr(doc)[:200])
        except MemoryError:
            outcomes.append("MemoryError")
        except BaseException as error:
            outcomes.append(f"{type(error).__name__}: {error}")

    threads = [threading.Thread(target=call) for _ in range(32)]
    try:
        for thread in threads:
            thread.start()
    except RuntimeError:
        # A thread the host itself could not start is not the module's to judge.
        start.abort()
    for thread in threads:
        if thread.ident is not None:
            thread.join()
    print(json.dumps(outcomes))
"""


def _many_threads(root: str, budget_mib: int, kib: int) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(_MANY_THREADS), root, str(budget_mib), str(kib)],
                          capture_output=True, text=True, timeout=600)


# The scheduler's workers started on demand, so a worker that had to start
# another under the limit could not, and ended the process; a worker's first
# exception likewise found no memory for the C++ runtime's per-thread state.
# Four children, two of each stack size: each ended in about one run of
# four before, so nearly every run of this test saw it.
def test_calls_from_many_small_threads_under_an_address_space_limit_answer_or_raise_memory_error(git_repo):
    # About 4 GB on top of the import: 32 calling threads map more than that
    # (each thread's heap and the stack mapped for its call), so some of them
    # run out.
    repo = git_repo({"util.py": _HELPER, "use.py": "from util import helper\n\n\nhelper(1)\n"})
    repo.write("util.py", _HELPER.replace("x + 1", "x + 2"))
    repo.git("add", "-A")
    seen = set()
    for run in range(4):
        done = _many_threads(repo.root, 3968, (32, 128)[run % 2])
        assert done.returncode == 0, f"run {run}: rc {done.returncode}: {done.stderr[-2000:]}"
        outcomes = json.loads(done.stdout)
        assert set(outcomes) <= {"answer", "MemoryError"}, f"run {run}: {outcomes}"
        seen.update(outcomes)
    assert "answer" in seen


# The address space that threads with small stacks hold while each has made
# a call, against as many threads of the default stack that made the same
# call (those run it on their own stack): a call from a small stack runs on
# its thread, on a stack mapped for it, not on a thread made for it with a
# heap of its own from the C library (64 MiB of address space each).
_MAPPED_PER_THREAD = """
    import json, sys, threading
    import _quorvel as q

    root, count = sys.argv[1], 16

    def vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    def mapped_while_held(kib):
        threading.stack_size(kib << 10)
        held = threading.Barrier(count + 1)

        def run():
            q.build_diff_context(root, "HEAD")
            held.wait()
            held.wait()

        threads = [threading.Thread(target=run) for _ in range(count)]
        for thread in threads:
            thread.start()
        held.wait()
        size = vm_size()
        held.wait()
        for thread in threads:
            thread.join()
        return size

    q.build_diff_context(root, "HEAD")
    # The default stacks go first: the heaps the C library made for their
    # threads are there to be taken by the threads after them.
    print(json.dumps({"default": mapped_while_held(0), "small": mapped_while_held(64), "count": count}))
"""


def test_a_call_from_a_small_stack_maps_no_more_than_one_from_a_default_stack(git_repo):
    repo = git_repo({"util.py": _HELPER, "use.py": "from util import helper\n\n\nhelper(1)\n"})
    repo.write("util.py", _HELPER.replace("x + 1", "x + 2"))
    repo.git("add", "-A")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_MAPPED_PER_THREAD), repo.root],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    sizes = json.loads(done.stdout)
    per_thread_mib = (sizes["small"] - sizes["default"]) / sizes["count"] / (1 << 20)
    # A thread made for each call mapped some 54 MiB more per calling thread
    # (its heap, less the smaller stack of the caller).
    assert per_thread_mib < 16, sizes


def _readelf(*args: str) -> str:
    return subprocess.run([require_tool("readelf"), "-W", *args, q.__file__], capture_output=True, text=True,
                          check=True).stdout


def test_the_module_keeps_its_thread_locals_in_static_storage():
    # No access through the dynamic linker (which allocates a loaded module's
    # block on each thread's first use) and no destructor recorded per thread
    # (which the C library cannot record without memory): both end the
    # process when memory runs out.
    symbols = _readelf("--dyn-syms")
    for name in ("__tls_get_addr", "__cxa_thread_atexit", "__cxa_thread_atexit_impl"):
        assert not re.search(rf"\s{name}(@|\s|$)", symbols, re.M), name
    assert "STATIC_TLS" in _readelf("--dynamic")


# The module imported late: after other extension modules (numpy too when it
# is installed) and threads that exist before it, which take the module's
# thread-locals from the room the C library keeps for them; and loaded again
# by name through the dynamic loader.
_LATE_IMPORT = """
    import ctypes, importlib, json, threading
    for name in ("numpy", "ssl", "sqlite3", "decimal", "ctypes.util", "multiprocessing", "hashlib", "zlib",
                 "_json", "array", "select", "mmap", "unicodedata", "lzma", "bz2", "csv", "_asyncio"):
        try:
            importlib.import_module(name)
        except ImportError:
            pass
    go, answers = threading.Event(), []

    def early():
        go.wait()
        answers.append(q.count_tokens("def f(): pass"))

    before = threading.Thread(target=early)
    before.start()
    import _quorvel as q
    ctypes.CDLL(q.__file__)
    go.set()
    before.join()
    after = threading.Thread(target=lambda: answers.append(q.count_tokens("def f(): pass")))
    after.start()
    after.join()
    print(json.dumps(answers + [q.count_tokens("def f(): pass")]))
"""


def test_the_module_loads_late_in_a_process_and_serves_its_older_threads():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_LATE_IMPORT)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    counts = json.loads(done.stdout)
    assert len(counts) == 3 and len(set(counts)) == 1 and counts[0] > 0
