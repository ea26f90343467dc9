"""What a change brings along through discovery and ranking, end to end on
small repositories made here: a changed schema pulls in the files it names,
and a changed function its callers and callees in other files, in every
scoring mode."""
import json
import os

import pytest

import _quorvel as q

RANGE = "HEAD~1..HEAD"


def discovery_sources(repo, monkeypatch, tmp_path, **kwargs):
    """The context document and, per repository file that was fragmented,
    the discovery strategy that proposed it (None for a changed file)."""
    dump = tmp_path / "provenance.jsonl"
    monkeypatch.setenv("QUORVEL_PROVENANCE_DUMP", str(dump))
    doc = q.build_diff_context(repo.root, RANGE, **kwargs)
    monkeypatch.delenv("QUORVEL_PROVENANCE_DUMP")
    sources = {}
    for line in dump.read_text().splitlines():
        record = json.loads(line)
        sources[os.path.relpath(record["path"], repo.root)] = record["discovery_source"]
    return doc, sources


# Files that share the schema's common words, so that no word of the change is
# rare enough to find the wanted files by itself.
def distractors(ext, body):
    return {f"misc/other_{i}.{ext}": body.format(i=i) for i in range(5)}


PROTO_FILES = {
    "proto/common/money.proto": ('syntax = "proto3";\npackage common;\n\n'
                                 'message Money {\n  string currency = 1;\n  int64 units = 2;\n}\n'),
    "proto/common/ids.proto": 'syntax = "proto3";\npackage common;\n\nmessage OrderId {\n  string value = 1;\n}\n',
    "proto/orders/orders.proto": ('syntax = "proto3";\npackage orders;\n\nimport "common/money.proto";\n'
                                  'import "common/ids.proto";\n\nmessage Order {\n  common.OrderId id = 1;\n'
                                  '  common.Money total = 2;\n}\n\nmessage Shipment {\n  string carrier = 1;\n'
                                  '  string tracking = 2;\n  int32 parcels = 3;\n}\n'),
    **distractors("proto", 'syntax = "proto3";\npackage misc{i};\n\nmessage Note{i} {{\n'
                           '  string carrier = 1;\n  string tracking = 2;\n  int32 parcels = 3;\n}}\n'),
}
PRISMA_CLIENT = 'import { prisma } from "../lib/prisma";\n\n'
PRISMA_FILES = {
    "prisma/schema.prisma": ('datasource db {\n  provider = "postgresql"\n  url      = env("DATABASE_URL")\n}\n\n'
                             'model Account {\n  id    Int     @id @default(autoincrement())\n'
                             '  email String  @unique\n  posts Article[]\n}\n\n'
                             'model Article {\n  id       Int     @id\n  title    String\n'
                             '  author   Account @relation(fields: [authorId], references: [id])\n'
                             '  authorId Int\n}\n'),
    "src/lib/prisma.ts": 'import { PrismaClient } from "@prisma/client";\n\nexport const prisma = new PrismaClient();\n',
    "src/account/service.ts": (PRISMA_CLIENT + 'export async function findAccount(email: string) {\n'
                               '  return prisma.account.findUnique({ where: { email } });\n}\n'),
    "src/article/service.ts": (PRISMA_CLIENT + 'export async function listArticles() {\n'
                               '  return prisma.article.findMany();\n}\n'),
    **distractors("ts", "// diff git prisma schema index model account article int default autoincrement email "
                        "string unique name posts\nexport function check{i}(id: number) {{\n  return id > {i};\n}}\n"),
}


