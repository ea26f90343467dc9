// The fan-out of the builders' definition indexes: a name defined by more
// fragments than kMaxNameFragments links to none of them, however few files
// hold them, so that one file of many repeated definitions does not link each
// use to each definition; and a fragment that links to a whole group (an
// import of a package, a module's files) reaches a bounded number of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "edges/config_edges/build_system.h"
#include "edges/config_edges/helm.h"
#include "edges/document/mod.h"
#include "edges/helpers_fanout.h"
#include "edges/helpers_references.h"
#include "edges/semantic/ansible.h"
#include "edges/semantic/c_family.h"
#include "edges/semantic/dart.h"
#include "edges/semantic/dotnet.h"
#include "edges/semantic/elixir.h"
#include "edges/semantic/erlang.h"
#include "edges/semantic/go.h"
#include "edges/semantic/graphql.h"
#include "edges/semantic/javascript.h"
#include "edges/semantic/julia.h"
#include "edges/semantic/jvm.h"
#include "edges/semantic/lua.h"
#include "edges/semantic/protobuf.h"
#include "edges/semantic/python.h"
#include "edges/semantic/ruby.h"
#include "edges/semantic/rust_lang.h"
#include "edges/semantic/shell.h"
#include "edges/semantic/sql.h"
#include "edges/semantic/swift.h"
#include "edges/semantic/terraform.h"
#include "semantic_test_support.h"
#include "util/text.h"

