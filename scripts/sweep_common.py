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


def make_repo(root: Path, before: dict[str, str | bytes], after: dict[str, str | bytes]) -> str:
    """A repository whose first commit holds `before` and whose second
    writes `after` over it, both written by `git fast-import` (100,000 files
    take seconds). The work tree holds the second; HEAD and the index stay at
    the first, so `after` is the staged change too. Returns the range of the
    two commits, by id."""
    root.mkdir(parents=True, exist_ok=True)
    git(root, "init", "-q", "-b", "main")
    stream = bytearray()
    for i, files in enumerate((before, after)):
        stream += f"commit refs/heads/main\nmark :{i + 1}\ncommitter Sweep <sweep@example.invalid> {i} +0000\n" \
                  f"data 2\nc{i}\n".encode()
        if i:
            stream += b"from :1\n"
        for rel, text in files.items():
            data = text if isinstance(text, bytes) else text.encode()
            stream += f"M 100644 inline {rel}\ndata {len(data)}\n".encode() + data + b"\n"
    subprocess.run(["git", "fast-import", "--quiet"], cwd=root, input=bytes(stream), env={**os.environ, **_GIT_ENV},
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    git(root, "reset", "-q", "--hard", "main")
    ids = subprocess.run(["git", "rev-parse", "main~1", "main"], cwd=root, env={**os.environ, **_GIT_ENV},
                         check=True, capture_output=True, text=True).stdout.split()
    git(root, "reset", "-q", "--soft", ids[0])
    return f"{ids[0]}..{ids[1]}"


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
# `root`, `args`, `out`, a dict it fills, and `state`, a dict kept from one
# input to the next) once per input, writing `out` as one JSON line per
# input as soon as the call returns. Each input starts with a line on stderr
# that tells its progress lines from the previous input's.
_CHILD = r"""
import json, os, resource, sys, threading, time
result_path, budget, call, inputs = sys.argv[1], int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])
import _quorvel as q
def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + budget, resource.RLIM_INFINITY))
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a crash writes no core
state = {}
with open(result_path, "w") as results:
    for root, args in inputs:
        print("sweep-input", file=sys.stderr, flush=True)
        out = {"module": q.__file__}
        start = time.monotonic()
        try:
            exec(call, {"q": q, "root": root, "args": args, "out": out, "json": json, "threading": threading,
                        "time": time, "state": state})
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
            # What the input being read said: its calls' progress, and the
            # rest (a fatal error's report).
            own = said.rpartition("sweep-input")[2]
            out = progress(own)
            if rest := "\n".join(line for line in own.splitlines() if not line.startswith("sweep-")).strip():
                out["stderr"] = rest[-400:]
            results.append(ChildResult(outcome, round(wall, 2), peak, out))
        return results
    finally:
        errors.close()
        os.unlink(result_path)


# ---- The module's public calls ----

# Every public function that reads a change: locate, context and impact on
# the two commits' range, the project graph of the work tree, and the
# pre-commit hook gating a commit of the staged change.
CALLS = ("locate", "context", "impact", "graph", "hook")
# The calls that take a timeout; the others are held to a cancel instead.
TIMED_CALLS = ("locate", "context", "impact")
# Who calls: the main thread, a thread of a small stack (KiB), as a host's
# worker threads have, or every call at once, each on a thread of its own.
CALLERS = {"main": 0, "64K": 64, "128K": 128, "256K": 256, "side": -1}
# A call still running this long after its timeout or its cancel has failed.
LATE_SECS = 1.0

# The calls of one input (`args["calls"]` by `args["caller"]`), in the
# child. Each call runs in its own token's scope; the token is cancelled at
# `args["cancel_at"]` seconds, or for a call without a timeout at
# `args["timeout"]`. Each call's record (its time, the time from its cancel
# to its return, the time past each limit as an idle machine would have
# taken it, its status or error, the process's peak so far) goes to
# out["calls"] and, as it ends, to stderr, so that the calls of an input
# that ends the child are still told apart. The hook gets a cache of its
# own per input, so that each input's staged change is reviewed afresh.
RUN_CALLS = r"""
import os, resource, sys

def _peak_mib():
    return round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1)

