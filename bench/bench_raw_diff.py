#!/usr/bin/env python3
"""The disclosable patch: `_quorvel.get_raw_diff_text` against plain
`git diff` of the same range, on a repository of real code (the Python
standard library) made in a temporary folder with several commits, in the
same run; and the peak memory of the call against the size of the diff.

    PYTHONPATH=build python3 bench/bench_raw_diff.py [--files 1500] [--repeat 3]

Time: the best of `repeat` runs of each, for a range of two commits (both
sides read from the object store) and for the work tree against HEAD (the new
sides read from disk). Memory: the peak resident size that a child process
gains in one call for a diff of twenty million blank lines, against the size
of the patch and against a child that reads git's own diff into a str.
Key lines: a file of one long private-key block whose every tenth line
changes, and a file of many short blocks with a change between every two,
each with n and 2n lines (hunks and key lines, or blocks, grow with n): the
time of the call for 2n against n (2 is linear, 4 quadratic)."""
import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import _quorvel as q

GIT_ENV = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}


def git(root, *args, **kw):
    return subprocess.run(["git", *args], cwd=root, env=GIT_ENV, check=True, capture_output=True, **kw).stdout


def corpus(limit: int) -> list[Path]:
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    files = [p for p in sorted(stdlib.rglob("*.py")) if "site-packages" not in p.parts and p.stat().st_size < 200_000]
    return files[:limit]


def make_repo(root: Path, files: list[Path]) -> None:
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    git(root, "init", "-q", "-b", "main")
    git(root, "config", "user.name", "Bench")
    git(root, "config", "user.email", "bench@example.invalid")
    for f in files:
        dest = root / f.relative_to(stdlib)
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(f, dest)
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "base")
    rng = random.Random(7)
    tracked = [root / f.relative_to(stdlib) for f in files]
    for n in range(3):  # several commits, each editing a third of the files
        for path in rng.sample(tracked, len(tracked) // 3):
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines(keepends=True)
            for _ in range(3):
                at = rng.randrange(len(lines) + 1)
                lines.insert(at, f"# edit {n}\n")
            path.write_text("".join(lines), encoding="utf-8")
        git(root, "commit", "-q", "-am", f"edit {n}")
    for path in rng.sample(tracked, len(tracked) // 3):  # and a work tree that differs from HEAD
        with open(path, "a", encoding="utf-8") as f:
            f.write("# uncommitted\n")


def best(repeat: int, fn) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


PEAK_CHILD = """
import resource, subprocess, sys
import _quorvel as q
root, rng, how = sys.argv[1:]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if how == "engine":
    text, _, _ = q.get_raw_diff_text(root, rng)
else:  # the baseline: git's own diff read into a str
    text = subprocess.run(["git", "-C", root, "diff", "--no-textconv", "--no-ext-diff", "--no-color", rng],
                          capture_output=True, check=True).stdout.decode()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) * 1024, len(text))
"""


def peak(root: Path, rng: str, how: str) -> tuple[int, int]:
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(root), rng, how], check=True, capture_output=True,
                         text=True).stdout.split()
    return int(out[0]), int(out[1])


def report_peak(label: str, root: Path, rng: str) -> None:
    gained, size = peak(root, rng, "engine")
    base, _ = peak(root, rng, "baseline")
    print(f"peak gained, {label}: {gained / 1e6:7.1f} MB for a {size / 1e6:6.2f} MB patch "
          f"({gained / max(size, 1):4.2f} x the patch; baseline git diff into a str {base / 1e6:7.1f} MB, "
          f"ratio {gained / max(base, 1):4.2f})")


def key_block_repo(root: Path, lines: list[str], changed) -> None:
    root.mkdir()
    git(root, "init", "-q", "-b", "main")
    (root / "notes.txt").write_text("\n".join(lines) + "\n")
    git(root, "add", "-A")
    git(root, "-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "base")
    (root / "notes.txt").write_text("\n".join(changed(i, line) for i, line in enumerate(lines)) + "\n")


def one_long_block(n: int) -> tuple[list[str], object]:
    lines = ["-----BEGIN RSA PRIVATE KEY-----"] + [f"f{i} = {i}" for i in range(n)]
    return lines, lambda i, line: f"g{i} = changed" if i and i % 10 == 0 else line


def many_short_blocks(n: int) -> tuple[list[str], object]:
    lines = []
    for i in range(n // 4):
        lines += ["-----BEGIN EC PRIVATE KEY-----", "-----END EC PRIVATE KEY-----", f"x{i}", f"y{i}"]
    return lines, lambda i, line: f"z{i}" if i % 8 == 2 else line


def report_key_lines(tmp: Path, repeat: int) -> None:
    for label, shape in (("one long block", one_long_block), ("many short blocks", many_short_blocks)):
        times = {}
        for n in (160_000, 320_000):
            root = tmp / f"keys-{label.replace(' ', '-')}-{n}"
            key_block_repo(root, *shape(n))
            times[n] = best(repeat, lambda: q.get_raw_diff_text(str(root), ""))
        print(f"key lines, {label}: {times[160_000] * 1000:7.1f} ms for 160,000 lines, {times[320_000] * 1000:7.1f} ms "
              f"for twice as many (ratio {times[320_000] / times[160_000]:4.2f})")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=1500)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-raw-diff-") as tmp:
        root = Path(tmp) / "repo"
        root.mkdir()
        make_repo(root, corpus(args.files))
        print(f"repository: {args.files} files of the Python standard library, 4 commits (other work on the machine "
              f"may load it: compare ratios, not seconds)")
        for rng, plain in (("HEAD~3..HEAD", ["HEAD~3..HEAD"]), ("HEAD", ["HEAD"])):
            diff = git(root, "diff", "--no-textconv", "--no-ext-diff", "--no-color", *plain)
            t_git = best(args.repeat, lambda: git(root, "diff", "--no-textconv", "--no-ext-diff", "--no-color", *plain))
            t_q = best(args.repeat, lambda: q.get_raw_diff_text(str(root), rng))
            print(f"{rng:>14}: diff {len(diff) / 1e6:6.2f} MB  git diff {t_git * 1000:7.1f} ms  "
                  f"get_raw_diff_text {t_q * 1000:7.1f} ms  ratio {t_q / t_git:5.2f}")
        (root / "blank.txt").write_bytes(b"\n" * 20_000_000)
        git(root, "add", "-N", "blank.txt")
        report_peak("short lines", root, "HEAD")
        report_key_lines(Path(tmp), args.repeat)


if __name__ == "__main__":
    main()
