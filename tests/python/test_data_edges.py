"""Semantic edges end to end: a small project per ecosystem goes through
git, the parsers and every registered builder (`build_project_graph`), and
the files each builder links must be linked by it: present with the
builder, absent when the builder is switched off by name. Faults met on
real projects add pairs that must never be linked."""
import json

import pytest

import _quorvel as q

PROJECTS = {
    "terraform": (
        {
            "infra/main.tf": 'module "net" {\n  source = "./modules/net"\n  region = var.region\n}\n',
            "infra/variables.tf": 'variable "region" {\n  default = "eu"\n}\n',
            "infra/modules/net/main.tf": 'resource "cloud_network" "main" {\n  cidr = "10.0.0.0/16"\n}\n',
        },
        {("infra/main.tf", "infra/variables.tf"), ("infra/main.tf", "infra/modules/net/main.tf")},
    ),
    "bazel": (
        {
            "WORKSPACE": 'workspace(name = "demo")\n',
            "app/BUILD": 'load("//tools:defs.bzl", "app_rule")\n\napp_rule(\n    name = "app",\n'
                         '    srcs = ["main.cc"],\n    deps = ["//lib:util"],\n)\n',
            "app/main.cc": "int main() { return 0; }\n",
            "tools/defs.bzl": "def app_rule(name, srcs, deps):\n    native.cc_binary(name = name, srcs = srcs)\n",
            "lib/BUILD": 'cc_library(name = "util")\n',
        },
        {("app/BUILD", "tools/defs.bzl"), ("app/BUILD", "app/main.cc"), ("app/BUILD", "lib/BUILD")},
    ),
    "ansible": (
        {
            "site.yml": "- hosts: all\n  roles:\n    - web\n  tasks:\n    - include_tasks: setup.yml\n",
            "setup.yml": "- name: prepare\n  debug:\n    msg: ready\n",
            "roles/web/tasks/main.yml": "- name: install\n  package:\n    name: nginx\n",
        },
        {("site.yml", "setup.yml"), ("site.yml", "roles/web/tasks/main.yml")},
    ),
    "openapi": (
        {
            "api/openapi.yaml": "openapi: 3.0.3\ninfo:\n  title: Pets\n  version: '1'\npaths:\n  /pets:\n    get:\n"
                                "      responses:\n        '200':\n          content:\n            application/json:\n"
                                "              schema:\n                $ref: '#/components/schemas/Pet'\n"
                                "        default:\n          $ref: 'common.yaml#/components/responses/Error'\n"
                                "components:\n  schemas:\n    Pet:\n      type: object\n",
            "api/common.yaml": "components:\n  responses:\n    Error:\n      description: failure\n",
        },
        {("api/openapi.yaml", "api/openapi.yaml"), ("api/openapi.yaml", "api/common.yaml")},
    ),
    "graphql": (
        {
            "schema/user.graphql": "type User {\n  id: ID!\n  posts: [Post!]!\n}\n",
            "schema/post.graphql": "type Post {\n  id: ID!\n  author: User!\n}\n",
        },
        {("schema/user.graphql", "schema/post.graphql"), ("schema/post.graphql", "schema/user.graphql")},
    ),
    "protobuf": (
        {
            "proto/api.proto": 'syntax = "proto3";\n\nimport "common/types.proto";\n\n'
                               "service Billing {\n  rpc Charge(Money) returns (Money);\n}\n",
            "proto/common/types.proto": 'syntax = "proto3";\n\nmessage Money {\n  int64 cents = 1;\n}\n',
        },
        {("proto/api.proto", "proto/common/types.proto")},
    ),
    "dbt": (
        {
            "models/orders.sql": "select o.*, {{ cents_to_dollars('amount') }} as dollars\n"
                                 "from {{ ref('customers') }} c\n",
            "models/customers.sql": "{{ config(materialized='view') }}\nselect 1 as id\n",
            "macros/cents.sql": "{% macro cents_to_dollars(column) %}\n  ({{ column }} / 100)\n{% endmacro %}\n",
        },
        {("models/orders.sql", "models/customers.sql"), ("models/orders.sql", "macros/cents.sql")},
    ),
    "sql": (
        {
            "db/schema.sql": "CREATE TABLE orders (\n  id INT PRIMARY KEY\n);\n",
            "db/items.sql": "CREATE TABLE items (\n  order_id INT REFERENCES orders(id)\n);\n",
            "queries/report.sql": "SELECT count(*)\nFROM orders;\n",
        },
        {("db/items.sql", "db/schema.sql"), ("queries/report.sql", "db/schema.sql")},
    ),
    "prisma": (
        {
            "prisma/schema.prisma": "model User {\n  id    Int    @id\n  posts Post[]\n}\n\n"
                                    "model Post {\n  id       Int  @id\n  author   User @relation(fields: [authorId], "
                                    "references: [id])\n  authorId Int\n}\n",
            "src/users.ts": "import { PrismaClient } from '@prisma/client'\nconst prisma = new PrismaClient()\n"
                            "export const users = () => prisma.user.findMany()\n",
        },
        {("src/users.ts", "prisma/schema.prisma"), ("prisma/schema.prisma", "prisma/schema.prisma")},
    ),
    "css": (
        {
            "web/main.scss": "@use 'theme';\n@import 'reset.css';\n\nbody { color: theme.$fg; }\n",
            "web/_theme.scss": "$fg: #222;\n",
            "web/reset.css": "* { margin: 0; }\n",
        },
        {("web/main.scss", "web/_theme.scss"), ("web/main.scss", "web/reset.css")},
    ),
}

# The builders whose edges could stand in for the one under test.
QUIET = "tags,lexical,cochange"


