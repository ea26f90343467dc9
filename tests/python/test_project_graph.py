"""The whole-project graph and its analytics on small repositories made by
the tests, checked against independent readers: json, networkx (graph
density, degrees, quotients) and networkx's GraphML reader."""
import json
import os
import subprocess
import sys
import textwrap
import threading
from collections import defaultdict
from pathlib import Path

import networkx as nx
import pytest

import _quorvel as q

from conftest import init_repo

FILES = {
    "app/main.py": (
        "from app.util import helper, scale\n"
        "from lib.store import Store\n\n\n"
        "def main():\n    store = Store()\n    return helper(store.load()) + scale(2)\n\n\n"
        "class Runner:\n    def run(self):\n        return main()\n"
    ),
    "app/util.py": (
        "def helper(x):\n    return x * 2\n\n\n"
        "def scale(x):\n    return helper(x) + 1\n"
    ),
    "lib/store.py": (
        "class Store:\n    def load(self):\n        return 1\n\n"
        "    def save(self, value):\n        return value\n"
    ),
    "tests/test_main.py": "from app.main import main\n\n\ndef test_main():\n    assert main() == 5\n",
    "setup.py": "from setuptools import setup\n\nsetup(name='demo')\n",
    "README.md": "# Demo\n\nRun `app/main.py`.\n\n## Store\n\nSee `lib/store.py`.\n",
}

LEVELS = ["fragment", "file", "directory"]


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    r = init_repo(tmp_path_factory.mktemp("graph") / "demo")
    r.commit("initial", FILES)
    return r


@pytest.fixture(scope="module")
def pg(repo):
    return q.build_project_graph(repo.root)


def load(pg, level):
    return json.loads(q.graph_to_json_string(pg, level))


def digraph(doc):
    g = nx.DiGraph()
    for n in doc["nodes"]:
        g.add_node(n["id"], **n)
    for e in doc["edges"]:
        g.add_edge(e["source"], e["target"], weight=e["weight"], category=e["category"])
    return g


# ---- build_project_graph and PyProjectGraph ----

def test_graph_holds_every_file_and_its_edges(pg, repo):
    assert pg.root_dir == os.path.realpath(repo.root)
    assert pg.fragment_count >= len(FILES)
    assert pg.node_count == pg.fragment_count
    assert pg.edge_count > 0
    assert repr(pg) == f"ProjectGraph(fragments={pg.fragment_count}, nodes={pg.node_count}, edges={pg.edge_count})"
    paths = {n["path"] for n in load(pg, "fragment")["nodes"]}
    assert paths == set(FILES)


def test_root_is_canonical_through_relative_paths_and_links(repo, tmp_path, monkeypatch):
    link = tmp_path / "link"
    link.symlink_to(repo.path)
    assert q.build_project_graph(str(link)).root_dir == str(repo.path.resolve())
    monkeypatch.chdir(repo.path.parent)
    assert q.build_project_graph(repo.path.name).root_dir == str(repo.path.resolve())


def test_missing_root_is_a_runtime_error_with_the_argument_as_given():
    with pytest.raises(RuntimeError) as info:
        q.build_project_graph("no/such/dir")
    assert str(info.value) == "failed to canonicalize root_dir 'no/such/dir'"
    with pytest.raises(RuntimeError, match="^failed to canonicalize root_dir 'a\x00b'$"):
        q.build_project_graph("a\x00b")


def test_ignored_and_secret_files_stay_out(git_repo):
    repo = git_repo({"a.py": "def f():\n    return 1\n", "id_rsa": "key\n", "gen/out.py": "x = 1\n",
                     ".quorvel/ignore": "gen/\n"})
    paths = {n["path"] for n in load(q.build_project_graph(repo.root), "file")["nodes"]}
    assert "a.py" in paths and "id_rsa" not in paths and "gen/out.py" not in paths


