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
    # Race-dependent by nature: a second thread counts as fast as it can,
    # and the switch interval is so long that the interpreter never hands the
    # lock over by itself, so the count can move between the two reads only
    # if dropping the object released the lock and the counting thread woke
    # up within the drop (a millisecond or so). A drop that holds the lock
    # never lets it move; one that releases it may still be too quick for a
    # busy machine to wake the thread, so several objects are dropped and one
    # move is enough.
    objects = [_make(kind, repo) for _ in range(6)]
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)  # gives the lock back at once

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=counter)
    thread.start()
    moves = 0
    try:
        time.sleep(0.05)
        sys.setswitchinterval(1000)
        while objects:
            obj = objects.pop()
            before = count[0]
            del obj
            moves += count[0] != before
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        thread.join()
    assert moves > 0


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
