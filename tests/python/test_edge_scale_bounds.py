"""Small files made to defeat the memory and time limits of the edge stage
and of the impact scans; the engine stays within them.

Repeated definitions: one file of thousands of definitions of one name would
make a builder that links every use to every definition hold gigabytes for a
100 KB file. Each case runs in a child interpreter whose address space is
limited to what it had after importing the module plus a budget that a
bounded fan-out fits in and the square of the file does not.

Unclosed openers: a pattern whose classes run on over line ends (or that
gives back a run of blanks a character at a time) would read from every
opener to the end of the file. Each case runs in a child with a generous time
bound: a hang detector, not a speed measurement."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

# The most fragments one name may be defined by and still be linked (the
# builders' kMaxNameFragments).
MAX_NAME_FRAGMENTS = 64

_LIMITED = textwrap.dedent("""
    import json, resource, sys
    import _quorvel as q
    def _vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (_vm_size() + int(sys.argv[1]), resource.RLIM_INFINITY))
    root, call = sys.argv[2], sys.argv[3]
    if call == "graph":
        pg = q.build_project_graph(root)
        print(json.dumps({"fragments": pg.fragment_count, "edges": pg.edge_count}))
    elif call == "impact":
        q.build_impact(root, "HEAD~1..HEAD", timeout=120)
        print(json.dumps({}))
    else:
        doc = q.build_diff_context(root, "HEAD~1..HEAD", timeout=120)
        print(json.dumps(doc.get("coverage")))
""")

# Enough for the module's threads and a bounded edge map; far below the
# gigabytes that linking every pair of a few thousand fragments takes.
_BUDGET = 768 << 20

# Per language: the file and its line, in which every definition has the same
# name as the others ("{k}" left out) or the name of its group of
# MAX_NAME_FRAGMENTS ("{k}" filled in).
REPEATED = {
    "graphql": ("schema/types.graphql", "type A{k} implements a{k}\n", 3000),
    "elixir": ("lib/app.ex", "defmodule A{k}.a{k}\n", 4000),
    "scala": ("src/App.scala", "object Aa{k}\n", 6000),
}

# The builders whose edges would stand in for the one under test.
QUIET = "tags,lexical,cochange"

_TRACE_LINE = re.compile(r"^builder (\S+): \S+s, (\d+) edges$", re.M)


def _repeated_repo(git_repo, language, grouped):
    path, line, count = REPEATED[language]
    body = "".join(line.format(k=i // MAX_NAME_FRAGMENTS if grouped else "") for i in range(count))
    repo = git_repo({"README.md": "notes\n"})
    repo.commit("definitions", {path: body})
    return repo


def _call_limited(repo, call, budget, env):
    """The call in a child whose address space may grow by `budget` bytes."""
    done = subprocess.run([sys.executable, "-c", _LIMITED, str(budget), repo.root, call], env={**os.environ, **env},
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (call, _TRACE_LINE.sub("", done.stderr).strip()[-2000:])
    return done


def _run_limited(repo, call, **env):
    done = _call_limited(repo, call, _BUDGET, {"QUORVEL_MAX_FRAGMENTS": "5000", "QUORVEL_DISABLE_BUILDERS": QUIET,
                                               "QUORVEL_TRACE_BUILDERS": "", **env})
    builder_edges = {name: int(n) for name, n in _TRACE_LINE.findall(done.stderr)}
    return json.loads(done.stdout), builder_edges


@pytest.mark.parametrize("language", sorted(REPEATED))
def test_one_name_defined_thousands_of_times_links_nowhere(language, git_repo):
    result, builder_edges = _run_limited(_repeated_repo(git_repo, language, grouped=False), "graph")
    # The file's definitions are fragments of their own, thousands of them.
    assert result["fragments"] >= 2000
    # No builder links each definition to the others: a name defined by more
    # fragments than a use may link to links to none of them.
    assert max(builder_edges.values()) <= 2 * MAX_NAME_FRAGMENTS * result["fragments"], builder_edges
    assert result["edges"] <= MAX_NAME_FRAGMENTS * result["fragments"]


@pytest.mark.parametrize("language", sorted(REPEATED))
def test_names_within_the_cap_still_link_and_the_edge_budget_is_recorded(language, git_repo):
    repo = _repeated_repo(git_repo, language, grouped=True)
    result, builder_edges = _run_limited(repo, "graph")
    # Each definition links to the others of its group, both ways.
    busiest = max(builder_edges.values())
    assert busiest >= result["fragments"] * (MAX_NAME_FRAGMENTS - 1) // 2, builder_edges

    # With an edge budget far below that, the builder's polls stop it and the
    # run says why.
    coverage, _ = _run_limited(repo, "context", QUORVEL_MAX_EDGE_CONTRIBUTIONS="5000")
    assert "edge_contribution_limit" in coverage["limit_reasons"]
    assert coverage["resources"]["edge_contributions"] < busiest


# Per pattern family: the changed file, its text (a line-bound reference
# opened again and again and never closed, or an opener followed by a long
# run of blanks), and whether the impact analysis is the scan to run.
UNCLOSED = {
    "c_include": ("src/a.c", "#include <a\n" * 100_000, False),
    "julia_using": ("src/a.jl", "using A\n" * 75_000, False),
    "cmake_include": ("CMakeLists.txt", "include(" + " " * 600_000, False),
    "openapi_ref": ("api/openapi.yaml", "openapi: 3.0.0\n$ref:" + " " * 600_000, False),
    "makefile_rules": ("Makefile", "a:\n" * 100_000, True),
}

_CALL = textwrap.dedent("""
    import sys
    import _quorvel as q
    root, impact = sys.argv[1], sys.argv[2] == "1"
    if impact:
        doc = q.build_impact(root, "HEAD~1..HEAD", timeout=120)
    else:
        doc = q.build_diff_context(root, "HEAD~1..HEAD", timeout=120)
    print("done")
