"""What both sweep parts share: the engine's own tables read from the source
tree, tiny git repositories, and one call of the module in a child process
under an address-space and a wall-time limit, with its peak memory."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
MIB = 1 << 20

_GIT_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull, "GIT_TERMINAL_PROMPT": "0",
            "GIT_AUTHOR_NAME": "Sweep", "GIT_AUTHOR_EMAIL": "sweep@example.invalid",
            "GIT_COMMITTER_NAME": "Sweep", "GIT_COMMITTER_EMAIL": "sweep@example.invalid"}


# ---- The engine's tables ----

def grammar_keys() -> list[str]:
    """The grammar registry's keys, in its order."""
    text = (SOURCE_DIR / "src/parsers/grammars.cpp").read_text()
    return re.findall(r'\{"(\w+)", tree_sitter_\w+\}', text)


def grammars_with_scanner() -> set[str]:
    """The grammars compiled with an external scanner (the build's grammar table)."""
    text = (SOURCE_DIR / "cmake/Grammars.cmake").read_text()
    keys = {key for key, extra in re.findall(r'"(\w+)\|[^|"]*\|([^"]*)"', text) if "scanner.c" in extra}
    if "javascript" in keys:
        keys.add("jsx")  # the javascript grammar registered a second time
    return keys


def grammar_extensions() -> dict[str, str]:
    """Per language row of the language table, the first extension that picks it."""
    text = (SOURCE_DIR / "src/languages/languages.cpp").read_text()
    first_ext = dict(re.findall(r'constexpr SV (k\w+Ext)\[\] = \{"([^"]+)"', text))
    rows = re.findall(r'\{"(\w+)", (k\w+Ext), k\w+Kinds', text)
    return {key: first_ext[ext] for key, ext in rows if ext in first_ext}


def file_caps() -> tuple[int, int]:
    """The engine's fixed per-file caps: (any file, a changed file)."""
    text = (SOURCE_DIR / "src/resource/settings.h").read_text()
    any_file = int(re.search(r"max_file_bytes = (\d+)", text).group(1))
    changed = int(re.search(r"max_changed_file_bytes = (\d+)", text).group(1))
    return any_file, changed


# ---- Repositories ----

def git(root: Path, *args: str) -> None:
    subprocess.run(["git", *args], cwd=root, env={**os.environ, **_GIT_ENV}, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_repo(root: Path, before: dict[str, str | bytes], after: dict[str, str | bytes]) -> None:
    """A repository whose first commit holds `before` and whose last commit
    writes `after` over it (the files the calls see as changed)."""
    root.mkdir(parents=True, exist_ok=True)
    git(root, "init", "-q", "-b", "main")
    for i, files in enumerate((before, after)):
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(text if isinstance(text, bytes) else text.encode())
        git(root, "add", "-A")
        git(root, "commit", "-q", "--allow-empty", "--no-verify", "-m", f"c{i}")


class Scratch:
    """A temporary directory for one input, removed afterwards."""

    def __init__(self, tag: str):
        self.path = Path(tempfile.mkdtemp(prefix=f"quorvel-sweep-{tag}-"))

    def __enter__(self) -> Path:
        return self.path

    def __exit__(self, *exc) -> None:
        shutil.rmtree(self.path, ignore_errors=True)


# ---- Calls in a child process ----

# The child maps the module, then limits its address space to what it has
# mapped plus the budget and runs the call (Python source that sees `q`,
# `root`, `args` and `out`, a dict it fills) once per input, writing `out`
# as one JSON line per input as soon as the call returns.
_CHILD = r"""
import json, os, resource, sys, threading, time
result_path, budget, call, inputs = sys.argv[1], int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])
import _quorvel as q
def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + budget, resource.RLIM_INFINITY))
with open(result_path, "w") as results:
    for root, args in inputs:
        out = {"module": q.__file__}
        start = time.monotonic()
        try:
            exec(call, {"q": q, "root": root, "args": args, "out": out, "json": json, "threading": threading,
                        "time": time})
        except BaseException as e:
            out["error"] = f"{type(e).__name__}: {str(e)[:160]}"
        out["secs"] = round(time.monotonic() - start, 2)
        results.write(json.dumps(out) + "\n")
        results.flush()
"""


@dataclass
class ChildResult:
    outcome: str            # "ok", "crash:SIGSEGV", "killed" (wall limit), "exit:N", "error"
    secs: float             # the call's own time (the child's wall time when the call did not report)
    peak_mib: float | None  # the child's peak resident size (None when the child ran several inputs)
    out: dict = field(default_factory=dict)

    @property
    def failed(self) -> bool:
        return self.outcome != "ok"


def module_env(module_path: str | None, cache_dir: Path | None = None, few_heaps: bool = True) -> dict:
    """The children's environment: the module to import, and the engine's
    caches in `cache_dir` (the sweep's own, not the user's).

    glibc reserves 64 MB of address space per contending thread's heap;
    with `few_heaps`, two heaps keep a tight address-space budget for the
    input rather than the scheduling. Timings want the heaps a user's
    process has: with two, every worker waits on the others' allocations
    and a call takes several times as long."""
    env = dict(os.environ)
    if cache_dir is not None:
        env["QUORVEL_TOKEN_CACHE_DIR"] = str(cache_dir / "tokens")
        env["QUORVEL_CACHE_DIR"] = str(cache_dir / "hook")
    if few_heaps:
        env.setdefault("MALLOC_ARENA_MAX", "2")
    if module_path:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (module_path, env.get("PYTHONPATH")) if p)
    return env


