/*
 * Holds the ordered lists of edge builder factories and turns them into fresh builder objects,
 * less those the environment switches off. `enabled_builder_pairs` walks the constant group table
 * and hands each registry function to `enabled_builders`, which creates the group's builders and
 * then drops the disabled ones by name. No builder is kept between calls, and the caller owns what
 * it gets.
 */
#include "edges/mod.h"

#include <algorithm>

#include "edges/config_edges/build_system.h"
#include "edges/config_edges/cicd.h"
#include "edges/config_edges/docker.h"
#include "edges/config_edges/generic.h"
#include "edges/config_edges/helm.h"
#include "edges/config_edges/kubernetes.h"
#include "edges/document/mod.h"
#include "edges/history/cochange.h"
#include "edges/semantic/ansible.h"
#include "edges/semantic/bazel.h"
#include "edges/semantic/c_family.h"
#include "edges/semantic/cargo_edges.h"
#include "edges/semantic/clojure.h"
#include "edges/semantic/css.h"
#include "edges/semantic/dart.h"
#include "edges/semantic/dbt.h"
#include "edges/semantic/dotnet.h"
#include "edges/semantic/elixir.h"
#include "edges/semantic/erlang.h"
#include "edges/semantic/go.h"
#include "edges/semantic/graphql.h"
#include "edges/semantic/haskell.h"
#include "edges/semantic/javascript.h"
#include "edges/semantic/julia.h"
#include "edges/semantic/jvm.h"
#include "edges/semantic/latex.h"
#include "edges/semantic/lua.h"
#include "edges/semantic/nim.h"
#include "edges/semantic/nix.h"
#include "edges/semantic/ocaml.h"
#include "edges/semantic/openapi.h"
#include "edges/semantic/perl.h"
#include "edges/semantic/php.h"
#include "edges/semantic/prisma.h"
#include "edges/semantic/protobuf.h"
#include "edges/semantic/python.h"
#include "edges/semantic/r_lang.h"
#include "edges/semantic/ruby.h"
#include "edges/semantic/rust_lang.h"
#include "edges/semantic/shell.h"
#include "edges/semantic/sql.h"
#include "edges/semantic/swift.h"
#include "edges/semantic/tags.h"
#include "edges/semantic/terraform.h"
#include "edges/semantic/zig.h"
#include "edges/similarity/lexical.h"
#include "edges/structural/containment.h"
#include "edges/structural/sibling.h"
#include "edges/structural/testing.h"
#include "resource/env.h"
#include "resource/settings.h"

