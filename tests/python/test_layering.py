"""Engine folders include only folders at their own level or below:
Python surface -> hook -> pipeline and documents -> selection -> ranking ->
graph and edges -> name binding -> parsing -> repository -> core and util."""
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