@pytest.mark.parametrize("files, changed, edit, builder, wanted", [
    (PROTO_FILES, "proto/orders/orders.proto", ("  int32 parcels = 3;\n", "  int32 parcels = 3;\n  bool fragile = 4;\n"),
     "protobuf", {"proto/common/money.proto", "proto/common/ids.proto"}),
    (PRISMA_FILES, "prisma/schema.prisma", ("  email String  @unique\n", "  email String  @unique\n  name  String?\n"),
     "prisma", {"src/lib/prisma.ts", "src/account/service.ts", "src/article/service.ts"}),
], ids=["proto_imports", "prisma_client"])
def test_a_changed_schema_pulls_in_what_it_names(git_repo, monkeypatch, tmp_path, files, changed, edit, builder,
                                                  wanted):
    repo = git_repo(files)
    repo.commit("edit schema", {changed: files[changed].replace(*edit)})
    doc, sources = discovery_sources(repo, monkeypatch, tmp_path)
    assert {p: sources.get(p) for p in wanted} == {p: "structural" for p in wanted}
    shown = {f["path"] for f in doc["fragments"]}
    assert changed in shown and wanted <= shown
    # Without the schema's own builder the change's words alone do not find them.
    monkeypatch.setenv("QUORVEL_DISABLE_BUILDERS", builder)
    _, without = discovery_sources(repo, monkeypatch, tmp_path)
    assert not [p for p in wanted if without.get(p) == "structural"]


# A helper called from two other files, and a function whose changed lines
# call helpers in two other files; each change is one commit of its own.
CALL_PROJECTS = {
    "python": {
        "files": {
            "app/text.py": "def normalize(value):\n    cleaned = value.strip()\n    return cleaned.lower()\n",
            "app/orders.py": ("from app.text import normalize\n\n\n"
                              "def order_key(order):\n    return normalize(order.name)\n"),
            "app/users.py": "from app.text import normalize\n\n\ndef user_key(user):\n    return normalize(user.email)\n",
            "app/parse.py": "def parse_rows(blob):\n    return [line.split(',') for line in blob.splitlines()]\n",
            "app/store.py": "def save_rows(db, rows):\n    for row in rows:\n        db.insert(row)\n",
            "app/job.py": ("from app.parse import parse_rows\nfrom app.store import save_rows\n\n\n"
                           "def import_file(db, blob):\n    rows = parse_rows(blob)\n    save_rows(db, rows)\n"
                           "    return len(rows)\n"),
        },
        "helper": ("app/text.py", "normalize", "cleaned.lower()", "cleaned.casefold()",
                   {("app/orders.py", "order_key"), ("app/users.py", "user_key")}),
        "caller": ("app/job.py", "import_file", "parse_rows(blob)\n    save_rows(db, rows)",
                   "parse_rows(blob.strip())\n    save_rows(db, [r for r in rows if r])",
                   {("app/parse.py", "parse_rows"), ("app/store.py", "save_rows")}),
    },
    "typescript": {
        "files": {
            "src/text.ts": ("export function normalize(value: string): string {\n  const cleaned = value.trim();\n"
                            "  return cleaned.toLowerCase();\n}\n"),
            "src/orders.ts": ("import { normalize } from './text';\n\n"
                              "export function orderKey(order: { name: string }): string {\n"
                              "  return normalize(order.name);\n}\n"),
            "src/users.ts": ("import { normalize } from './text';\n\n"
                             "export function userKey(user: { email: string }): string {\n"
                             "  return normalize(user.email);\n}\n"),
            "src/parse.ts": ("export function parseRows(blob: string): string[][] {\n"
                             "  return blob.split('\\n').map((line) => line.split(','));\n}\n"),
            "src/store.ts": ("export function saveRows(db: { insert(r: string[]): void }, rows: string[][]): void {\n"
                             "  for (const row of rows) {\n    db.insert(row);\n  }\n}\n"),
            "src/job.ts": ("import { parseRows } from './parse';\nimport { saveRows } from './store';\n\n"
                           "export function importFile(db: { insert(r: string[]): void }, blob: string): number {\n"
                           "  const rows = parseRows(blob);\n  saveRows(db, rows);\n  return rows.length;\n}\n"),
        },
        "helper": ("src/text.ts", "normalize", "cleaned.toLowerCase()", "cleaned.toLocaleLowerCase()",
                   {("src/orders.ts", "orderKey"), ("src/users.ts", "userKey")}),
        "caller": ("src/job.ts", "importFile", "parseRows(blob);\n  saveRows(db, rows);",
                   "parseRows(blob.trim());\n  saveRows(db, rows.filter((r) => r.length > 0));",
                   {("src/parse.ts", "parseRows"), ("src/store.ts", "saveRows")}),
    },
    "go": {
        "files": {
            "go.mod": "module example.com/shop\n\ngo 1.21\n",
            "text/text.go": ("package text\n\nimport \"strings\"\n\nfunc Normalize(value string) string {\n"
                             "\tcleaned := strings.TrimSpace(value)\n\treturn strings.ToLower(cleaned)\n}\n"),
            "orders/orders.go": ("package orders\n\nimport \"example.com/shop/text\"\n\n"
                                 "func OrderKey(name string) string {\n\treturn text.Normalize(name)\n}\n"),
            "users/users.go": ("package users\n\nimport \"example.com/shop/text\"\n\n"
                               "func UserKey(email string) string {\n\treturn text.Normalize(email)\n}\n"),
            "parse/parse.go": ("package parse\n\nimport \"strings\"\n\nfunc ParseRows(blob string) [][]string {\n"
                               "\tvar rows [][]string\n\tfor _, line := range strings.Split(blob, \"\\n\") {\n"
                               "\t\trows = append(rows, strings.Split(line, \",\"))\n\t}\n\treturn rows\n}\n"),
            "store/store.go": ("package store\n\ntype DB interface{ Insert(row []string) }\n\n"
                               "func SaveRows(db DB, rows [][]string) {\n\tfor _, row := range rows {\n"
                               "\t\tdb.Insert(row)\n\t}\n}\n"),
            "job/job.go": ("package job\n\nimport (\n\t\"strings\"\n\n\t\"example.com/shop/parse\"\n"
                           "\t\"example.com/shop/store\"\n)\n\nfunc ImportFile(db store.DB, blob string) int {\n"
                           "\trows := parse.ParseRows(blob)\n\tstore.SaveRows(db, rows)\n\treturn len(rows)\n}\n"),
        },
        "helper": ("text/text.go", "Normalize", "strings.ToLower(cleaned)", "strings.ToUpper(cleaned)",
                   {("orders/orders.go", "OrderKey"), ("users/users.go", "UserKey")}),
        "caller": ("job/job.go", "ImportFile", "parse.ParseRows(blob)\n\tstore.SaveRows(db, rows)",
                   "parse.ParseRows(strings.TrimSpace(blob))\n\tstore.SaveRows(db, rows[1:])",
                   {("parse/parse.go", "ParseRows"), ("store/store.go", "SaveRows")}),
    },
}
RANGES = {"helper": "HEAD~2..HEAD~1", "caller": "HEAD~1..HEAD"}


