#pragma once
// Factories of the registered builders whose own code does not exist yet.
// Each stands in the registry under its builder's name and category and emits
// nothing; a builder's real code replaces its line here when it lands.
#include <memory>

#include "edges/base.h"

namespace quorvel {

// Semantic registry.
std::unique_ptr<EdgeBuilder> make_python_edge_builder();
std::unique_ptr<EdgeBuilder> make_javascript_edge_builder();
std::unique_ptr<EdgeBuilder> make_haskell_edge_builder();
std::unique_ptr<EdgeBuilder> make_shell_edge_builder();
std::unique_ptr<EdgeBuilder> make_elixir_edge_builder();
std::unique_ptr<EdgeBuilder> make_sql_edge_builder();
std::unique_ptr<EdgeBuilder> make_lua_edge_builder();
std::unique_ptr<EdgeBuilder> make_css_edge_builder();
std::unique_ptr<EdgeBuilder> make_protobuf_edge_builder();
std::unique_ptr<EdgeBuilder> make_graphql_edge_builder();
std::unique_ptr<EdgeBuilder> make_latex_edge_builder();
std::unique_ptr<EdgeBuilder> make_prisma_edge_builder();
std::unique_ptr<EdgeBuilder> make_openapi_edge_builder();
std::unique_ptr<EdgeBuilder> make_dbt_edge_builder();
std::unique_ptr<EdgeBuilder> make_rlang_edge_builder();
std::unique_ptr<EdgeBuilder> make_perl_edge_builder();
std::unique_ptr<EdgeBuilder> make_julia_edge_builder();
std::unique_ptr<EdgeBuilder> make_zig_edge_builder();
std::unique_ptr<EdgeBuilder> make_nix_edge_builder();
std::unique_ptr<EdgeBuilder> make_ocaml_edge_builder();
std::unique_ptr<EdgeBuilder> make_nim_edge_builder();
std::unique_ptr<EdgeBuilder> make_erlang_edge_builder();
std::unique_ptr<EdgeBuilder> make_clojure_edge_builder();
std::unique_ptr<EdgeBuilder> make_bazel_edge_builder();
std::unique_ptr<EdgeBuilder> make_ansible_edge_builder();
std::unique_ptr<EdgeBuilder> make_terraform_edge_builder();

// Config registry.
std::unique_ptr<EdgeBuilder> make_config_to_code_edge_builder();
std::unique_ptr<EdgeBuilder> make_cicd_edge_builder();
std::unique_ptr<EdgeBuilder> make_docker_edge_builder();
std::unique_ptr<EdgeBuilder> make_build_system_edge_builder();
std::unique_ptr<EdgeBuilder> make_helm_edge_builder();
std::unique_ptr<EdgeBuilder> make_kubernetes_edge_builder();

}  // namespace quorvel
