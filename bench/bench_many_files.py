#!/usr/bin/env python3
"""Calls over changes of very many files or fragments, against their limits:
how long after its timeout, or after a cancel, each public call answers.

    PYTHONPATH=build/release python3 bench/bench_many_files.py [--shape NAME ...] [--timeouts 2,5,10]
                                                            [--cancel-at 1,12] [--baseline DIR]

Shapes (each one commit on top of a README, made with `git fast-import` in a
temporary folder and checked out):

- python100k: 100,000 two-line Python files (python10k: 10,000);
- worktree100k: the same files committed, then each one changed in the work
  tree: its calls read the work tree's change against HEAD;
- kubernetes300: 300 Kubernetes manifests of about 73 KB, the same documents
  repeated;
- terraform300: 300 Terraform files of about 47 KB, one resource repeated;
- cmake3000: 3,000 CMakeLists.txt of about 18 KB, each adding `common` as a
  subdirectory and including it, over and over;
- python1m: a repository made beforehand whose HEAD~1..HEAD adds 1,000,000
  two-line Python files, given by `--python1m-repo PATH` (never made per
  run: making it takes minutes; run it under the shared lock for big inputs);
- subject1line: one two-line Python file, committed with a subject of one
  4.5 MB line of brackets (two pieces of the token count of over a million
  merge steps each), which the header and the selection count.

Each call (`build_diff_context` as `context`, `build_locate`, `build_impact`,
`compute_scored_state` as `scored`, `get_raw_diff_text` as `raw`,
`select_with_params` as `select` on a state made first under the same
timeout, and `hook_respond` as `hook`: the gate's review before a
`git commit --amend` of the range, or the review of the work tree after a
`git status`) runs in a fresh child process with each timeout (the hook's
are its own: its rows measure from its review's limit of 20 seconds), and
once with a token cancelled at each of the `--cancel-at` seconds into the
call from another thread (a late cancel lands in the later stages). Reported per row: the seconds the call took, how far past
its timeout (or its cancel) it answered, the CPU seconds of the process
after that instant up to the answer (the call's work, which other load on
the machine does not stretch) and up to the caller's reading of it (a
JSON text parsed, as a tool would), the CPU seconds of the two seconds after the answer (work left
running, such as a detached review worker), the child's peak resident size (VmHWM), the machine's
one-minute load average as the call starts, and the limit reasons it named
(or the error it raised). A call is expected to answer
within a second of either. DIR is the directory of a baseline `_quorvel`
module, measured the same way beside the module under test.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

KIB = 1024

CHILD = r"""
import json, sys, threading, time
module_dir, root, call, mode, arg, rng = (sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]),
                                          sys.argv[6])
if module_dir:
    sys.path.insert(0, module_dir)
import _quorvel as q
token = q.CancelToken()
timeout = 600 if mode == "cancel" else int(arg)
state = None
if call == "select":
    # The state is made first, under the same timeout; the limit runs from
    # the selection's start.
    state = q.compute_scored_state(root, rng, timeout=timeout)
at_limit = []
def limit():
    time.sleep(arg)
    at_limit.append((time.monotonic(), time.process_time()))
    if mode == "cancel":
        token.cancel()
threading.Thread(target=limit, daemon=True).start()
answered = []
def scoped(f):
    # The instant and CPU at which the call answers, before the caller reads
    # the answer (a JSON text parsed, a dict looked into).
    r = token.scope(f)
    answered.append((time.monotonic(), time.process_time()))
    return r
start = time.monotonic()
try:
    if call == "impact":
        reasons = json.loads(scoped(lambda: q.build_impact(root, rng, timeout=timeout)))["limits"]
    elif call == "locate":
        doc = json.loads(scoped(lambda: q.build_locate(root, rng, timeout=timeout)))
        reasons = doc["coverage"].get("limit_reasons", [])
    elif call == "scored":
        state = scoped(lambda: q.compute_scored_state(root, rng, timeout=timeout))
        reasons = []  # the state is freed after the reading below
    elif call == "raw":
        text, count, kinds = scoped(lambda: q.get_raw_diff_text(root, rng, timeout=timeout))
        reasons = [f"{len(text)} bytes"]
    elif call == "select":
        doc = scoped(lambda: q.select_with_params(state))
        reasons = doc["coverage"].get("limit_reasons", [])
    elif call == "hook":
        # The hook's own limits (its review's and its own) are fixed: `arg`
        # is the one measured. A commit range is reviewed by the gate before
        # an amend, a work tree's change after a status.
        command, post = ("git status", True) if rng == "HEAD" else ("git commit --amend -m x", False)
        payload = json.dumps({"session_id": f"bench{time.time_ns()}", "cwd": root, "tool_name": "Bash",
                              "tool_input": {"command": command}})
        answer = scoped(lambda: q.hook_respond("posttooluse" if post else "pretooluse", payload, gate=True))
        reasons = [(answer or "silence")[:60].replace("|", "/")]
    else:
        doc = scoped(lambda: q.build_diff_context(root, rng, timeout=timeout))
        reasons = doc["coverage"].get("limit_reasons", [])
