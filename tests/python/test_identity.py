"""The engine's documents do not depend on how its work is scheduled: on a
generated repository of several languages (identity_repo.py), the context
document in every scoring mode and under a token budget, the locate
document, the impact report (JSON and markdown) and the fragment graph of
`build_project_graph` are byte for byte the goldens, on 1, 2 and all
available CPUs (at most 8), with and without a byte budget and a fragment
limit that cut the candidates.

The goldens (identity_goldens/) were recorded by identity_goldens.py with the
build before the schedule changed; they change only with a deliberate change
of output. Each run is a child process restricted to its CPUs before it
imports the module, so that the worker pool sizes itself to them; with fewer
CPUs available the sets collapse into fewer runs.
"""
import difflib
import json
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import _quorvel
import identity_goldens
import identity_repo

MANIFEST = json.loads(identity_goldens.MANIFEST.read_text(encoding="utf-8"))
RECORDED = MANIFEST["cpu_counts"]


def _cpu_sets() -> dict[int, list[int]]:
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({1, 2, min(len(cpus), max(RECORDED))} & set(range(1, len(cpus) + 1)))
    return {n: cpus[:n] for n in counts}


CPU_SETS = _cpu_sets()
RUNS = [(config, n) for config in identity_repo.CONFIGS for n in CPU_SETS]


@pytest.fixture(scope="module")
def documents(tmp_path_factory):
    """The documents of every run, made side by side in child processes."""
    tmp = tmp_path_factory.mktemp("identity")
    root = tmp / "depot"
    head = identity_repo.build_repository(root)
    assert head == MANIFEST["head"], "the generated repository changed: its goldens no longer apply"
    module_dir = str(Path(_quorvel.__file__).resolve().parent)

    def run(key):
        config, n = key
        return identity_repo.run_child(module_dir, CPU_SETS[n], str(root), str(tmp / f"cache-{config}-{n}"), config)

    with ThreadPoolExecutor(len(RUNS)) as pool:
        return dict(zip(RUNS, pool.map(run, RUNS)))


@pytest.mark.parametrize("config,cpus", RUNS, ids=[f"{c}-{n}cpu" for c, n in RUNS])
def test_documents_match_the_goldens(documents, config, cpus):
    assert cpus in RECORDED, f"no goldens for {cpus} CPUs (recorded for {RECORDED})"
    goldens = MANIFEST["goldens"][config]
    made = documents[(config, cpus)]
    assert sorted(made) == sorted(goldens)
    failures = []
    for case, by_count in sorted(goldens.items()):
        expected = identity_goldens.read_golden(by_count[str(cpus)])
        if made[case] != expected:
            diff = difflib.unified_diff(expected.splitlines(), made[case].splitlines(), "golden", "made",
                                        lineterm="", n=2)
            failures.append(f"{case}:\n" + "\n".join(list(diff)[:60]))
    assert not failures, "documents differ from the goldens:\n" + "\n\n".join(failures)


def test_the_limits_cut_the_candidates(documents):
    # The limited configuration must really limit, or it proves nothing.
    n = max(CPU_SETS)
    doc = json.loads(documents[("limited", n)]["context_ego"])
    assert set(doc["coverage"]["limit_reasons"]) >= {"fragment_limit", "total_byte_limit"}
    full = json.loads(documents[("unlimited", n)]["context_ego"])
    assert doc["coverage"]["resources"]["parsed_files"] < full["coverage"]["resources"]["parsed_files"]