namespace quorvel {

namespace {

using Factory = std::unique_ptr<EdgeBuilder> (*)();

// Takes factory pointers rather than finished builders, since the elements of an initializer list
// are const and a unique_ptr could not be moved out of it. The result keeps the order in which the
// factories are written.
BuilderList make_all(std::initializer_list<Factory> factories) {
  BuilderList out;
  out.reserve(factories.size());
  for (Factory make : factories) out.push_back(make());
  return out;
}

// The array order is the order in which `enabled_builder_pairs` lists the groups. That function
// also compares the texts "similarity" and "history", so renaming either one here alone would stop
// its group from being skipped.
constexpr RegistryGroup kGroups[] = {
    {"semantic", &semantic_edge_builders},     {"structural", &structural_edge_builders},
    {"config", &config_edge_builders},         {"document", &document_edge_builders},
    {"similarity", &similarity_edge_builders}, {"history", &history_edge_builders},
};

// Spelled out instead of calling std::isspace, which depends on the locale and is undefined for
// negative char values such as the bytes of non-ASCII text.
bool is_blank_ascii(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

BuilderList semantic_edge_builders() {
  return make_all({
      &make_python_edge_builder,   &make_javascript_edge_builder, &make_go_edge_builder,
      &make_rust_edge_builder,     &make_jvm_edge_builder,        &make_cfamily_edge_builder,
      &make_dart_edge_builder,     &make_dotnet_edge_builder,     &make_haskell_edge_builder,
      &make_shell_edge_builder,    &make_ruby_edge_builder,       &make_php_edge_builder,
      &make_swift_edge_builder,    &make_elixir_edge_builder,     &make_sql_edge_builder,
      &make_lua_edge_builder,      &make_css_edge_builder,        &make_protobuf_edge_builder,
      &make_graphql_edge_builder,  &make_latex_edge_builder,      &make_prisma_edge_builder,
      &make_openapi_edge_builder,  &make_dbt_edge_builder,        &make_rlang_edge_builder,
      &make_perl_edge_builder,     &make_julia_edge_builder,      &make_zig_edge_builder,
      &make_nix_edge_builder,      &make_ocaml_edge_builder,      &make_nim_edge_builder,
      &make_erlang_edge_builder,   &make_clojure_edge_builder,    &make_cargo_edge_builder,
      &make_bazel_edge_builder,    &make_ansible_edge_builder,    &make_terraform_edge_builder,
      &make_tags_edge_builder,
  });
}

BuilderList structural_edge_builders() {
  return make_all({&make_containment_edge_builder, &make_sibling_edge_builder, &make_test_edge_builder});
}

BuilderList config_edge_builders() {
  return make_all({&make_config_to_code_edge_builder, &make_cicd_edge_builder, &make_docker_edge_builder,
                   &make_build_system_edge_builder, &make_helm_edge_builder, &make_kubernetes_edge_builder});
}

BuilderList document_edge_builders() {
  return make_all(
      {&make_document_structure_edge_builder, &make_anchor_link_edge_builder, &make_citation_edge_builder});
}

BuilderList similarity_edge_builders() { return make_all({&make_lexical_edge_builder}); }

BuilderList history_edge_builders() { return make_all({&make_cochange_edge_builder}); }

// The span views a constant array of static storage, so it stays valid for the whole program.
std::span<const RegistryGroup> registry_groups() { return kGroups; }

// For example, " Python, ,TAGS" gives {"python", "tags"}: the blank piece is dropped, and a
// repeated name would collapse in the set.
std::unordered_set<std::string> disabled_builder_names() {
  std::unordered_set<std::string> names;
  const auto value = env_text("QUORVEL_DISABLE_BUILDERS");
  if (!value) return names;
  std::string_view rest = *value;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a further comma the count is npos, so substr takes all that remains and the last
    // piece needs no code of its own.
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && is_blank_ascii(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_blank_ascii(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) {
      std::string name(piece);
      // The set is matched exactly against `name()`, so a builder whose name held an ASCII capital
      // could not be disabled. Bytes outside A-Z stay as they are.
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      names.insert(std::move(name));
    }
    // Must come before the step past the comma: npos + 1 wraps to 0, which would remove nothing
    // and repeat the last piece forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

// The whole registry is created before filtering, because a builder's name is known only from the
// object. A disabled name that matches no builder has no effect.
BuilderList enabled_builders(RegistryFn registry) {
  const std::unordered_set<std::string> disabled = disabled_builder_names();
  BuilderList builders = registry();
  if (disabled.empty()) return builders;
  // remove_if keeps the survivors in their relative order, which the registries rely on; erase
  // then destroys the disabled builders.
  builders.erase(std::remove_if(builders.begin(), builders.end(),
                                [&](const std::unique_ptr<EdgeBuilder>& b) { return disabled.count(b->name()) > 0; }),
                 builders.end());
  return builders;
}

std::vector<BuilderPair> enabled_builder_pairs(bool skip_similarity_and_history) {
  std::vector<BuilderPair> pairs;
  for (const RegistryGroup& group : kGroups) {
    // Checked before the registry is called, so that a skipped group's builders are not even
    // created.
    if (skip_similarity_and_history && (group.name == "similarity" || group.name == "history")) continue;
    // The temporary list lives until the loop ends, so each builder can be moved out of it into
    // its pair.
    for (auto& builder : enabled_builders(group.registry)) pairs.push_back({group.name, std::move(builder)});
  }
  return pairs;
}

bool skip_similarity_and_history_for(size_t fragment_count) {
  // Strictly greater: at a threshold of 2000, a run of 2000 fragments keeps both groups and one of
  // 2001 drops them.
  return fragment_count > default_limits().fragment_threshold;
}

}  // namespace quorvel