@pytest.fixture(scope="module")
def call_repos(tmp_path_factory):
    from conftest import init_repo
    repos = {}
    for language, project in CALL_PROJECTS.items():
        repo = init_repo(tmp_path_factory.mktemp("calls") / language)
        files = dict(project["files"])
        repo.commit("initial", files)
        for change in ("helper", "caller"):
            path, _, old, new, _ = project[change]
            assert old in files[path]
            files[path] = files[path].replace(old, new)
            repo.commit(f"edit {path}", {path: files[path]})
        repos[language] = repo
    return repos


@pytest.mark.parametrize("mode", ["ego", "ppr", "bm25", "rrf", "pit"])
@pytest.mark.parametrize("change", ["helper", "caller"])
@pytest.mark.parametrize("language", list(CALL_PROJECTS))
def test_changed_function_with_its_callers_and_callees(call_repos, language, change, mode):
    path, name, _, _, neighbours = CALL_PROJECTS[language][change]
    doc = q.build_diff_context(call_repos[language].root, RANGES[change], scoring_mode=mode)
    first = doc["fragments"][0]
    assert (first["path"], first.get("symbol"), first.get("role")) == (path, name, "changed")
    assert all(f["path"] == path for f in doc["fragments"] if f.get("role"))
    shown = {(f["path"], f.get("symbol")) for f in doc["fragments"] if not f.get("role")}
    assert neighbours <= shown
    assert "coverage" not in doc  # complete