def _status(name):
    rng, timeout = args["range"], args["timeout"]
    if name == "locate":
        doc = json.loads(q.build_locate(root, rng, budget_tokens=args["budget"], timeout=timeout))
        if args.get("path"):  # parsed when the file yields anything but plain chunks
            return "parsed" if any(i["kind"] != "chunk" for i in doc["items"] if i["path"] == args["path"]) \
                else "unparsed"
        return f"{len(doc['items'])} items"
    if name == "context":
        doc = q.build_diff_context(root, rng, budget_tokens=args["budget"], timeout=timeout)
        return (doc.get("coverage") or {}).get("status", "complete")
    if name == "impact":
        return ",".join(json.loads(q.build_impact(root, rng, timeout=timeout)).get("limits", [])) or "complete"
    if name == "graph":
        return f"{q.build_project_graph(root).fragment_count} fragments"
    event = json.dumps({"session_id": "sweep", "cwd": root, "tool_name": "Bash",
                        "tool_input": {"command": "git commit -m sweep"}})
    answer = q.hook_respond("pretooluse", event, gate=True)
    return "silent" if answer is None else json.loads(answer)["hookSpecificOutput"].get("permissionDecision", "answer")

def _threads():
    # Per thread of the process: nanoseconds run, and waiting to run.
    counts = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                counts[tid] = tuple(map(int, f.read().split()[:2]))
        except (OSError, ValueError):
            pass
    return counts

def _own(after, before):
    # `after` seconds past a limit, divided by how much longer than its
    # processor time the thread that ran most since the limit took: the
    # time an idle machine would have taken.
    if before is None:
        return after
    ran, waited = max(((r - before.get(t, (0, 0))[0], w - before.get(t, (0, 0))[1])
                       for t, (r, w) in _threads().items()), default=(0, 0))
    return after * ran / (ran + waited) if ran > 0 else after

def _call(name, token, record):
    print(f"sweep-call {name}", file=sys.stderr, flush=True)
    start = time.monotonic()
    try:
        record["status"] = token.scope(lambda: _status(name))
    except BaseException as e:
        record["error"] = f"{type(e).__name__}: {str(e)[:160]}"
    end = time.monotonic()
    record["secs"] = round(end - start, 2)
    limits = record.pop("limits")
    if name in args["timed"] and end > start + args["timeout"]:
        record["own_after_timeout"] = round(_own(end - start - args["timeout"], limits.get("deadline")), 2)
    if limits.get("cancelled_at") is not None and limits["cancelled_at"] < end:
        record["after_cancel"] = round(end - limits["cancelled_at"], 2)
        record["own_after_cancel"] = round(_own(end - limits["cancelled_at"], limits.get("cancel")), 2)
    record["peak_mib"] = _peak_mib()
    print("sweep-done " + json.dumps(record), file=sys.stderr, flush=True)

def _start(name):
    # The token and the timers of the call's limits, started on threads of
    # the default stack: each takes the threads' counts at its limit.
    limits = {}
    record, token = {"call": name, "limits": limits}, q.CancelToken()
    cancel_at = args["cancel_at"] if args["cancel_at"] is not None else (
        None if name in args["timed"] else args["timeout"])
    timers = []
    if cancel_at is not None:
        def cancel():
            limits["cancel"] = _threads()
            limits["cancelled_at"] = time.monotonic()
            token.cancel()
        timers.append(threading.Timer(cancel_at, cancel))
    if name in args["timed"]:
        timers.append(threading.Timer(args["timeout"], lambda: limits.update(deadline=_threads())))
    for timer in timers:
        timer.start()
    return record, token, timers

base = state.setdefault("cache", os.environ.get("QUORVEL_CACHE_DIR", "/tmp"))
state["inputs"] = state.get("inputs", 0) + 1
os.environ["QUORVEL_CACHE_DIR"] = os.path.join(base, str(state["inputs"]))
out["rss0"] = state.setdefault("rss0", _peak_mib())
out["peak_in"] = _peak_mib()
out["calls"] = []
if args["caller"] < 0:
    started = [_start(name) for name in args["calls"]]
    workers = [threading.Thread(target=_call, args=(r["call"], token, r)) for r, token, _ in started]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for r, _, timers in started:
        for timer in timers:
            timer.cancel()
        out["calls"].append(r)
