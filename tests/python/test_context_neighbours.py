"""What a change brings along through discovery and ranking, end to end on
small repositories made here: a changed schema pulls in the files it names."""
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