def test_empty_repository_gives_an_empty_graph(git_repo):
    pg = q.build_project_graph(git_repo().root)
    assert (pg.fragment_count, pg.node_count, pg.edge_count) == (0, 0, 0)
    assert repr(pg) == "ProjectGraph(fragments=0, nodes=0, edges=0)"
    for level in LEVELS:
        doc = load(pg, level)
        assert (doc["nodes"], doc["edges"], doc["node_count"], doc["edge_count"]) == ([], [], 0, 0)
        qg = q.quotient_graph(pg, level)
        assert (qg.node_count, qg.edge_count) == (0, 0)
    assert q.hotspots(pg) == []
    assert q.to_mermaid(q.quotient_graph(pg)) == "graph LR\n"


def test_directory_that_git_cannot_list_is_walked(tmp_path):
    # Not a repository: the files come from a walk, which leaves hidden,
    # dependency and bytecode directories out but keeps dot-named files.
    root = tmp_path / "plain"
    files = {
        "top.py": "def top():\n    return 1\n",
        "pkg/mod.py": "from top import top\n\n\ndef mod():\n    return top()\n",
        ".dotted.py": "def hidden_name():\n    return 2\n",
        ".cache/kept_out.py": "x = 1\n",
        "node_modules/dep/index.js": "module.exports = 1;\n",
        "pkg/__pycache__/mod.py": "y = 2\n",
    }
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    pg = q.build_project_graph(str(root))
    paths = {n["path"] for n in load(pg, "file")["nodes"]}
    assert paths == {"top.py", "pkg/mod.py", ".dotted.py"}


def _many_modules(tmp_path_factory):
    # Enough files that a cancel made while the build runs lands in one of
    # its stages (listing, reading, edges).
    repo = init_repo(tmp_path_factory.mktemp("many") / "repo")
    repo.commit("modules", {f"pkg/m{i}.py": f"from pkg.m{(i + 1) % 300} import f{(i + 1) % 300}\n\n\n"
                            f"def f{i}():\n    return f{(i + 1) % 300}\n" for i in range(300)})
    return repo


def test_a_cancelled_build_never_passes_for_the_whole_project(tmp_path_factory):
    # A graph missing part of the project would read as the whole one (its
    # counts, hotspots and exports say nothing of the cancel): a cancelled
    # build raises the cancellation, and any graph that comes back is whole.
    repo = _many_modules(tmp_path_factory)
    whole = q.build_project_graph(repo.root)
    assert whole.fragment_count >= 300 and whole.edge_count > 0
    for delay in (None, 0.0, 0.02, 0.1, 0.3):
        token = q.CancelToken()
        if delay is None:
            token.cancel()
        else:
            threading.Timer(delay, token.cancel).start()
        try:
            pg = token.scope(lambda: q.build_project_graph(repo.root))
        except q.GitError as e:
            assert str(e) == "cancelled"
            continue
        assert delay is not None
        assert (pg.fragment_count, pg.node_count, pg.edge_count) == (
            whole.fragment_count, whole.node_count, whole.edge_count), delay
        assert q.hotspots(pg) == q.hotspots(whole)


# One child interpreter builds the graph whole, then once per instant with a
# token cancelled from another thread at that share of the whole build's
# time; per cancel, the process's CPU time (every thread's) from the cancel
# to the answer, and the answer.
_CANCEL_AT_INSTANTS = textwrap.dedent("""
    import json, sys, threading, time
    import _quorvel as q
    root, shares = sys.argv[1], [float(x) for x in sys.argv[2].split(",")]
    start = time.monotonic()
    whole = q.build_project_graph(root)
    took = time.monotonic() - start
    rows = []
    for share in shares:
        token, at_cancel = q.CancelToken(), []
        def cancel():
            at_cancel.append(time.process_time())
            token.cancel()
        timer = threading.Timer(took * share, cancel)
        timer.start()
        try:
            token.scope(lambda: q.build_project_graph(root))
            outcome = "whole"
        except q.GitError as e:
            outcome = str(e)
        cpu = time.process_time()
        timer.join()
        rows.append({"share": share, "outcome": outcome,
                     "cpu_after_cancel": cpu - at_cancel[0] if outcome != "whole" else None})

    # The same shares of the build's asks of the run, where a token armed by
    # the test module cancels itself: each lands, in whichever stage asks then.
    def counted():
        q._test_hook("cancel_at_ask", 2**62)
        q.build_project_graph(root)
        return 2**62 - q._test_hook("cancel_at_ask", 1)
    asks = q.CancelToken().scope(counted)
    armed = []
    for share in shares:
        token, ask = q.CancelToken(), max(1, round(asks * share))
        def build():
            q._test_hook("cancel_at_ask", ask)
            return q.build_project_graph(root)
        try:
            token.scope(build)
            outcome = "whole"
        except q.GitError as e:
            outcome = str(e)
        armed.append({"ask": ask, "outcome": outcome, "landed": token.cancelled})
    print(json.dumps({"fragments": whole.fragment_count, "edges": whole.edge_count, "rows": rows,
                      "asks": asks, "armed": armed}))
""")


