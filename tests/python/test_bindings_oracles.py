"""Our module resolution and import collection against the TypeScript
compiler, and our Go import paths against `go list`, on small fixtures where
each specifier can name one file only."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from binding_probe import needs_hook, probe
from conftest import require_tool

pytestmark = needs_hook

SOURCE_DIR = Path(os.environ.get("QUORVEL_SOURCE_DIR", Path(__file__).resolve().parents[2]))


@pytest.fixture(scope="module")
def node() -> str:
    """Node.js with the project's typescript package (npm ci installs it)."""
    node = require_tool("node")
    done = subprocess.run([node, "-e", "require('typescript')"], cwd=SOURCE_DIR, capture_output=True, text=True)
    assert done.returncode == 0, f"the typescript package is not installed (npm ci): {done.stderr}"
    return node

TS_FILES = {
    "tsconfig.base.json": """{
      // shared settings
      "compilerOptions": {
        "baseUrl": ".",
        "paths": {
          "@app/*": ["src/app/*"],
          "@core": ["src/core/index.ts"],
          "lib/*": ["libs/*", "fallback/*"], /* tried in order */
        },
      },
    }""",
    "tsconfig.json": '{"extends": "./tsconfig.base.json", "compilerOptions": {"module": "commonjs"}}',
    "apps/web/tsconfig.json": """{"extends": "../../tsconfig.base.json",
      "compilerOptions": {"baseUrl": "./src", "paths": {"~/*": ["./*"]}}}""",
    "src/main.ts": "",
    "src/rel.tsx": "",
    "src/util/index.ts": "",
    "src/app/views.ts": "",
    "src/core/index.ts": "",
    "libs/only.ts": "",
    "fallback/fb.ts": "",
    "apps/web/src/page.ts": "",
    "apps/web/src/comp/button.ts": "",
    "packages/ui/package.json": '{"name": "ui-kit", "main": "src/index.ts", "types": "src/index.ts"}',
    "packages/ui/src/index.ts": "",
    "packages/ui/extra.ts": "",
    "types/shape.d.ts": "",
}

TS_QUERIES = [
    ["src/main.ts", "./util"],
    ["src/main.ts", "./rel"],
    ["src/main.ts", "../types/shape"],
    ["src/main.ts", "@app/views"],
    ["src/main.ts", "@core"],
    ["src/main.ts", "lib/only"],
    ["src/main.ts", "lib/fb"],
    ["src/main.ts", "src/app/views"],
    ["src/main.ts", "./missing"],
    ["src/app/views.ts", "../util"],
    ["apps/web/src/page.ts", "~/comp/button"],
    ["apps/web/src/page.ts", "comp/button"],
    ["apps/web/src/page.ts", "@core"],
    ["src/main.ts", "ui-kit"],
    ["src/main.ts", "ui-kit/extra"],
]

TS_RESOLVER = r"""
const ts = require('typescript');
const path = require('path');
const fs = require('fs');
const [root, queries] = JSON.parse(fs.readFileSync(0, 'utf8'));
function optionsFor(importer) {
  let dir = path.dirname(path.join(root, importer));
  while (true) {
    const candidate = path.join(dir, 'tsconfig.json');
    if (fs.existsSync(candidate)) {
      const read = ts.readConfigFile(candidate, ts.sys.readFile);
      const parsed = ts.parseJsonConfigFileContent(read.config, ts.sys, dir);
      return Object.assign(parsed.options, {moduleResolution: ts.ModuleResolutionKind.Node10});
    }
    if (dir === root) return {moduleResolution: ts.ModuleResolutionKind.Node10};
    dir = path.dirname(dir);
  }
}
const out = queries.map(([importer, spec]) => {
  const r = ts.resolveModuleName(spec, path.join(root, importer), optionsFor(importer), ts.sys);
  const file = r.resolvedModule && r.resolvedModule.resolvedFileName;
  return file ? path.relative(root, fs.realpathSync(file)) : null;
});
process.stdout.write(JSON.stringify(out));
"""