""")

# Well above what these inputs take; well below what reading from every
# opener to the end of the file would take.
_HANG_BOUND_SECS = 30


@pytest.mark.parametrize("family", sorted(UNCLOSED))
def test_unclosed_openers_do_not_read_to_the_end_of_the_file(family, git_repo):
    path, text, impact = UNCLOSED[family]
    repo = git_repo({"README.md": "notes\n"})
    repo.commit("change", {path: text})
    try:
        done = subprocess.run([sys.executable, "-c", _CALL, repo.root, "1" if impact else "0"],
                              capture_output=True, text=True, timeout=_HANG_BOUND_SECS)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{family}: no answer within {_HANG_BOUND_SECS} s")
    assert done.returncode == 0 and done.stdout.strip() == "done", done.stderr[-2000:]


# Per shape: the files of the last commit, in which thousands of fragments
# each link to one shared target (a heading, the first citation of a key, an
# included file, a role, a subdirectory), and the calls to make. The builders
# link each reference once, so the edges grow with the input; the ranking's
# walks from those fragments all pass the shared target and each reaches the
# others, which must not be held all at once (the square of the input).
HUBS = {
    "markdown_anchor": ({"doc.md": "# A\n[x](#a)\n" * 6000}, ("context",)),
    "markdown_citation": ({"doc.md": "# A\n[@k]\n" * 6000}, ("context",)),
    "makefile_include": ({"Makefile": "".join(f"include sub.mk\nm{i}:\n\techo\n" for i in range(5000)),
                          "sub.mk": "".join(f"t{i}:\n\techo\n" for i in range(5000))}, ("context",)),
    "ansible_import_role": ({"roles/r/tasks/main.yml": "- import_role:\n    name: r\n" * 6000}, ("context",)),
    "ansible_include_tasks": ({"site.yml": "- hosts: all\n  tasks:\n" + "    - include_tasks: t.yml\n" * 6000,
                               "t.yml": "- debug: msg=x\n"}, ("context",)),
    "cmake_subdirectories": ({f"d{i}/CMakeLists.txt": "add_subdirectory(d1)\n" + "include(d1)\n" * 340
                              for i in range(300)}, ("context", "impact", "graph")),
}

# A few times the input and the call's own working set; far below the
# hundreds of megabytes that holding every walk of these inputs takes. One
# malloc arena per thread would reserve more address space than this alone.
_HUB_BUDGET = 256 << 20


@pytest.mark.parametrize("shape", sorted(HUBS))
def test_many_fragments_linking_one_target_stay_within_a_small_budget(shape, git_repo):
    files, calls = HUBS[shape]
    repo = git_repo({"README.md": "notes\n"})
    repo.commit("change", files)
    for call in calls:
        _call_limited(repo, call, _HUB_BUDGET, {"MALLOC_ARENA_MAX": "2"})



# Per shape: one changed file of a shape whose cost grew with its size times
# its depth or its number of keys. Nested tens of thousands of levels deep:
# every level visited may be a fragment of its own, and each holds the lines
# it spans (the file's size once per level). Tens of thousands of distinct
# configuration keys: each key's expression was compiled before any file was
# searched for it. The file must still parse under the budget: a parse that
# fails for want of memory falls back to plain chunks, so the fragments are
# compared with those of a call without a limit. Last, the address space
# the call may map: the parse's own budget and the module's threads fit; a
# fragment per level (tens of GB) or a compiled expression per key does not.
# Under such a limit the parses get a quarter of the room, and the room left
# when the parse starts depends on what other threads have mapped by then
# (their stacks, the tokenizer's vocabulary): the deep files' budgets leave
# their parses (some 100 MiB) room to spare either way.
DEEP = {
    "elixir_do_end": ("lib/deep.ex", "if a do\n" * 70000 + "b\n" + "end\n" * 70000, 768 << 20),
    "cmake_if_endif": ("CMakeLists.txt", "if(a)\n" * 70000 + "b()\n" + "endif()\n" * 70000, 768 << 20),
    "yaml_block_scalar_keys": ("x.yaml", "".join(f"k{i}: |\n  v\n" for i in range(60000)), 512 << 20),
}

_DEEP_CALL = textwrap.dedent("""
    import json, resource, sys
    import _quorvel as q
    def _vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    if int(sys.argv[1]):
        resource.setrlimit(resource.RLIMIT_AS, (_vm_size() + int(sys.argv[1]), resource.RLIM_INFINITY))
    doc = q.build_diff_context(sys.argv[2], "HEAD~1..HEAD", timeout=120)
    print(json.dumps([[f["path"], f["lines"]] for f in doc["fragments"]]))
""")

@pytest.mark.parametrize("shape", sorted(DEEP))
def test_deep_or_key_laden_file_parses_within_a_small_budget(shape, git_repo):
    path, text, budget_bytes = DEEP[shape]
    repo = git_repo({"README.md": "notes\n"})
    repo.commit("deep", {path: text})
    outputs = []
    for budget in (budget_bytes, 0):
        done = subprocess.run([sys.executable, "-c", _DEEP_CALL, str(budget), repo.root], capture_output=True,
                              text=True, timeout=300, env={**os.environ, "MALLOC_ARENA_MAX": "2"})
        assert done.returncode == 0, (budget, done.stderr[-2000:])
        outputs.append(json.loads(done.stdout))
    assert outputs[0] == outputs[1]
    assert any(p == path and r.startswith("1-") for p, r in outputs[0])