def test_a_cancel_in_any_stage_of_the_build_is_answered_within_its_cpu_bound(tmp_path_factory):
    # A few thousand modules that import each other, a build file (its
    # builder indexes every path) and a test per module, cancelled across the
    # build (listing, reading, numbering, edges, merge): each cancel is
    # answered with the cancellation, and the work after it, measured as the
    # process's CPU time so that a loaded machine does not stretch it, stays
    # far below a second. Cancels at the same shares of the build's asks of
    # its runs land wherever the build then is, late ones included, and are
    # each answered with the cancellation.
    files = {f"pkg{i // 100}/m{i}.py": f"from pkg{(i + 1) % 3000 // 100}.m{(i + 1) % 3000} import f\n\n\n"
             f"def f():\n    return {i}\n" for i in range(3000)}
    files.update({f"tests/test_m{i}.py": f"from pkg{i // 100}.m{i} import f\n" for i in range(0, 3000, 3)})
    files["CMakeLists.txt"] = "add_subdirectory(pkg0)\n"
    repo = init_repo(tmp_path_factory.mktemp("cancel_instants") / "repo")
    repo.commit("modules", files)
    shares = [0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.95]
    done = subprocess.run([sys.executable, "-c", _CANCEL_AT_INSTANTS, repo.root, ",".join(map(str, shares))],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout)
    assert result["fragments"] >= 4000 and result["edges"] > 0
    for row in result["rows"]:
        assert row["outcome"] in ("cancelled", "whole"), row
        if row["outcome"] == "cancelled":
            assert row["cpu_after_cancel"] < 0.25, row
    for row in result["armed"]:
        assert row["landed"] and row["outcome"] == "cancelled", (result["asks"], row)


# ---- Graph JSON and GraphML ----

@pytest.mark.parametrize("level", LEVELS)
def test_json_document_is_indented_json(pg, level):
    text = q.graph_to_json_string(pg, level)
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    assert list(doc) == ["name", "type", "node_count", "edge_count", "nodes", "edges"]
    assert (doc["name"], doc["type"]) == ("demo", "project_graph")
    assert all(list(n) == ["id", "label", "path", "lines", "kind", "symbol", "token_count"] for n in doc["nodes"])
    assert all(list(e) == ["source", "source_symbol", "target", "target_symbol", "weight", "category"]
               for e in doc["edges"])
    ids = [n["id"] for n in doc["nodes"]]
    assert len(set(ids)) == len(ids)
    assert all(e["source"] in ids and e["target"] in ids for e in doc["edges"])
    if level == "fragment":
        assert (doc["node_count"], doc["edge_count"]) == (pg.node_count, pg.edge_count)
        key = [(n["path"].encode(), int(n["lines"].split("-")[0]), int(n["lines"].split("-")[1]))
               for n in doc["nodes"]]
        assert key == sorted(key)
    else:
        assert (doc["node_count"], doc["edge_count"]) == (len(doc["nodes"]), len(doc["edges"]))
        assert all(n["kind"] == level and n["lines"] == "" and n["symbol"] == "" for n in doc["nodes"])
        assert ids == sorted(ids, key=str.encode)
        pairs = [(e["source"].encode(), e["target"].encode()) for e in doc["edges"]]
        assert pairs == sorted(pairs)


