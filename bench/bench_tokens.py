#!/usr/bin/env python3
"""Token counting throughput: `_quorvel.count_tokens` against the reference
o200k_base encoder (the npm `tiktoken` package under Node.js), one thread
each, on the same corpus of real source text, in the same run.

    PYTHONPATH=build python3 bench/bench_tokens.py [--mb 4] [--repeat 3]

The reference is timed inside Node.js, after start-up and encoder
construction. Also times long single lines: minified JavaScript and a single
1 MB piece of letters (the worst case of byte-pair merging)."""
import argparse
import json
import random
import re
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import _quorvel as q

REPO = Path(__file__).resolve().parents[1]
TIKTOKEN = REPO / "node_modules" / "tiktoken"

# Reads {"texts": [...], "repeat": n} on stdin; prints the best time of n
# passes over all texts and the total token count.
NODE_BENCH = """
const { get_encoding } = require(process.argv[1]);
const enc = get_encoding("o200k_base");
let data = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => { data += chunk; });
process.stdin.on("end", () => {
  const { texts, repeat } = JSON.parse(data);
  let best = Infinity, tokens = 0;
  for (let r = 0; r < repeat; r++) {
    const t0 = process.hrtime.bigint();
    let n = 0;
    for (const t of texts) n += enc.encode_ordinary(t).length;
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    best = Math.min(best, s);
    tokens = n;
  }
  enc.free();
  process.stdout.write(JSON.stringify({ seconds: best, tokens }));
});
"""


def python_stdlib_corpus(megabytes: float) -> list[str]:
    root = Path(sysconfig.get_paths()["stdlib"])
    texts, size = [], 0
    for path in sorted(root.rglob("*.py")):
        if "site-packages" in path.parts:
            continue
        try:
            text = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        texts.append(text)
        size += len(text.encode("utf-8"))
        if size >= megabytes * 1e6:
            break
    return texts


def minified_line(size: int) -> str:
    js = "".join(p.read_text(encoding="utf-8", errors="replace")
                 for p in sorted((REPO / "node_modules").rglob("*.js"))[:200])
    line = re.sub(r"\s+", " ", re.sub(r"//[^\n]*", "", js))
    return (line * (size // max(1, len(line)) + 1))[:size]


def time_ours(texts: list[str], repeat: int) -> tuple[float, int]:
    best, tokens = float("inf"), 0
    for _ in range(repeat):
        t0 = time.perf_counter()
        tokens = sum(q.count_tokens(t) for t in texts)
        best = min(best, time.perf_counter() - t0)
    return best, tokens


def time_reference(texts: list[str], repeat: int) -> tuple[float, int]:
    done = subprocess.run(["node", "-e", NODE_BENCH, str(TIKTOKEN)],
                          input=json.dumps({"texts": texts, "repeat": repeat}),
                          capture_output=True, text=True, check=True)
    out = json.loads(done.stdout)
    return out["seconds"], out["tokens"]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=float, default=4.0, help="corpus size in MB (default 4)")
    ap.add_argument("--repeat", type=int, default=3, help="passes; the best is reported (default 3)")
    args = ap.parse_args()

    t0 = time.perf_counter()
    q.count_tokens("x")
    print(f"tokenizer build (first use): {(time.perf_counter() - t0) * 1e3:.1f} ms")

    texts = python_stdlib_corpus(args.mb)
    size = sum(len(t.encode("utf-8")) for t in texts)
    print(f"corpus: {len(texts)} Python standard library files, {size / 1e6:.2f} MB")
    ours_s, ours_tokens = time_ours(texts, args.repeat)
    ref_s, ref_tokens = time_reference(texts, args.repeat)
    print(f"count_tokens:        {size / ours_s / 1e6:8.2f} MB/s ({ours_s * 1e3:.1f} ms, {ours_tokens} tokens)")
    print(f"reference tiktoken:  {size / ref_s / 1e6:8.2f} MB/s ({ref_s * 1e3:.1f} ms, {ref_tokens} tokens)")
    print(f"ratio:               {ref_s / ours_s:8.2f}x")
    if ours_tokens != ref_tokens:
        print("WARNING: token totals differ", file=sys.stderr)

    line = minified_line(1 << 20)
    line_s, _ = time_ours([line], args.repeat)
    line_ref_s, _ = time_reference([line], 1)
    print(f"minified 1 MB single line: count_tokens {line_s * 1e3:.1f} ms, reference {line_ref_s * 1e3:.1f} ms")
    rng = random.Random(1)
    piece = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(1 << 20))
    piece_s, _ = time_ours([piece], args.repeat)
    print(f"1 MB single piece of random letters: count_tokens {piece_s * 1e3:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
