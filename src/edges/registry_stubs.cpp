#include "edges/registry_stubs.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quorvel {

namespace {

// A type name or category text usable as a template argument.
template <size_t N>
struct FixedText {
  char text[N];
  constexpr FixedText(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A registered builder without code of its own yet: its name and category as
// the real builder will have them, and no edges.
template <FixedText TypeName, FixedText Category = "">
class PlannedEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment>, RepoRoot) const override { return {}; }
  std::optional<std::string_view> category() const override {
    if (Category.view().empty()) return std::nullopt;
    return Category.view();
  }
  std::string name() const override { return builder_name_from_type(TypeName.view()); }
};

template <FixedText TypeName, FixedText Category = "">
std::unique_ptr<EdgeBuilder> planned() {
  return std::make_unique<PlannedEdgeBuilder<TypeName, Category>>();
}

}  // namespace

std::unique_ptr<EdgeBuilder> make_python_edge_builder() { return planned<"PythonEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_javascript_edge_builder() { return planned<"JavaScriptEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_haskell_edge_builder() { return planned<"HaskellEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_shell_edge_builder() { return planned<"ShellEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_elixir_edge_builder() { return planned<"ElixirEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_sql_edge_builder() { return planned<"SqlEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_lua_edge_builder() { return planned<"LuaEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_css_edge_builder() { return planned<"CssEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_protobuf_edge_builder() { return planned<"ProtobufEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_graphql_edge_builder() { return planned<"GraphqlEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_latex_edge_builder() { return planned<"LatexEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_prisma_edge_builder() { return planned<"PrismaEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_openapi_edge_builder() { return planned<"OpenapiEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_dbt_edge_builder() { return planned<"DbtEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_rlang_edge_builder() { return planned<"RLangEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_perl_edge_builder() { return planned<"PerlEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_julia_edge_builder() { return planned<"JuliaEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_zig_edge_builder() { return planned<"ZigEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_nix_edge_builder() { return planned<"NixEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_ocaml_edge_builder() { return planned<"OCamlEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_nim_edge_builder() { return planned<"NimEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_erlang_edge_builder() { return planned<"ErlangEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_clojure_edge_builder() { return planned<"ClojureEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_bazel_edge_builder() { return planned<"BazelEdgeBuilder", "semantic">(); }
std::unique_ptr<EdgeBuilder> make_ansible_edge_builder() { return planned<"AnsibleEdgeBuilder", "semantic">(); }
std::unique_ptr<EdgeBuilder> make_terraform_edge_builder() { return planned<"TerraformEdgeBuilder", "semantic">(); }

std::unique_ptr<EdgeBuilder> make_config_to_code_edge_builder() {
  return planned<"ConfigToCodeEdgeBuilder", "config_generic">();
}
std::unique_ptr<EdgeBuilder> make_cicd_edge_builder() { return planned<"CICDEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_docker_edge_builder() { return planned<"DockerEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_build_system_edge_builder() { return planned<"BuildSystemEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_helm_edge_builder() { return planned<"HelmEdgeBuilder">(); }
std::unique_ptr<EdgeBuilder> make_kubernetes_edge_builder() { return planned<"KubernetesEdgeBuilder">(); }

}  // namespace quorvel
