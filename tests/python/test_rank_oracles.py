"""Independent oracles of the ranking kernels: the PageRank push against a
direct linear solve, and BM25 scores against the formula evaluated here.
The kernels run in the test-only probe built at the top of the build tree,
beside the test module; without it the oracles fail rather than skip."""
import json
import math
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

import _quorvel

PROBE = Path(os.environ.get("QUORVEL_BUILD_DIR") or Path(_quorvel.__file__).resolve().parent) / "quorvel_rank_probe"


def probe(request: dict) -> dict:
    assert PROBE.is_file(), f"the ranking probe is missing: {PROBE} (built with QUORVEL_BUILD_TESTS=ON)"
    done = subprocess.run([str(PROBE)], input=json.dumps(request), capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


# ---- PageRank ----

def ppr_solve(n, edges, seeds, mass, alpha, reverse):
    """x = (1 - alpha) s + alpha P^T x, with P row-normalised (sink rows zero)."""
    a = np.zeros((n, n))
    for s, t, w in edges:
        if reverse:
            s, t = t, s
        a[s, t] += w
    sums = a.sum(axis=1)
    p = np.divide(a, sums[:, None], out=np.zeros_like(a), where=sums[:, None] > 0)
    start = np.zeros(n)
    if mass is None:
        for s in seeds:
            start[s] = 1.0 / len(seeds)
    else:
        shares = {s: mass.get(s, 0.1) for s in seeds}
        total = sum(shares.values())
        for s, m in shares.items():
            start[s] = m / total
    return np.linalg.solve(np.eye(n) - alpha * p.T, (1 - alpha) * start)


def random_graph(rng, n, density):
    edges = []
    for s in range(n):
        for t in range(n):
            if s != t and rng.random() < density:
                edges.append([s, t, float(rng.uniform(0.05, 1.0))])
    return edges


GRAPHS = {
    "chain with a sink": (4, [[0, 1, 1.0], [1, 2, 0.5], [2, 3, 0.8]], [0], {0: 2.0}),
    "cycle": (3, [[0, 1, 1.0], [1, 2, 1.0], [2, 0, 1.0]], [0], None),
    "isolated seed beside a star": (5, [[1, 2, 0.3], [1, 3, 0.6], [1, 4, 0.9]], [0, 1], {0: 3.0, 1: 1.0}),
    "seed without mass entry": (3, [[0, 1, 1.0], [1, 0, 0.5], [2, 0, 0.2]], [0, 2], {0: 0.5}),
}


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "backward"])
@pytest.mark.parametrize("name", sorted(GRAPHS) + ["random"])
def test_push_agrees_with_linear_solve(name, reverse):
    if name == "random":
        rng = np.random.default_rng(7)
        n = 60
        edges = random_graph(rng, n, 0.05)
        seeds = [3, 17, 42]
        mass = {3: 5.0, 17: 1.0}
    else:
        n, edges, seeds, mass = GRAPHS[name]
    alpha, epsilon = 0.6, 1e-4
    request = {"op": "ppr_push", "nodes": n, "edges": edges, "seeds": seeds, "alpha": alpha,
               "epsilon": epsilon, "reverse": reverse,
               "mass": None if mass is None else {str(k): v for k, v in mass.items()}}
    got = probe(request)
    assert not got["truncated"]
    want = ppr_solve(n, edges, seeds, mass, alpha, reverse)
    # Every residual left behind is below epsilon, and it would have become
    # at most that much estimate: the push is within n * epsilon in total.
    err = np.abs(np.array(got["estimate"]) - want)
    assert err.sum() <= n * epsilon
    assert np.all(np.array(got["estimate"]) <= want + 1e-12)


def test_push_budget_truncates():
    # A cycle with a tiny epsilon keeps going past 100 pushes per node.
    got = probe({"op": "ppr_push", "nodes": 3, "edges": [[0, 1, 1.0], [1, 2, 1.0], [2, 0, 1.0]], "seeds": [0],
                 "mass": None, "alpha": 0.99, "epsilon": 1e-300, "reverse": False})
    assert got["truncated"] and got["pushes"] == 300