namespace quorvel {
namespace {

using semantic_test::Row;
using semantic_test::fragments;

// Lines between the starts of the definers of one file.
constexpr uint32_t kStride = 10;

TEST(EdgesFanOut, NamesOfTooManyFragmentsAreEmptied) {
  NameMap index;
  const auto id = [](const char* path, uint32_t start) { return FragmentId::make(path, start, start); };
  for (uint32_t i = 0; i < kMaxNameFragments; ++i) index["kept"].push_back(id("a.x", i + 1));
  for (uint32_t i = 0; i <= kMaxNameFragments; ++i) index["crowded"].push_back(id("a.x", i + 1));
  // Repeats of one fragment count once.
  for (uint32_t i = 0; i < 3 * kMaxNameFragments; ++i) index["repeated"].push_back(id("a.x", 1 + i % 2));
  for (int i = 0; i < 9; ++i) index["nine_files"].push_back(id(("f" + std::to_string(i)).c_str(), 1));

  NameMap ambiguous = index;
  drop_ambiguous_names(ambiguous);
  EXPECT_EQ(ambiguous["kept"].size(), kMaxNameFragments);
  EXPECT_TRUE(ambiguous["crowded"].empty());
  EXPECT_EQ(ambiguous["repeated"].size(), 3 * kMaxNameFragments);
  EXPECT_TRUE(ambiguous["nine_files"].empty());

  NameMap crowded = index;
  drop_crowded_names(crowded);
  EXPECT_EQ(crowded["kept"].size(), kMaxNameFragments);
  EXPECT_TRUE(crowded["crowded"].empty());
  EXPECT_EQ(crowded["nine_files"].size(), 9u);
}

// One builder's case: `count` fragments of `file` each holding `definition`
// (labelled `label` when given), and a user fragment that refers to the name.
struct Case {
  const char* what;
  std::function<std::unique_ptr<EdgeBuilder>()> make;
  std::string file;
  std::string definition;
  Row user;
  std::optional<std::string> label = std::nullopt;
};

// Whether the user links to the first definer when `count` fragments define
// the name.
bool links_first_definer(const Case& c, uint32_t count) {
  std::vector<Row> rows;
  for (uint32_t i = 0; i < count; ++i) {
    Row r{c.file, c.definition, 1 + i * kStride};
    r.label = c.label;
    rows.push_back(std::move(r));
  }
  rows.push_back(c.user);
  const EdgeMap edges = c.make()->build(fragments(rows), std::nullopt);
  return semantic_test::weight(edges, c.user.path + ":" + std::to_string(c.user.start), c.file + ":1").has_value();
}

// Past the definers of the definition file, for a user in that same file.
constexpr uint32_t kAfterDefiners = 1 + (kMaxNameFragments + 1) * kStride;

// A definition and a use of one name per builder with a definition index.
std::vector<Case> definer_cases() {
  const uint32_t after = kAfterDefiners;
  return {
      {"graphql", make_graphql_edge_builder, "schema/a.graphql", "type User {\n  id: ID\n}",
       {"schema/b.graphql", "type Post {\n  author: User\n}"}},
      {"elixir", make_elixir_edge_builder, "lib/repo.ex", "defmodule App.Repo do\nend",
       {"lib/use.ex", "defmodule Use do\n  alias App.Repo\nend"}},
      {"scala", make_jvm_edge_builder, "src/Widget.scala", "object Widget", {"src/Use.scala", "class Use extends Widget"}},
      {"java", make_jvm_edge_builder, "src/Widget.java", "class Widget {}",
       {"src/Use.java", "class Use extends Widget {}"}},
      {"go", make_go_edge_builder, "pkg/a.go", "func Helper() {}", {"pkg/b.go", "func Use() { Helper() }"}},
      {"python", make_python_edge_builder, "pkg/a.py", "def helper():\n    pass",
       {"pkg/b.py", "def use():\n    return helper()"}},
      {"javascript", make_javascript_edge_builder, "src/a.js", "function helper() {}",
       {"src/b.js", "function use() { helper() }"}},
      {"rust", make_rust_edge_builder, "src/a.rs", "fn helper() {}", {"src/b.rs", "fn use_it() { helper() }"}},
      {"c", make_cfamily_edge_builder, "src/a.c", "int helper(int x) {", {"src/b.c", "int run(void) { return helper(1); }"}},
      {"swift", make_swift_edge_builder, "a.swift", "class Widget {}", {"b.swift", "class Use: Widget {}"}},
      {"ruby", make_ruby_edge_builder, "a.rb", "class Widget\nend", {"b.rb", "class Use < Widget\nend"}},
      {"lua", make_lua_edge_builder, "a.lua", "function helper() end", {"b.lua", "function run() helper() end"}},
      {"protobuf", make_protobuf_edge_builder, "a.proto", "message Money {}",
       {"b.proto", "message Order {\n  Money total = 1;\n}"}},
      {"sql", make_sql_edge_builder, "a.sql", "CREATE TABLE orders (id INT);", {"b.sql", "SELECT * FROM orders;"}},
      {"terraform", make_terraform_edge_builder, "infra/vars.tf", "variable \"region\" {}",
       {"infra/main.tf", "x = var.region"}},
      {"dotnet", make_dotnet_edge_builder, "A.cs", "class Widget {}", {"B.cs", "class Use : Widget {}"}},
      {"shell", make_shell_edge_builder, "bin/a.sh", "helper() { :; }", {"bin/a.sh", "helper", after},
       "helper"},
      {"dart", make_dart_edge_builder, "lib/a.dart", "class Widget {}", {"lib/b.dart", "class Use extends Widget {}"}},
      {"erlang", make_erlang_edge_builder, "src/a.erl", "helper(X) -> X.", {"src/b.erl", "run() -> helper(1)."}},
      {"julia", make_julia_edge_builder, "src/a.jl", "function helper() end",
       {"src/b.jl", "function run() helper() end"}},
      {"helm", make_helm_edge_builder, "c/templates/_helpers.tpl", "{{- define \"handler\" -}}x{{- end -}}",
       {"c/templates/t.yaml", "{{ include \"handler\" . }}"}},
  };
}

TEST(EdgesFanOut, ANameDefinedByTooManyFragmentsOfOneFileLinksNowhere) {
  for (const Case& c : definer_cases()) {
    EXPECT_TRUE(links_first_definer(c, kMaxNameFragments)) << c.what;
    EXPECT_FALSE(links_first_definer(c, kMaxNameFragments + 1)) << c.what;
  }
}

// Whether the user links to the outermost of `count` nested definers: each
// holds the definitions of all the definers within it and one of its own.
bool links_outermost_nested_definer(const Case& c, uint32_t count) {
  std::vector<Row> rows;
  std::string text = c.definition;
  for (uint32_t level = count; level-- > 0;) {
    Row r{c.file, text, 1 + level};
    r.label = c.label;
    rows.push_back(std::move(r));
    text = c.definition + "\n" + text;
  }
  std::reverse(rows.begin(), rows.end());
  rows.push_back(c.user);
  const EdgeMap edges = c.make()->build(fragments(rows), std::nullopt);
  return semantic_test::weight(edges, c.user.path + ":" + std::to_string(c.user.start), c.file + ":1").has_value();
}

// Nested definers, each holding every definition within it (the fragments of
// nested modules or classes), count once each: the name links as long as it
// has no more definers than the flat file, whose edges the old indexes gave.
TEST(EdgesFanOut, NestedDefinersCountOnceEach) {
  for (const Case& c : definer_cases()) {
    if (c.user.path == c.file) continue;  // a user past the definers of its own file
    EXPECT_TRUE(links_outermost_nested_definer(c, kMaxNameFragments)) << c.what;
    EXPECT_FALSE(links_outermost_nested_definer(c, kMaxNameFragments + 1)) << c.what;
  }
}

// The index of names defined by nested fragments, where each fragment
// defines its own name and holds those of the fragments within it: listed
// in full, name j lists j + 1 fragments, the index the square of the depth.
// It keeps one entry per fragment per name and no more than the fragments
// that drop a name, and reads, once pruned, as the full index does.
TEST(EdgesFanOut, TheIndexOfNestedDefinitionsStaysLinear) {
  constexpr uint32_t kDepth = 300;
  NameMap index, full;
  for (uint32_t k = 0; k < kDepth; ++k) {
    std::unordered_set<std::string> names;
    for (uint32_t j = k; j < kDepth; ++j) names.insert("Name" + std::to_string(j));
    names.insert("name" + std::to_string(k));  // the same name as written otherwise
    const FragmentId id = FragmentId::make("lib/deep.ex", 1 + k, 2 * kDepth - k);
    for (const std::string& name : names) full[to_lower(name)].push_back(id);
    index_names(index, std::move(names), id);
  }
  size_t entries = 0;
  for (const auto& [name, ids] : index) entries += ids.size();
  EXPECT_LE(entries, kDepth * (kMaxNameFragments + 1));
  drop_ambiguous_names(index);
  drop_ambiguous_names(full);
  ASSERT_EQ(index.size(), full.size());
  for (auto& [name, ids] : full) {
    // The full index lists a fragment once per spelling of the name.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(index[name], ids) << name;
  }
}

// The targets that one fragment reaches in a map.
size_t targets_of(const EdgeMap& edges, const std::string& path) {
  size_t n = 0;
  for (const auto& [pair, w] : edges) n += pair.source.path_str() == path;
  return n;
}

TEST(EdgesFanOut, AFragmentLinkingToAWholeGroupReachesABoundedPart) {
  const uint32_t members = 3 * kMaxNameFragments;
  // A wildcard import of a package of many fragments (each of its own file).
  std::vector<Row> jvm;
  for (uint32_t i = 0; i < members; ++i)
    jvm.push_back({"src/p/C" + std::to_string(i) + ".java", "package com.acme;\nclass C" + std::to_string(i) + " {}"});
  jvm.push_back({"src/Use.java", "import com.acme.*;\nclass Use {}"});
  const EdgeMap jvm_edges = make_jvm_edge_builder()->build(fragments(jvm), std::nullopt);
  EXPECT_GT(targets_of(jvm_edges, "src/Use.java"), 0u);
  EXPECT_LE(targets_of(jvm_edges, "src/Use.java"), kMaxNameFragments);

  // A using of a namespace of many fragments.
  std::vector<Row> net;
  for (uint32_t i = 0; i < members; ++i)
    net.push_back({"src/C" + std::to_string(i) + ".cs", "namespace Acme.Core\n{\n  class C" + std::to_string(i) + " {}\n}"});
  net.push_back({"src/Use.cs", "using Acme.Core;\nclass Use {}"});
  const EdgeMap net_edges = make_dotnet_edge_builder()->build(fragments(net), std::nullopt);
  EXPECT_GT(targets_of(net_edges, "src/Use.cs"), 0u);
  EXPECT_LE(targets_of(net_edges, "src/Use.cs"), kMaxNameFragments);

  // A module source whose files hold many fragments: one per file.
  std::vector<Row> tf;
  for (uint32_t i = 0; i < members; ++i)
    tf.push_back({"infra/modules/net/main.tf", "variable \"v" + std::to_string(i) + "\" {}", 1 + i});
  tf.push_back({"infra/modules/net/outputs.tf", "output \"o\" {}"});
  tf.push_back({"infra/main.tf", "module \"net\" {\n  source = \"./modules/net\"\n}"});
  const EdgeMap tf_edges = make_terraform_edge_builder()->build(fragments(tf), std::nullopt);
  EXPECT_EQ(semantic_test::file_edges(tf_edges).count({"infra/main.tf", "infra/modules/net/main.tf"}), 1u);
  EXPECT_EQ(targets_of(tf_edges, "infra/main.tf"), 2u);
}

// One builder's shape of a reference that many fragments repeat: each
// `linker` (its reference written three times) links to the one `target`.
struct RepeatedReference {
  const char* what;
  std::function<std::unique_ptr<EdgeBuilder>()> make;
  Row target;
  std::string linker_path;
  std::string linker;
  FragmentKind kind = FragmentKind::Function;
};

TEST(EdgesFanOut, AReferenceRepeatedByManyFragmentsLinksEachOnce) {
  const uint32_t linkers = 3 * kMaxNameFragments;
  const RepeatedReference cases[] = {
      {"anchor", make_anchor_link_edge_builder, {"doc.md", "# Top\ntext", 1, 0, 0, std::nullopt, FragmentKind::Section},
       "doc.md", "# A\n[x](#top) [y](#top) [z](#top)", FragmentKind::Section},
      {"citation", make_citation_edge_builder, {"doc.md", "# Top\n[@k]", 1, 0, 0, std::nullopt, FragmentKind::Section},
       "doc.md", "# A\n[@k] [@k] [@k]", FragmentKind::Section},
      {"make include", make_build_system_edge_builder, {"sub.mk", "t:\n\techo"}, "Makefile",
       "include sub.mk\ninclude sub.mk\ninclude sub.mk"},
      {"cmake subdirectory", make_build_system_edge_builder, {"lib/x.c", "int x;"}, "CMakeLists.txt",
       "add_subdirectory(lib)\nadd_subdirectory(lib)\ninclude(lib)"},
      {"ansible include_tasks", make_ansible_edge_builder, {"t.yml", "- debug: msg=x"}, "site.yml",
       "- include_tasks: t.yml\n- include_tasks: t.yml\n- import_tasks: t.yml"},
  };
  for (const RepeatedReference& c : cases) {
    std::vector<Row> rows{c.target};
    for (uint32_t i = 0; i < linkers; ++i) {
      Row r{c.linker_path, c.linker, 10 + i * kStride};
      r.kind = c.kind;
      rows.push_back(std::move(r));
    }
    const EdgeMap edges = c.make()->build(fragments(rows), std::nullopt);
    // Each linker reaches the target once, and the target each linker once
    // back: the edges grow with the linkers, not with the references.
    const std::string target = c.target.path + ":" + std::to_string(c.target.start);
    for (uint32_t i = 0; i < linkers; ++i) {
      const std::string linker = c.linker_path + ":" + std::to_string(10 + i * kStride);
      ASSERT_TRUE(semantic_test::weight(edges, linker, target).has_value()) << c.what << " " << linker;
      ASSERT_TRUE(semantic_test::weight(edges, target, linker).has_value()) << c.what << " " << linker;
    }
    EXPECT_EQ(edges.size(), 2u * linkers) << c.what;
  }
}

}  // namespace
}  // namespace quorvel