def test_default_export_level_is_fragment(pg):
    assert q.graph_to_json_string(pg) == q.graph_to_json_string(pg, "fragment")
    assert q.graph_to_graphml_string(pg) == q.graph_to_graphml_string(pg, level="fragment")


@pytest.mark.parametrize("level", LEVELS)
def test_graphml_reads_back_as_the_json_graph(pg, level):
    doc = load(pg, level)
    g = nx.parse_graphml(q.graph_to_graphml_string(pg, level))
    assert g.is_directed()
    assert (g.number_of_nodes(), g.number_of_edges()) == (len(doc["nodes"]), len(doc["edges"]))
    for n in doc["nodes"]:
        data = g.nodes[n["id"]]
        assert (data["path"], data["kind"], data["token_count"]) == (n["path"], n["kind"], n["token_count"])
        assert data.get("symbol", "") == n["symbol"]
    for e in doc["edges"]:
        data = g.edges[e["source"], e["target"]]
        assert (data["weight"], data["category"]) == (e["weight"], e["category"])


def test_fragment_weights_are_rounded_and_group_weights_are_not(pg):
    for e in load(pg, "fragment")["edges"]:
        assert round(e["weight"], 4) == e["weight"]
    group = [e["weight"] for e in load(pg, "directory")["edges"]]
    assert any(round(w, 4) != w for w in group)


# ---- Oracles: networkx over the fragment graph ----

def test_summary_matches_networkx(pg):
    g = digraph(load(pg, "fragment"))
    s = q.graph_summary(pg, top_n=1000)
    assert list(s) == ["node_count", "edge_count", "file_count", "density", "edge_type_counts", "top_in_degree"]
    assert (s["node_count"], s["edge_count"], s["file_count"]) == (g.number_of_nodes(), g.number_of_edges(),
                                                                    len(FILES))
    assert s["density"] == pytest.approx(nx.density(g))
    categories = defaultdict(int)
    for _, _, c in g.edges(data="category"):
        categories[c] += 1
    assert s["edge_type_counts"] == categories

    def label(node):
        data = g.nodes[node]
        return data["symbol"] or f"{Path(data['path']).name}:{data['lines'].split('-')[0]}"

    def order(node):
        data = g.nodes[node]
        return (-g.in_degree(node), data["path"].encode(), int(data["lines"].split("-")[0]))

    expected = [{"label": label(n), "in_degree": g.in_degree(n)}
                for n in sorted((n for n in g if g.in_degree(n)), key=order)]
    assert s["top_in_degree"] == expected
    assert q.graph_summary(pg, 2)["top_in_degree"] == expected[:2]