def semantic_file_pairs(root, category="semantic"):
    doc = json.loads(q.graph_to_json_string(q.build_project_graph(root), "fragment"))
    path_of = {n["id"]: n["path"] for n in doc["nodes"]}
    return {(path_of[e["source"]], path_of[e["target"]]) for e in doc["edges"] if e["category"] == category}


@pytest.mark.parametrize("builder", sorted(PROJECTS))
def test_each_builder_links_the_files_of_its_project(builder, git_repo, monkeypatch):
    files, expected = PROJECTS[builder]
    repo = git_repo(files)
    monkeypatch.setenv("QUORVEL_DISABLE_BUILDERS", QUIET)
    with_builder = semantic_file_pairs(repo.root)
    assert expected <= with_builder, sorted(with_builder)
    monkeypatch.setenv("QUORVEL_DISABLE_BUILDERS", QUIET + "," + builder)
    assert not expected & semantic_file_pairs(repo.root)


# Faults found on real projects: (builder, edge category, files, pairs the
# builder must link, pairs it must never link).
FAULTS = {
    # The pipeline hands the builder root-joined paths.
    "cargo root-joined paths": (
        "cargo", "semantic",
        {
            "Cargo.toml": '[package]\nname = "app"\n\n[dependencies]\nutil = { path = "crates/util" }\n',
            "src/main.rs": "fn main() {}\n",
            "src/lib.rs": "pub fn run() {}\n",
            "crates/util/Cargo.toml": '[package]\nname = "util"\n',
            "crates/util/src/lib.rs": "pub fn help() {}\n",
        },
        {("Cargo.toml", "src/main.rs"), ("Cargo.toml", "src/lib.rs"), ("Cargo.toml", "crates/util/Cargo.toml"),
         ("crates/util/Cargo.toml", "crates/util/src/lib.rs")},
        set(),
    ),
    # Charts keep their defines in templates/_helpers.tpl; a .tpl outside a
    # chart's templates/ directory stays out.
    "helm helpers": (
        "helm", "config",
        {
            "web/Chart.yaml": "apiVersion: v2\nname: web\nversion: 0.1.0\n",
            "web/values.yaml": "replicaCount: 1\n",
            "web/templates/_helpers.tpl": '{{- define "web.fullname" -}}\n{{ .Release.Name }}-web\n{{- end }}\n',
            "web/templates/deployment.yaml": 'kind: Deployment\nmetadata:\n  name: {{ include "web.fullname" . }}\n',
            "loose/templates/_other.tpl": '{{- define "web.fullname" -}}\nloose\n{{- end }}\n',
        },
        {("web/templates/deployment.yaml", "web/templates/_helpers.tpl")},
        {("web/templates/deployment.yaml", "loose/templates/_other.tpl")},
    ),
    # Only __init__ stands for its package in Python.
    "python mod.py": (
        "python", "semantic",
        {
            "pkg/__init__.py": "VERSION = 1\n",
            "pkg/mod.py": "def run():\n    return 1\n",
            "pkg/other.py": "def other():\n    return 2\n",
            "app.py": "import pkg.mod\nimport pkg.other\n",
        },
        {("app.py", "pkg/mod.py"), ("app.py", "pkg/other.py"), ("app.py", "pkg/__init__.py")},
        set(),
    ),
    # A body or comment line that calls a function is no definition of it.
    "c callers": (
        "cfamily", "semantic",
        {
            "list.c": "int listLength(struct list *l) {\n    return l->len;\n}\n",
            "a.c": "int countA(struct list *l) {\n    return listLength(l);\n}\n",
            "b.c": "/*\n * listLength(l) counts the nodes\n */\nint countB(struct list *l) {\n    int n = 0;\n"
                   "    n += listLength(l);\n    return n;\n}\n",
            "c.c": "int countC(struct list *l) {\n    int n = listLength(l);\n    return n;\n}\n",
        },
        {("a.c", "list.c"), ("b.c", "list.c"), ("c.c", "list.c")},
        {("c.c", "a.c"), ("c.c", "b.c"), ("a.c", "b.c"), ("b.c", "a.c")},
    ),
    # A method declaration is no call of its name.
    "go methods": (
        "go", "semantic",
        {
            "go.mod": "module example.com/m\n\ngo 1.21\n",
            "a/a.go": "package a\n\ntype A struct{}\n\nfunc New() *A {\n\treturn &A{}\n}\n\n"
                      "func (r *A) Copy() *A {\n\treturn r\n}\n",
            "b/b.go": "package b\n\ntype B struct{}\n\nfunc (r *B) Copy() *B {\n\treturn r\n}\n",
            "c/c.go": 'package c\n\nimport "example.com/m/a"\n\nfunc Use() *a.A {\n\treturn a.New()\n}\n',
        },
        {("c/c.go", "a/a.go")},
        {("a/a.go", "b/b.go"), ("b/b.go", "a/a.go")},
    ),
}

# Structural builders too: they link files of one directory.
FAULT_QUIET = QUIET + ",sibling,containment,test"


@pytest.mark.parametrize("case", sorted(FAULTS))
def test_builders_link_what_real_projects_need_and_nothing_else(case, git_repo, monkeypatch):
    builder, category, files, linked, never = FAULTS[case]
    repo = git_repo(files)
    monkeypatch.setenv("QUORVEL_DISABLE_BUILDERS", FAULT_QUIET)
    with_builder = semantic_file_pairs(repo.root, category)
    assert linked <= with_builder, sorted(with_builder)
    assert not never & with_builder, sorted(never & with_builder)
    monkeypatch.setenv("QUORVEL_DISABLE_BUILDERS", FAULT_QUIET + "," + builder)
    assert not linked & semantic_file_pairs(repo.root, category)
