"""Calls from many host threads under an address-space limit: the module's
per-thread state never needs memory that the C library allocates on a
thread's first use (it ends the process when that fails), so each call
answers or raises MemoryError and the host lives on."""
import json
import re
import subprocess
import sys
import textwrap

import _quorvel as q
from conftest import require_tool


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