@pytest.mark.parametrize("level", ["file", "directory"])
def test_group_levels_match_the_networkx_quotient(pg, level):
    fragments = digraph(load(pg, "fragment"))

    def group(node):
        path = fragments.nodes[node]["path"]
        return path if level == "file" else (os.path.dirname(path) or ".")

    blocks = defaultdict(set)
    for n in fragments:
        blocks[group(n)].add(n)
    oracle = nx.quotient_graph(fragments, list(blocks.values()),
                               edge_data=lambda b, c: {"weight": sum(fragments.edges[u, v]["weight"]
                                                                     for u in b for v in c
                                                                     if fragments.has_edge(u, v))})
    oracle = nx.relabel_nodes(oracle, {frozenset(b): name for name, b in blocks.items()})
    doc = load(pg, level)
    groups = digraph(doc)
    assert set(groups) == set(oracle)
    assert set(groups.edges) == set(oracle.edges)
    # Fragment-level weights are rounded to four places; group weights are not.
    for u, v, w in groups.edges(data="weight"):
        fragment_edges = sum(1 for a in blocks[u] for b in blocks[v] if fragments.has_edge(a, b))
        assert w == pytest.approx(oracle.edges[u, v]["weight"], abs=0.00005 * fragment_edges + 1e-12)
    qg = q.quotient_graph(pg, level)
    assert (qg.node_count, qg.edge_count) == (oracle.number_of_nodes(), oracle.number_of_edges())
    summary = q.graph_summary(pg, top_n=100, level=level)
    assert (summary["node_count"], summary["edge_count"]) == (qg.node_count, qg.edge_count)
    assert summary["density"] == pytest.approx(nx.density(oracle))

    # Coupling: fans from the group graph, cohesion from the internal edges.
    metrics = q.coupling_metrics(pg, level)
    assert [m.name for m in metrics] == sorted(blocks, key=str.encode)
    for m in metrics:
        assert (m.fan_in, m.fan_out) == (oracle.in_degree(m.name), oracle.out_degree(m.name))
        internal = fragments.subgraph(blocks[m.name]).size(weight="weight")
        external = oracle.in_degree(m.name, weight="weight") + oracle.out_degree(m.name, weight="weight")
        total = internal + external
        assert m.cohesion == pytest.approx(internal / total if total else 0.0, abs=0.0015)
        assert m.coupling == pytest.approx(external / total if total else 0.0, abs=0.0015)
        fans = m.fan_in + m.fan_out
        assert m.instability == (round(m.fan_out / fans, 3) if fans else 0.0)


def test_hotspots_match_file_out_degrees(pg):
    files = digraph(load(pg, "file"))
    best = max(files.out_degree(n) for n in files)
    expected = sorted(((n, round(files.out_degree(n) / best * 0.5, 4), files.out_degree(n)) for n in files),
                      key=lambda r: (-r[1], r[0].encode()))
    got = q.hotspots(pg, top=100)
    assert [(p, s, d["out_degree"]) for p, s, d in got] == [(p, pytest.approx(s), d) for p, s, d in expected]
    assert got[0][1] == 0.5
    assert q.hotspots(pg) == got[:10]
    assert q.hotspots(pg, top=0) == []
    assert q.hotspots(pg, edge_types=[]) == []


def test_edge_type_filters(pg):
    fragments = digraph(load(pg, "fragment"))
    present = {c for _, _, c in fragments.edges(data="category")}
    chosen = sorted(present)[0]
    kept = [(u, v) for u, v, c in fragments.edges(data="category") if c == chosen]
    files = {(fragments.nodes[u]["path"], fragments.nodes[v]["path"]) for u, v in kept}
    files = {(a, b) for a, b in files if a != b}
    metrics = q.coupling_metrics(pg, "file", [chosen, chosen])
    assert sum(m.fan_out for m in metrics) == len(files)
    assert all((m.cohesion, m.coupling, m.fan_in, m.fan_out) == (0.0, 0.0, 0, 0)
               for m in q.coupling_metrics(pg, "file", edge_types=[]))
    assert q.coupling_metrics(pg, edge_types=None)[0].name == q.coupling_metrics(pg)[0].name


# ---- Mermaid ----

def test_mermaid_draws_the_quotient(pg):
    qg = q.quotient_graph(pg, "file")
    text = q.to_mermaid(qg)
    lines = text.split("\n")
    assert lines[0] == "graph LR" and lines[-1] == ""
    boxes = [line for line in lines if line.startswith("    n") and "[" in line and "-->" not in line]
    arrows = [line for line in lines if "-->" in line]
    assert len(boxes) == qg.node_count and len(arrows) == qg.edge_count
    assert q.to_mermaid(qg, 0) == "graph LR\n"
    assert q.to_mermaid(qg, top_n=2).count("[\"") == 2


# ---- Hostile file names ----