except Exception as e:  # a call that fails at its limit names it
    reasons = [f"{type(e).__name__}: {str(e)[:60]}"]
read_cpu = time.process_time()
end, cpu = answered[0] if answered else (time.monotonic(), read_cpu)
reached = list(at_limit)  # the limit's instant, if it came before the answer
# Work left running after the answer (a detached worker) shows in the CPU
# of the next two seconds.
time.sleep(2)
after = time.process_time() - read_cpu
# The peak resident size of this process (the call and its reading).
peak_kib = next((int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:")), 0)
print(json.dumps({"peak_mib": peak_kib / 1024, "elapsed": end - start, "past": end - reached[0][0] if reached else None,
                  "cpu_past": cpu - reached[0][1] if reached else None,
                  "cpu_read": read_cpu - reached[0][1] if reached else None, "cpu_after": after,
                  "reasons": reasons}))
"""


def repeated(unit: str, size: int) -> str:
    return unit * max(1, size // len(unit))


def shapes() -> dict:
    return {
        "python100k": lambda: {f"pkg{j // 1000}/m{j}.py": f"def f{j}():\n    return {j}\n" for j in range(100_000)},
        # The same files committed, then each one changed in the work tree:
        # the calls read the work tree's change against HEAD.
        "worktree100k": lambda: {f"pkg{j // 1000}/m{j}.py": f"def f{j}():\n    return {j}\n" for j in range(100_000)},
        "python10k": lambda: {f"pkg{j // 1000}/m{j}.py": f"def f{j}():\n    return {j}\n" for j in range(10_000)},
        "kubernetes300": lambda: dict.fromkeys(
            (f"k8s/m{j}.yaml" for j in range(300)),
            repeated("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: handler\n  labels:\n    app: handler\n---\n",
                     73 * KIB)),
        "terraform300": lambda: dict.fromkeys(
            (f"tf/m{j}.tf" for j in range(300)), repeated('resource "a" "b" {\n  x = a.b.x\n}\n', 47 * KIB)),
        "cmake3000": lambda: dict.fromkeys(
            (f"m{j}/CMakeLists.txt" for j in range(3000)),
            repeated("add_subdirectory(common)\ninclude(common)\n", 18 * KIB)),
        "python1m": None,  # an existing repository: --python1m-repo
        "subject1line": lambda: {"app/m.py": "def f():\n    return 1\n"},
    }


# Shapes whose commit carries a message of their own.
MESSAGES = {"subject1line": lambda: "x = " + "[" * 2_250_000 + "1" + "]" * 2_250_000 + "\n\nbody\n"}


# Shapes whose calls read the work tree's change (range HEAD), made by
# appending this line to every committed file.
WORKTREE_SHAPES = {"worktree100k": "# changed\n"}

# The hook's limits are its own (a review of 20 seconds inside a call of 30):
# its timeout rows measure from its review's limit.
HOOK_REVIEW_LIMIT = 20


def mixed_files(total: int, per_language: int = 2000) -> dict[str, str]:
    """`total` files: `per_language` Go, JavaScript, Rust and Terraform files,
    each using the next one of its language (so their builders have work),
    and two-line Python files for the rest."""
    files = {"go.mod": "module example.com/m\n\ngo 1.21\n",
             "rs/Cargo.toml": '[package]\nname = "m"\nversion = "0.1.0"\n',
             "rs/src/lib.rs": "".join(f"pub mod m{j};\n" for j in range(per_language))}
    for j in range(per_language):
        k = (j + 1) % per_language
        files[f"go/p{j}/f.go"] = (f'package p{j}\n\nimport "example.com/m/go/p{k}"\n\n'
                                  f"func F{j}() int {{ return p{k}.F{k}() }}\n")
        files[f"js/m{j}.js"] = f"import {{ f{k} }} from './m{k}.js';\nexport function f{j}() {{ return f{k}(); }}\n"
        files[f"rs/src/m{j}.rs"] = f"use crate::m{k}::f{k};\npub fn f{j}() -> u32 {{ f{k}() }}\n"
        files[f"tf/m{j}/main.tf"] = (f'module "next" {{\n  source = "../m{k}"\n}}\n'
                                     f'resource "null_resource" "r{j}" {{\n  count = 1\n}}\n')
    for j in range(total - len(files)):
        files[f"app/p{j // 1000}/m{j}.py"] = f"def f{j}():\n    return {j}\n"
    return files


def fast_import_commit(message: str, entries: dict[str, str]) -> list[bytes]:
    """One commit on main of `entries` (path to text), in fast-import's stream."""
    out = [b"commit refs/heads/main\n", b"committer b <b@b.invalid> 1700000000 +0000\n",
           b"data %d\n%s\n" % (len(message), message.encode())]
    for path, text in entries.items():
        data = text.encode()
        out.append(b"M 100644 inline %s\ndata %d\n%s\n" % (path.encode(), len(data), data))
    return out


def make_repository(root: Path, files: dict[str, str], message: str = "add many") -> None:
    """Two commits on main, a README then `files` with `message`, through fast-import."""
    env = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}
    subprocess.run(["git", "init", "-q", "-b", "main", str(root)], check=True, env=env)
    commit = fast_import_commit
    stream = b"".join(commit("base", {"README.md": "notes\n", "common/CMakeLists.txt": "add_library(common c.c)\n"})
                      + [b"\n"] + commit(message, files))
    subprocess.run(["git", "-C", str(root), "fast-import", "--quiet"], input=stream, check=True, env=env)
    subprocess.run(["git", "-C", str(root), "checkout", "-q", "-f", "main"], check=True, env=env)


def change_work_tree(root: Path, line: str) -> None:
    """Appends `line` to every file HEAD records, in the work tree."""
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, check=True).stdout
    for path in listed.split(b"\0"):
        if path:
            with open(root / path.decode(), "a") as f:
                f.write(line)


