#!/usr/bin/env python3
"""Records the goldens of the identity test (test_identity.py): every document
of the generated repository (identity_repo.py), made by the module build in
MODULE_DIR, on each number of CPUs from 1 to 8 (as many as this machine has),
with and without the limits that cut the candidates.

    python3 tests/python/identity_goldens.py MODULE_DIR

The goldens change only with a deliberate change of output (a fix that
changes what a document says), recorded with the build that makes the new
output. A change of schedule (threads, batches, the order of parallel work)
never changes them: it must give the same bytes.

Where today's documents differ by the number of workers (the byte budget
is checked before each batch of as many files as there are workers), each
distinct text is kept once, named after the smallest CPU count that makes
it. Each configuration is also run a second time on the most CPUs and
compared with the first run, so that nothing that varies from run to run
slips into the goldens.
"""
import gzip
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import identity_repo  # noqa: E402

GOLDENS = HERE / "identity_goldens"
MANIFEST = GOLDENS / "manifest.json"
MAX_CPUS = 8
# Texts above this size are stored compressed (the fragment graph).
COMPRESS_ABOVE = 256 * 1024


def cpu_sets(counts):
    cpus = sorted(os.sched_getaffinity(0))
    return {n: cpus[:n] for n in counts if n <= len(cpus)}


def read_golden(name: str) -> str:
    data = (GOLDENS / name).read_bytes()
    if name.endswith(".gz"):
        data = gzip.decompress(data)
    return data.decode("utf-8")


def _write(name: str, text: str) -> None:
    data = text.encode("utf-8")
    if name.endswith(".gz"):
        data = gzip.compress(data, 9, mtime=0)
    (GOLDENS / name).write_bytes(data)


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    module_dir = str(Path(argv[0]).resolve())
    sets = cpu_sets(range(1, MAX_CPUS + 1))
    with tempfile.TemporaryDirectory(prefix="quorvel-identity-") as tmp:
        root = Path(tmp) / "depot"
        head = identity_repo.build_repository(root)
        manifest = {"range": identity_repo.RANGE, "head": head, "cpu_counts": sorted(sets), "goldens": {}}
        texts = {}
        for config in identity_repo.CONFIGS:
            runs = {}
            for n, cpus in sets.items():
                runs[n] = identity_repo.run_child(module_dir, cpus, str(root), f"{tmp}/cache-{config}-{n}", config)
                print(f"{config}: {n} CPU(s) done", file=sys.stderr)
            most = max(sets)
            again = identity_repo.run_child(module_dir, sets[most], str(root), f"{tmp}/cache-{config}-again", config)
            for case, text in again.items():
                if text != runs[most][case]:
                    print(f"{config}/{case} differs between two runs on {most} CPUs: normalise what varies",
                          file=sys.stderr)
                    return 1
            for case in runs[most]:
                by_text = {}
                for n in sorted(runs):
                    by_text.setdefault(runs[n][case], n)
                entry = {}
                for n in sorted(runs):
                    text = runs[n][case]
                    suffix = ".txt" if case.endswith("markdown") else ".json"
                    tag = "" if len(by_text) == 1 else f".{by_text[text]}cpu"
                    name = f"{config}.{case}{tag}{suffix}"
                    if len(text.encode("utf-8")) > COMPRESS_ABOVE:
                        name += ".gz"
                    entry[str(n)] = name
                    texts[name] = text
                manifest["goldens"].setdefault(config, {})[case] = entry
    shutil.rmtree(GOLDENS, ignore_errors=True)
    GOLDENS.mkdir()
    for name, text in texts.items():
        _write(name, text)
    MANIFEST.write_text(json.dumps(manifest, indent=1, sort_keys=True) + "\n", encoding="utf-8")
    print(f"{len(texts)} goldens written to {GOLDENS}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