else:
    for name in args["calls"]:
        record, token, timers = _start(name)
        if args["caller"]:
            threading.stack_size(args["caller"] << 10)
            worker = threading.Thread(target=_call, args=(name, token, record))
            worker.start()
            threading.stack_size(0)
            worker.join()
        else:
            _call(name, token, record)
        for timer in timers:
            timer.cancel()
        out["calls"].append(record)
"""


def progress(stderr: str) -> dict:
    """What an input that ended its child said on stderr: the records of its
    calls that returned, and the call it was in."""
    done, running = [], None
    for line in stderr.splitlines():
        if line.startswith("sweep-call "):
            running = line.split(" ", 1)[1].strip()
        elif line.startswith("sweep-done "):
            try:
                done.append(json.loads(line.split(" ", 1)[1]))
            except ValueError:
                pass
            running = None
    return {"calls": done, "running": running} if done or running else {}


def call_args(opts, calls: list[str], caller: int, rng: str, cancel_at: float | None, **extra) -> dict:
    """The arguments of one input of RUN_CALLS."""
    return {"calls": calls, "caller": caller, "range": rng, "timeout": opts.timeout, "cancel_at": cancel_at,
            "timed": list(TIMED_CALLS), "budget": 1 << 20, **extra}


def call_failure(record: dict) -> str | None:
    """Why a call's record fails: an error, its return more than LATE_SECS
    of its own time after its timeout or its cancel (on a busy machine, the
    time past the limit less the share its busiest thread spent waiting for
    a processor). A timed call whose git listing of the range cannot end
    within the timeout answers with git's timeout error: in time, that is
    its answer, not a failure; so is the "cancelled" error of a call its
    cancel reached (the project graph never returns a part of itself)."""
    git_timeout = record.get("call") in TIMED_CALLS and record.get("error", "").startswith("GitError: timeout after ")
    cancelled = "after_cancel" in record and record.get("error") == "GitError: cancelled"
    if "error" in record and not (git_timeout or cancelled):
        return "error " + record["error"][:60]
    if record.get("own_after_timeout", 0) > LATE_SECS:
        return "past timeout"
    if record.get("own_after_cancel", 0) > LATE_SECS:
        return "past cancel"
    return None


def call_records(res: ChildResult, calls: list[str], caller: str) -> list[dict]:
    """The records of an input's calls; when the input ended its child, the
    call it was in (every call, for calls side by side) carries the
    outcome, and the calls after it did not run."""
    records = list(res.out.get("calls", []))
    if res.outcome in ("ok", "error"):
        if res.outcome == "error":
            records.append({"call": "-", "error": res.out.get("error", ""), "secs": res.secs})
        return records
    done = {r["call"] for r in records}
    running = res.out.get("running")
    ended = [c for c in calls if c not in done] if caller == "side" else \
        [running or calls[len(records)]] if running or len(records) < len(calls) else []
    if not ended and records:  # every call returned; the process ended after
        records[-1] = {**records[-1], "ended": res.outcome + " after its return", "stderr": res.out.get("stderr", "")}
    return records + [{"call": c, "ended": res.outcome, "secs": res.secs, "stderr": res.out.get("stderr", "")}
                      for c in ended]


def add_call_options(p, *, timeout: int, callers: str) -> None:
    p.add_argument("--calls", default=",".join(CALLS), help=f"comma-separated calls among {','.join(CALLS)}")
    p.add_argument("--callers", default=callers,
                   help=f"comma-separated callers among {','.join(CALLERS)} or <n>K: the main thread, threads "
                        f"of that stack, or the calls side by side (default {callers})")
    p.add_argument("--timeout", "--time-limit", dest="timeout", type=int, default=timeout,
                   help=f"the calls' timeout, and the cancel of the calls without one, seconds (default {timeout})")


def check_call_options(p, opts) -> None:
    """The calls and callers given; a caller "<n>K" is a thread of n KiB."""
    opts.calls = [c for c in opts.calls.split(",") if c]
    opts.callers = [c for c in opts.callers.split(",") if c]
    for caller in opts.callers:
        if re.fullmatch(r"[1-9]\d*K", caller):
            CALLERS.setdefault(caller, int(caller[:-1]))
    for kind, given, known in (("calls", opts.calls, CALLS), ("callers", opts.callers, CALLERS)):
        if unknown := [c for c in given if c not in known]:
            p.error(f"unknown {kind}: {','.join(unknown)}")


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
