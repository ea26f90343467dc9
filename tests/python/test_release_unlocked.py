"""Large results (a project graph, a scored state) are freed with the
interpreter lock released: the host's other threads run while one of its
threads drops such an object, nothing is left allocated, and the process
exits cleanly while threads are dropping them."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _quorvel as q
import identity_repo

RANGE = "HEAD~1..HEAD"


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    root = tmp_path_factory.mktemp("release") / "depot"
    identity_repo.build_repository(root)
    return str(root)


def _make(kind: str, root: str):
    if kind == "project_graph":
        return q.build_project_graph(root)
    return q.compute_scored_state(root, RANGE)


@pytest.mark.parametrize("kind", ["project_graph", "scored_state"])
def test_another_thread_runs_while_a_large_result_is_dropped(repo, kind):
    # The test module's drop waits, with the lock released, until another
    # Python thread has run and signalled it: a drop that held the lock would
    # keep that thread from running, and its wait would end unsignalled after
    # a minute. However busy the machine, the thread runs at some point.
    obj = _make(kind, repo)
    q._test_hook("drop_waits", None)
    stop = threading.Event()
    signals = []

    def signaller():
        while not stop.is_set():
            if q._test_hook("drop_signal", None):
                signals.append(True)
                return
            time.sleep(0.001)

    thread = threading.Thread(target=signaller)
    thread.start()
    try:
        del obj
    finally:
        stop.set()
        thread.join()
    assert signals == [True]
    assert q._test_hook("drop_signalled", None)


def _run_child(code: str, *args: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], env=env, capture_output=True,
                          text=True, timeout=120)


def test_dropped_results_are_freed(repo):
    # A graph and a state of this repository take about 4 MB together: made
    # and dropped a dozen times over, they would hold about 50 MB if the
    # unlocked drop left them allocated; freed, the memory is reused.
    done = _run_child("""
        import os, sys
        import _quorvel as q
        root = sys.argv[1]
        def rss_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
        def cycle():
            g = q.build_project_graph(root)
            s = q.compute_scored_state(root, "HEAD~1..HEAD")
            del g, s
        for _ in range(3):
            cycle()
        first = rss_mb()
        for _ in range(12):
            cycle()
        print(rss_mb() - first)
    """, repo)
    assert done.returncode == 0, done.stderr[-2000:]
    assert float(done.stdout) < 24, done.stdout


@pytest.mark.parametrize("cancelled", [False, True], ids=["whole", "cancelled"])
def test_a_call_hands_free_memory_back_unless_it_was_cancelled(repo, cancelled):
    # The host frees about 200 MB of small blocks below one it keeps: the C
    # library holds them until asked to hand them back. A call asks when it
    # ends; a cancelled one answers at once and leaves that to the next call.
    done = _run_child("""
        import os, sys
        import _quorvel as q
        root, cancelled = sys.argv[1], sys.argv[2] == "1"
        def rss_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
        blocks = [bytes(1024) for _ in range(200_000)]
        kept = bytes(1024)
        del blocks
        before = rss_mb()
        token = q.CancelToken()
        if cancelled:
            token.cancel()
        try:
            token.scope(lambda: q.build_locate(root, "HEAD~1..HEAD"))
        except q.GitError as e:
            assert cancelled and "cancelled" in str(e), e
        print(before - rss_mb())
    """, repo, "1" if cancelled else "0")
    assert done.returncode == 0, done.stderr[-2000:]
    handed_back = float(done.stdout)
    if cancelled:
        assert handed_back < 50, handed_back
    else:
        assert handed_back > 100, handed_back


def _chain_module(i: int, n: int, changed: bool) -> str:
    nxt = (i + 1) % n
    return f"from pkg import m{nxt}\n\n" + "".join(
        f"def f{i}_{j}(x):\n    return m{nxt}.f{nxt}_{j}(x) + {j + 100 * (changed and j == 0)}\n\n"
        for j in range(40))


def test_states_released_on_another_thread_are_freed(git_repo):
    # A host that makes its states on a pool thread and drops them on its own
    # (or the other way round) once kept each one for the life of the
    # process, with an unraisable error per release. A change to one function
    # in each of 400 modules gives states of some 8 MB: the growth over eight
    # such releases is set against what three live states take.
    n = 400
    repo = git_repo({f"pkg/m{i}.py": _chain_module(i, n, False) for i in range(n)})
    repo.commit("change", {f"pkg/m{i}.py": _chain_module(i, n, True) for i in range(n)})
    done = _run_child("""
        import os, sys, threading
        from concurrent.futures import ThreadPoolExecutor
        import _quorvel as q
        root = sys.argv[1]
        reported = []
        sys.unraisablehook = reported.append
        def rss_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
        def make():
            return q.compute_scored_state(root, "HEAD~1..HEAD")
        pool = ThreadPoolExecutor(1)
        def cycle():
            state = pool.submit(make).result()  # made on the pool, dropped here
            del state
            box = [make()]
            dropper = threading.Thread(target=box.clear)  # made here, dropped there
            dropper.start()
            dropper.join()
        for _ in range(2):
            cycle()
        first = rss_mb()
        for _ in range(4):
            cycle()
        grown = rss_mb() - first
        before = rss_mb()
        kept = [make() for _ in range(3)]
        held = rss_mb() - before
        print(grown, held, len(reported))
    """, repo.root)
    assert done.returncode == 0, done.stderr[-2000:]
    grown, held, reported = done.stdout.split()
    assert int(reported) == 0, done.stderr[-2000:]
    assert float(held) > 10 and float(grown) < float(held) / 2, done.stdout


def test_exit_while_threads_drop_large_results(repo):
    # Daemon threads keep making and dropping results while the main thread
    # exits, and results still alive at exit are freed during finalization:
    # the process ends cleanly, with nothing reported.
    code = """
        import sys, threading, time
        import _quorvel as q
        root = sys.argv[1]
        kept = [q.build_project_graph(root), q.compute_scored_state(root, "HEAD~1..HEAD")]

        def churn(kind):
            while True:
                obj = q.build_project_graph(root) if kind else q.compute_scored_state(root, "HEAD~1..HEAD")
                del obj

        for kind in (0, 1, 0, 1):
            threading.Thread(target=churn, args=(kind,), daemon=True).start()
        time.sleep(0.5)
        print("exiting", flush=True)
    """
    for _ in range(2):
        done = _run_child(code, repo)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout == "exiting\n"
        assert done.stderr == ""