def run_node(node: str, script: str, payload) -> object:
    done = subprocess.run([node, "-e", script], cwd=SOURCE_DIR, input=json.dumps(payload), capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout)


def test_module_resolution_agrees_with_typescript(tmp_path, node):
    root = tmp_path.resolve()
    for rel, text in TS_FILES.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    # The compiler finds workspace packages where a package manager links them.
    (root / "node_modules").mkdir()
    (root / "node_modules" / "ui-kit").symlink_to(root / "packages" / "ui")
    oracle = run_node(node, TS_RESOLVER, [str(root), TS_QUERIES])
    ours = probe("resolve", root=str(root), files=list(TS_FILES), queries=TS_QUERIES)
    for query, want, got in zip(TS_QUERIES, oracle, ours):
        if want is None:
            assert got["kind"] != "resolved", (query, got)
        else:
            assert got == {"kind": "resolved", "paths": [want]}, (query, want, got)
    # Only ./missing and @core under apps/web (whose own paths replace the
    # inherited ones) find nothing: the table exercises real resolutions.
    assert sum(w is None for w in oracle) == 2


PREPROCESS = r"""
const ts = require('typescript');
const fs = require('fs');
const texts = JSON.parse(fs.readFileSync(0, 'utf8'));
process.stdout.write(JSON.stringify(texts.map(t => ts.preProcessFile(t, true, true).importedFiles.map(f => f.fileName))));
"""

JS_SOURCES = [
    "import React, { useState as useS, type Props } from 'react';\nimport * as ns from './x';\n",
    "import {\n  a,\n  b as c,\n} from './multi'\nexport * from './all'\nexport {\n  y,\n} from \"./re\"\n",
    "const { p, q: r } = require('./lib')\nconst lib2 = require(\"./lib2\")\n",
    "import Def, * as both from './both'\nimport type { T } from './types'\n",
    "async function f() {\n  const m = await import('./lazy')\n}\n",
]


def test_import_specifiers_agree_with_typescript(node):
    oracle = run_node(node, PREPROCESS, JS_SOURCES)
    for text, want in zip(JS_SOURCES, oracle):
        got = probe("js_imports", text=text)
        specifiers = {m for m, _ in got["bindings"].values()} | set(got["star_modules"])
        assert specifiers == set(want), (text, want, got)


# ---- Go import paths against go list ----

GO_FILES = {
    "go.mod": "module example.com/mod // the main module\n\ngo 1.21\n",
    "main.go": "package main\n\nfunc main() {}\n",
    "a/a.go": "package a\n",
    "a/b/b.go": "package b\n",
    "internal/x/x.go": "package x\n",
    "sub/go.mod": "module \"other.org/sub\"\n\ngo 1.21\n",
    "sub/s.go": "package sub\n",
    "sub/y/y.go": "package y\n",
}


def test_go_import_paths_agree_with_go_list(tmp_path):
    go = require_tool("go")
    root = tmp_path.resolve()
    for rel, text in GO_FILES.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    env = {**os.environ, "GOFLAGS": "-mod=mod", "GOPROXY": "off", "GOTOOLCHAIN": "local", "GOWORK": "off",
           "GOCACHE": str(tmp_path / "gocache"), "GOPATH": str(tmp_path / "gopath")}
    listed = {}
    for module_dir in (root, root / "sub"):
        done = subprocess.run([go, "list", "-f", "{{.Dir}}\t{{.ImportPath}}", "./..."], cwd=module_dir, env=env,
                              capture_output=True, text=True, check=True)
        for line in done.stdout.splitlines():
            directory, import_path = line.split("\t")
            listed[os.path.relpath(directory, root).replace(os.sep, "/").replace(".", "", 1) if directory == str(root)
                   else os.path.relpath(directory, root).replace(os.sep, "/")] = import_path
    assert len(listed) == 6
    dirs = sorted(listed)
    ours = probe("go_import_paths", root=str(root), dirs=dirs)
    assert dict(zip(dirs, ours)) == listed