def test_hostile_names_stay_inside_their_documents(git_repo):
    name = "we<ird>&\"x\"\x01\x1b#[1]"
    repo = git_repo({f"{name}/a.py": "def f():\n    return g()\n", f"line\nbreak/b.py": "def g():\n    return 1\n",
                     "c.py": "from a import f\n\n\ndef h():\n    return f()\n"})
    pg = q.build_project_graph(repo.root)
    for level in LEVELS:
        g = nx.parse_graphml(q.graph_to_graphml_string(pg, level))
        assert g.number_of_nodes() == len(load(pg, level)["nodes"])
    text = q.to_mermaid(q.quotient_graph(pg, "directory"))
    for line in text.splitlines()[1:]:
        assert line.startswith("    n")
    assert "#10;" in text and "\x01" not in text and "#91;1#93;" in text


def test_graphml_node_ids_keep_tabs_and_line_breaks(git_repo):
    # An XML reader turns a raw tab or line break inside an attribute into a
    # space, which would make "a\tb" and "a b" one node.
    names = ["a\tb", "a b", "c\nd", "e\rf"]
    repo = git_repo({f"{name}/x.py": "def f():\n    return 1\n" for name in names})
    pg = q.build_project_graph(repo.root)
    for level in LEVELS:
        doc = load(pg, level)
        g = nx.parse_graphml(q.graph_to_graphml_string(pg, level))
        assert set(g.nodes) == {n["id"] for n in doc["nodes"]}
        assert set(g.edges) == {(e["source"], e["target"]) for e in doc["edges"]}
        assert {d["path"] for _, d in g.nodes(data=True)} == {n["path"] for n in doc["nodes"]}


# ---- Arguments ----

@pytest.mark.parametrize("call", [
    lambda pg, level: q.graph_to_json_string(pg, level),
    lambda pg, level: q.graph_to_graphml_string(pg, level=level),
    lambda pg, level: q.quotient_graph(pg, level),
    lambda pg, level: q.graph_summary(pg, level=level),
    lambda pg, level: q.coupling_metrics(pg, level, ["nope"]),
])
@pytest.mark.parametrize("level", ["Directory", "dir", " file", "", "module"])
def test_unknown_level_is_a_value_error(pg, call, level):
    with pytest.raises(ValueError) as info:
        call(pg, level)
    assert str(info.value) == f"unknown quotient level: {level}"


@pytest.mark.parametrize("edge_types, bad", [(["Semantic"], "Semantic"), (["semantic", "test"], "test"),
                                             (["generic", ""], "")])
def test_unknown_edge_category_is_a_value_error(pg, edge_types, bad):
    for call in (lambda: q.hotspots(pg, 10, edge_types), lambda: q.coupling_metrics(pg, edge_types=edge_types)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == f"unknown edge category: {bad}"


@pytest.mark.parametrize("call, exc, parameter", [
    (lambda pg: q.quotient_graph(object()), TypeError, "pg"),
    (lambda pg: q.graph_to_json_string("pg"), TypeError, "pg"),
    (lambda pg: q.to_mermaid(pg), TypeError, "qg"),
    (lambda pg: q.to_mermaid(q.quotient_graph(pg), -1), OverflowError, "top_n"),
    (lambda pg: q.hotspots(pg, top=1.5), TypeError, "top"),
    (lambda pg: q.hotspots(pg, edge_types="semantic"), TypeError, "edge_types"),
    (lambda pg: q.graph_summary(pg, level=None), TypeError, "level"),
    (lambda pg: q.build_project_graph(b"/tmp"), TypeError, "root_dir"),
])
def test_wrong_argument_types(pg, call, exc, parameter):
    with pytest.raises(exc) as info:
        call(pg)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_result_classes_are_read_only(pg):
    qg = q.quotient_graph(pg)
    metric = q.coupling_metrics(pg)[0]
    for obj, attr in [(pg, "edge_count"), (pg, "root_dir"), (qg, "node_count"), (metric, "fan_in"),
                      (metric, "name")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
    assert type(metric) is q.PyModuleMetrics
    assert [type(getattr(metric, a)) for a in ("name", "cohesion", "coupling", "instability", "fan_in", "fan_out")] \
        == [str, float, float, float, int, int]