def run_child(root: Path, call: str, args: dict, *, env: dict, as_limit_mib: int, wall_secs: float) -> ChildResult:
    """Runs `call` on one input in a new interpreter under the limits."""
    return run_children([(root, args)], call, env=env, as_limit_mib=as_limit_mib, wall_secs=wall_secs)[0]


def run_children(inputs: list[tuple[Path, dict]], call: str, *, env: dict, as_limit_mib: int,
                 wall_secs: float) -> list[ChildResult]:
    """Runs `call` on each input, in order, in new interpreters under the
    limits: an exit by signal is a crash of the input being read, a child
    still running `wall_secs` after its last answer is killed with its group;
    the inputs after a crash go to a new child."""
    results: list[ChildResult] = []
    while len(results) < len(inputs):
        results += _one_child(inputs[len(results):], call, env, as_limit_mib, wall_secs)
    return results


def _one_child(inputs, call, env, as_limit_mib, wall_secs) -> list[ChildResult]:
    with tempfile.NamedTemporaryFile(prefix="quorvel-sweep-out-", suffix=".json", delete=False) as f:
        result_path = f.name
    errors = tempfile.TemporaryFile()
    try:
        started = time.monotonic()
        child = subprocess.Popen([sys.executable, "-c", _CHILD, result_path, str(as_limit_mib * MIB), call,
                                  json.dumps([[str(root), args] for root, args in inputs])],
                                 env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=errors, start_new_session=True)
        killed, stop = threading.Event(), threading.Event()
        answered = [started]  # when the child started, then when each input's answer came

        def watch() -> None:  # kills the child once an input has run past the wall limit
            while not stop.wait(0.2):
                try:
                    lines = Path(result_path).read_text().count("\n")
                except OSError:
                    lines = 0
                if lines >= len(answered):
                    answered.extend([time.monotonic()] * (lines - len(answered) + 1))
                if time.monotonic() - answered[-1] > wall_secs:
                    killed.set()
                    try:
                        os.killpg(child.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    return

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        stop.set()
        watcher.join()
        wall = time.monotonic() - answered[-1]
        outs = []
        try:
            outs = [json.loads(line) for line in Path(result_path).read_text().splitlines() if line.strip()]
        except (OSError, ValueError):
            pass
        peak = round(usage.ru_maxrss / 1024, 1) if len(inputs) == 1 else None
        results = [ChildResult("error" if "error" in out else "ok", out.get("secs", 0.0), peak, out)
                   for out in outs[:len(inputs)]]
        if len(results) < len(inputs):  # the input being read ended the child
            if killed.is_set():
                outcome = "killed"
            elif os.WIFSIGNALED(status):
                outcome = "crash:" + signal.Signals(os.WTERMSIG(status)).name
            else:
                outcome = f"exit:{child.returncode}"
            errors.seek(0)
            said = errors.read().decode(errors="replace").strip()
            results.append(ChildResult(outcome, round(wall, 2), peak, {"stderr": said[-400:]} if said else {}))
        return results
    finally:
        errors.close()
        os.unlink(result_path)


def limit_own_memory(mib: int = 4096) -> None:
    """Holds the sweep's own process to `mib` of address space (the soft
    limit only, so that each child can set its own)."""
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mib * MIB, hard))


# ---- Tables ----

def print_table(header: list[str], rows: list[list[str]], stream=sys.stdout) -> None:
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    print(line(header), file=stream)
    print(line(["-" * w for w in widths]), file=stream)
    for r in rows:
        print(line(r), file=stream)
    stream.flush()


def report(header: list[str], rows: list[tuple[list[str], bool]], unlisted: list[list[str]], *, title: str,
           findings: str | None, started: float) -> int:
    """Prints the table (the failed rows marked, then the registry's entries
    that the sweep's tables leave out, which fail too), appends the failing
    rows to `findings` when given, and returns the exit status."""
    cells = [c + (["FAIL"] if failed else [""]) for c, failed in rows] + [c + ["FAIL"] for c in unlisted]
    failing = [c for c, failed in rows if failed] + unlisted
    print_table(header + [""], cells)
    print(f"\n{len(failing)} failing rows of {len(cells)}; {time.monotonic() - started:.0f} s", flush=True)
    if findings and failing:
        with open(findings, "a") as f:
            f.write(f"\n== {title} ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})\n")
            print_table(header, failing, f)
    return 1 if failing else 0