# ---- BM25 ----

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def terms(text):
    return [m.group(0).lower() for m in IDENT.finditer(text) if len(m.group(0)) >= 3]


def bm25_oracle(fragments, k1=2.5, b=0.75):
    query = {t for f in fragments if f["core"] for t in terms(f["content"])}
    docs = [(f["path"], terms(f["content"])) for f in fragments if not f["core"]]
    n = max(len(docs), 1)
    avgdl = sum(len(ts) for _, ts in docs) / n
    df = {}
    for _, ts in docs:
        for t in set(ts):
            df[t] = df.get(t, 0) + 1
    idf = {q: math.log(1 + (n - df.get(q, 0) + 0.5) / (df.get(q, 0) + 0.5)) for q in query}
    scores = {f["path"]: 1.0 for f in fragments if f["core"]}
    for path, ts in docs:
        s = sum(idf[q] * k1 * ts.count(q) / (ts.count(q) + k1 * (1 - b + b * len(ts) / avgdl))
                for q in query if ts.count(q) > 0)
        if s > 0:
            scores[path] = s
    top = max(scores.values(), default=0.0)
    if top > 0:
        scores = {p: s / top for p, s in scores.items()}
    return scores


CORPUS = [
    {"path": "core.py", "core": True, "content": "def parse_config(path): return load_yaml(path, strict=True)"},
    {"path": "core2.py", "core": True, "content": "class ConfigError(Exception): pass"},
    {"path": "a.py", "core": False, "content": "cfg = parse_config(p)\nif not cfg: raise ConfigError(p)"},
    {"path": "b.py", "core": False, "content": "PARSE_CONFIG parse_config parse_config other words here and there"},
    {"path": "c.py", "core": False, "content": "load_yaml(x) " * 20},
    {"path": "d.py", "core": False, "content": "nothing shared at all"},
    {"path": "e.py", "core": False, "content": "strict = True; path = None; id = db"},
]


def test_bm25_scorer_matches_the_formula():
    got = probe({"op": "bm25_scorer", "fragments": CORPUS})
    want = bm25_oracle(CORPUS)
    assert set(got["scores"]) == set(want)
    for path, value in want.items():
        assert got["scores"][path] == pytest.approx(value, rel=1e-12), path
    assert "d.py" not in got["candidates"]


def test_bm25_kernel_matches_the_formula():
    docs = [{"terms": {"alpha": 3, "beta": 1}, "length": 4}, {"terms": {"beta": 2}, "length": 9},
            {"terms": {}, "length": 0}, {"terms": {"alpha": 1, "gamma": 5}, "length": 6}]
    query = ["alpha", "beta", "delta"]
    idf = {"alpha": 0.9, "beta": 0.3}  # delta has none: it adds nothing
    avgdl = 19 / 4
    got = probe({"op": "bm25_kernel", "docs": docs, "query": query, "idf": idf, "avgdl": avgdl,
                 "candidates": [3, 0, 1, 2]})["scores"]
    assert [i for i, _ in got] == [3, 0, 1, 2]
    for i, score in got:
        d = docs[i]
        want = sum(idf[q] * 2.5 * d["terms"][q] / (d["terms"][q] + 2.5 * (0.25 + 0.75 * d["length"] / avgdl))
                   for q in query if d["terms"].get(q, 0) > 0 and q in idf)
        assert score == pytest.approx(want, rel=1e-12)
    assert got[3][1] == 0.0
    # An average document with tf 1 and idf 1 contributes k1 / (k1 + 1).
    one = probe({"op": "bm25_kernel", "docs": [{"terms": {"t": 1}, "length": 2}], "query": ["t"], "idf": {"t": 1.0},
                 "avgdl": 2.0, "candidates": [0]})["scores"]
    assert one[0][1] == pytest.approx(2.5 / 3.5, rel=1e-15)