def measure(module_dir: str, root: Path, call: str, mode: str, arg: float, rng: str) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    env["QUORVEL_NO_MARKER"] = "1"
    with tempfile.TemporaryDirectory(prefix="quorvel-many-cache-") as cache:
        env["XDG_CACHE_HOME"] = cache  # the hook's markers: none left by an earlier run
        done = subprocess.run([sys.executable, "-c", CHILD, module_dir, str(root), call, mode, str(arg), rng],
                              capture_output=True, text=True, env=env, timeout=900)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit {done.returncode}"}
    return json.loads(done.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shape", action="append", choices=sorted(shapes()), help="shapes to run (default: all)")
    parser.add_argument("--calls", default="context,locate,impact",
                        help="of context, locate, impact, scored, raw, select, hook")
    parser.add_argument("--timeouts", default="2,5,10")
    parser.add_argument("--cancel-at", default="1", help="seconds into the call of each cancel, e.g. 1,12")
    parser.add_argument("--baseline", help="directory of a baseline _quorvel module")
    parser.add_argument("--python1m-repo", help="the repository of the python1m shape (used as it is, read only)")
    opts = parser.parse_args()
    if "python1m" in (opts.shape or []) and not opts.python1m_repo:
        parser.error("the python1m shape needs --python1m-repo PATH")
    builds = [("test", "")] + ([("baseline", opts.baseline)] if opts.baseline else [])
    timeouts = [int(t) for t in opts.timeouts.split(",") if t]
    print("| shape | call | limit | build | seconds | past the limit | CPU s past it | with the answer read | "
          "CPU s 2 s after | peak MiB | load | reasons |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    worst = 0.0
    with tempfile.TemporaryDirectory(prefix="quorvel-many-") as tmp:
        for name in opts.shape or [n for n, files in shapes().items() if files]:
            if name == "python1m":
                root = Path(opts.python1m_repo)
            else:
                root = Path(tmp) / name
                make_repository(root, shapes()[name](), MESSAGES[name]() if name in MESSAGES else "add many")
                if name in WORKTREE_SHAPES:
                    change_work_tree(root, WORKTREE_SHAPES[name])
            rng = "HEAD" if name in WORKTREE_SHAPES else "HEAD~1..HEAD"
            for call in opts.calls.split(","):
                limits = [HOOK_REVIEW_LIMIT] if call == "hook" else timeouts
                runs = [("timeout", float(t), f"timeout {t}") for t in limits]
                runs += [("cancel", float(c), f"cancel at {c}") for c in opts.cancel_at.split(",") if c]
                for mode, arg, label in runs:
                    for build, module_dir in builds:
                        load = f"{os.getloadavg()[0]:.1f}"  # the machine's load as the call starts
                        r = measure(module_dir, root, call, mode, arg, rng)
                        if "error" in r:
                            print(f"| {name} | {call} | {label} | {build} | - | - | - | - | - | - | {load} | {r['error']} |",
                                  flush=True)
                            continue
                        past = r["past"]
                        if build == "test" and past is not None:
                            worst = max(worst, past)
                        shown = "done before" if past is None else f"{past:+.2f}"
                        cpu = "-" if r["cpu_past"] is None else f"{r['cpu_past']:.2f}"
                        read = "-" if r["cpu_read"] is None else f"{r['cpu_read']:.2f}"
                        print(f"| {name} | {call} | {label} | {build} | {r['elapsed']:.2f} | {shown} | {cpu} | {read} | "
                              f"{r['cpu_after']:.2f} | {r['peak_mib']:.0f} | {load} | {', '.join(r['reasons'])} |", flush=True)
    print(f"\nlatest answer past a limit (module under test): {worst:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
