"""Engine folders include only folders at their own level or below:
Python surface -> hook -> pipeline and documents -> selection -> ranking ->
graph and edges -> name binding -> parsing -> repository -> core and util.
Within a level the folders still depend one way: no two folders include each
other, directly or through others."""
import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"

LEVELS = [
    "util types resource effective_config tokenizer build_info.h",
    "git source change_class sanitize",
    "languages parsers fragmentation signatures candidate_files facts",
    "bindings kotlin_bindings go_bindings",
    "graph edges",
    "scoring discovery token_corpus core ppr utility",
    "select interval postpass",
    "pipeline render provenance locate analytics impact",
    "hook",
    "pybridge module.cpp",
]
LEVEL = {name: i for i, names in enumerate(LEVELS) for name in names.split()}


def folder_includes():
    """{folder: {included folder: [one "file -> include" line per site]}} over src/,
    folders being the first path component (a file at the top counts as its own)."""
    graph = {}
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        top = path.relative_to(SRC).parts[0]
        graph.setdefault(top, {})
        for target in re.findall(r'#include "([^"]+)"', path.read_text(encoding="utf-8")):
            head = target.split("/")[0]
            if head in LEVEL and head != top:
                graph[top].setdefault(head, []).append(f"{path.relative_to(SRC)} -> {target}")
    return graph


def folder_cycles(graph):
    """The groups of two or more folders that reach each other through includes
    (strongly connected components), each sorted, in sorted order."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    nodes = sorted(set(graph) | {t for targets in graph.values() for t in targets})

    def visit(start):
        # Iterative Tarjan: a frame is (node, iterator over its successors).
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        frames = [(start, iter(sorted(graph.get(start, ()))))]
        while frames:
            node, successors = frames[-1]
            advanced = False
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = len(index)
                    stack.append(succ)
                    on_stack.add(succ)
                    frames.append((succ, iter(sorted(graph.get(succ, ())))))
                    advanced = True
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            if advanced:
                continue
            frames.pop()
            if frames:
                parent = frames[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))

    for node in nodes:
        if node not in index:
            visit(node)
    return sorted(groups)


def describe_cycle(graph, group):
    members = set(group)
    lines = [" <-> ".join(group)]
    for source in group:
        for target in sorted(graph.get(source, ())):
            if target in members:
                lines += ["  " + site for site in graph[source][target]]
    return "\n".join(lines)


def test_includes_run_one_way():
    unknown, upward = [], []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        top = path.relative_to(SRC).parts[0]
        if top not in LEVEL:
            unknown.append(str(path.relative_to(SRC)))
            continue
        for target in re.findall(r'#include "([^"]+)"', path.read_text(encoding="utf-8")):
            head = target.split("/")[0]
            if head in LEVEL and LEVEL[head] > LEVEL[top]:
                upward.append(f"{path.relative_to(SRC)} -> {target}")
    assert not unknown, f"folders without a level: {unknown}"
    assert not upward, "includes against the dependency direction:\n" + "\n".join(upward)


def test_no_cycle_between_folders():
    graph = folder_includes()
    groups = folder_cycles(graph)
    assert not groups, "folders that include each other:\n" + "\n".join(
        describe_cycle(graph, group) for group in groups)


def test_cycle_checker_reports_what_it_should():
    rows = [
        # (folder graph, expected groups)
        ({}, []),
        ({"a": {"b": ["a/x.h -> b/y.h"]}, "b": {}}, []),
        ({"a": {"b": [""]}, "b": {"a": [""]}}, [["a", "b"]]),
        # Three folders in a ring, beside one that only includes into it.
        ({"a": {"b": [""]}, "b": {"c": [""]}, "c": {"a": [""]}, "d": {"a": [""]}}, [["a", "b", "c"]]),
        # Two separate cycles, and a chain between them that is none.
        ({"p": {"q": [""]}, "q": {"p": [""], "x": [""]}, "x": {"y": [""]}, "y": {"x": [""]}},
         [["p", "q"], ["x", "y"]]),
        # A diamond has no cycle.
        ({"a": {"b": [""], "c": [""]}, "b": {"d": [""]}, "c": {"d": [""]}}, []),
    ]
    for graph, expected in rows:
        assert folder_cycles(graph) == expected, graph
    # The message names the sites of every include inside the group.
    graph = {"edges": {"graph": ["edges/mod.h -> graph/edge_stage.h"]},
             "graph": {"edges": ["graph/edge_stage.h -> edges/base.h"]}}
    message = describe_cycle(graph, folder_cycles(graph)[0])
    assert "edges <-> graph" in message
    assert "edges/mod.h -> graph/edge_stage.h" in message
    assert "graph/edge_stage.h -> edges/base.h" in message
