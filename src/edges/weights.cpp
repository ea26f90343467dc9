/*
 * Holds the constant weight tables for edge kinds and languages and answers lookups in them. Each
 * table is a static array of rows with a hash index over it, built on the first lookup and
 * pointing back into the array, so results stay valid for the whole run. A lookup comes in a form
 * that returns null for an unknown key and a form that throws; languages also have one that falls
 * back to default weights. The last function turns a similarity score and two languages' lexical
 * bounds into an edge weight.
 */
#include "edges/weights.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "edges/weights_internal.h"
#include "util/immortal.h"

namespace quorvel {

namespace {

// EDGE_TYPE_WEIGHTS: kind, weight of the forward edge, reverse factor.
constexpr EdgeTypeWeightRow kEdgeTypeWeights[] = {
    {"containment", {0.5, 0.7}},
    {"test_direct", {0.6, 0.5}},
    {"test_naming", {0.5, 0.5}},
    {"test_reverse", {0.3, 1.0}},
    {"config_code", {0.35, 0.5}},
    {"sibling", {0.05, 1.0}},
    {"cochange", {0.4, 1.0}},
    {"doc_structure", {0.3, 0.83}},
    {"anchor_link", {0.55, 0.64}},
    {"citation", {0.25, 1.0}},
    {"go_import", {0.7, 0.4}},
    {"go_type", {0.65, 0.4}},
    {"go_func", {0.6, 0.4}},
    {"go_same_package", {0.05, 0.4}},
    {"rust_mod", {0.7, 0.4}},
    {"rust_use", {0.65, 0.4}},
    {"rust_type", {0.65, 0.4}},
    {"rust_fn", {0.6, 0.4}},
    {"rust_same_crate", {0.05, 0.4}},
    {"jvm_import", {0.75, 0.4}},
    {"jvm_inheritance", {0.8, 0.4}},
    {"jvm_type", {0.6, 0.4}},
    {"jvm_member", {0.65, 0.4}},
    {"jvm_same_package", {0.05, 0.4}},
    {"jvm_annotation", {0.5, 0.4}},
    {"c_include", {0.65, 0.4}},
    {"c_call", {0.55, 0.4}},
    {"c_type", {0.5, 0.4}},
    {"c_inheritance", {0.7, 0.4}},
    {"dotnet_using", {0.65, 0.4}},
    {"dotnet_inheritance", {0.75, 0.4}},
    {"dotnet_type", {0.6, 0.4}},
    {"dotnet_member", {0.65, 0.4}},
    {"dotnet_same_namespace", {0.05, 0.4}},
    {"dotnet_attribute", {0.5, 0.4}},
    {"dotnet_partial", {0.8, 0.4}},
    {"ruby_require", {0.65, 0.4}},
    {"ruby_include", {0.6, 0.4}},
    {"ruby_const", {0.55, 0.4}},
    {"php_use", {0.65, 0.4}},
    {"php_require", {0.6, 0.4}},
    {"php_inheritance", {0.75, 0.4}},
    {"php_type", {0.55, 0.4}},
    {"shell_source", {0.6, 0.35}},
    {"shell_script", {0.5, 0.35}},
    {"shell_call", {0.55, 0.35}},
    {"swift_import", {0.65, 0.4}},
    {"swift_conformance", {0.7, 0.4}},
    {"swift_extension", {0.65, 0.4}},
    {"swift_type", {0.6, 0.4}},
    {"zig_import", {0.65, 0.4}},
    {"zig_type", {0.6, 0.4}},
    {"zig_fn", {0.55, 0.4}},
    {"haskell_import", {0.7, 0.4}},
    {"haskell_type", {0.65, 0.4}},
    {"haskell_fn", {0.6, 0.4}},
    {"haskell_instance", {0.55, 0.4}},
    {"clojure_require", {0.65, 0.4}},
    {"clojure_fn", {0.6, 0.4}},
    {"clojure_protocol", {0.55, 0.4}},
    {"proto_import", {0.65, 0.4}},
    {"proto_message_ref", {0.6, 0.4}},
    {"proto_service_rpc", {0.55, 0.4}},
    {"graphql_type_ref", {0.65, 0.4}},
    {"graphql_extend", {0.55, 0.4}},
    {"sql_fk", {0.7, 0.4}},
    {"sql_table_ref", {0.6, 0.4}},
    {"css_import", {0.55, 0.4}},
    {"lua_require", {0.65, 0.4}},
    {"lua_fn", {0.55, 0.4}},
    {"lua_method", {0.5, 0.4}},
    {"openapi_internal_ref", {0.65, 0.4}},
    {"openapi_external_ref", {0.6, 0.4}},
    {"erlang_include", {0.65, 0.4}},
    {"erlang_behaviour", {0.6, 0.4}},
    {"erlang_call", {0.55, 0.4}},
    {"elixir_use", {0.65, 0.4}},
    {"elixir_alias", {0.6, 0.4}},
    {"elixir_behaviour", {0.55, 0.4}},
    {"elixir_fn", {0.5, 0.4}},
    {"dart_import", {0.65, 0.4}},
    {"dart_type", {0.6, 0.4}},
    {"dart_fn", {0.55, 0.4}},
    {"dart_inheritance", {0.7, 0.4}},
    {"cargo_workspace", {0.6, 0.4}},
    {"cargo_path_dep", {0.65, 0.4}},
    {"cargo_entry_point", {0.55, 0.4}},
    {"ocaml_open", {0.65, 0.4}},
    {"ocaml_type", {0.6, 0.4}},
    {"ocaml_fn", {0.55, 0.4}},
    {"ocaml_module_ref", {0.6, 0.4}},
    {"r_source", {0.6, 0.4}},
    {"r_fn", {0.5, 0.4}},
    {"r_s4", {0.55, 0.4}},
    {"perl_use", {0.65, 0.4}},
    {"perl_fn", {0.55, 0.4}},
    {"perl_method", {0.5, 0.4}},
    {"perl_inheritance", {0.65, 0.4}},
    {"nim_import", {0.65, 0.4}},
    {"nim_type", {0.6, 0.4}},
    {"nim_fn", {0.55, 0.4}},
    {"julia_using", {0.65, 0.4}},
    {"julia_include", {0.6, 0.4}},
    {"julia_type", {0.6, 0.4}},
    {"julia_fn", {0.55, 0.4}},
    {"ansible_include", {0.6, 0.4}},
    {"ansible_role", {0.55, 0.4}},
    {"bazel_deps", {0.65, 0.4}},
    {"bazel_load", {0.6, 0.4}},
    {"bazel_srcs", {0.55, 0.4}},
    {"nix_import", {0.6, 0.4}},
    {"dbt_ref", {0.65, 0.4}},
    {"dbt_source", {0.6, 0.4}},
    {"dbt_macro", {0.55, 0.4}},
    {"latex_input", {0.65, 0.4}},
    {"latex_package", {0.55, 0.4}},
    {"latex_bib", {0.55, 0.4}},
    {"prisma_schema", {0.65, 0.4}},
    {"prisma_client", {0.55, 0.4}},
};

// LANGUAGE_WEIGHTS: call, import, type, lexical low, lexical high.
constexpr LanguageWeightRow kLanguageWeights[] = {
    {"python", {0.65, 0.7, 0.5, 0.1, 0.2}},
    {"javascript", {0.5, 0.55, 0.45, 0.1, 0.2}},
    {"jsx", {0.5, 0.55, 0.45, 0.1, 0.2}},
    {"typescript", {0.7, 0.75, 0.65, 0.1, 0.18}},
    {"tsx", {0.7, 0.75, 0.65, 0.1, 0.18}},
    {"rust", {0.9, 0.95, 0.85, 0.05, 0.1}},
    {"java", {0.85, 0.9, 0.8, 0.05, 0.1}},
    {"kotlin", {0.8, 0.85, 0.75, 0.05, 0.12}},
    {"scala", {0.8, 0.85, 0.75, 0.05, 0.12}},
    {"go", {0.8, 0.85, 0.75, 0.05, 0.12}},
    {"c", {0.6, 0.65, 0.55, 0.08, 0.15}},
    {"cpp", {0.65, 0.7, 0.6, 0.08, 0.15}},
    {"csharp", {0.75, 0.8, 0.7, 0.05, 0.12}},
    {"fsharp", {0.7, 0.75, 0.65, 0.05, 0.12}},
    {"ruby", {0.6, 0.65, 0.55, 0.08, 0.15}},
    {"php", {0.6, 0.65, 0.55, 0.08, 0.15}},
    {"shell", {0.4, 0.45, 0.35, 0.1, 0.18}},
    {"swift", {0.75, 0.8, 0.7, 0.05, 0.12}},
};

// Used for languages without a row, such as "perl". The order is that of the table above: call,
// import, type, lexical low, lexical high.
constexpr LanguageWeights kDefaultLanguageWeights{0.55, 0.6, 0.5, 0.08, 0.15};

// Keys and values both refer to the rows without copying them, so an index may only be built over
// rows that outlive it. The constexpr tables above do.
template <class Row>
using RowIndex = std::unordered_map<std::string_view, const Row*>;

// `key` picks the member to index by, which lets one function serve both row types. `emplace`
// leaves an existing entry alone, so if a key were listed twice the first row would win and the
// second would be ignored.
template <class Row, size_t N>
RowIndex<Row> index_rows(const Row (&rows)[N], std::string_view Row::*key) {
  RowIndex<Row> index;
  index.reserve(N);
  for (const Row& row : rows) index.emplace(row.*key, &row);
  return index;
}

// The local static is built on the first call, and the language guarantees that this happens once
// even when several threads arrive together. After that the index is only read, so lookups need no
// lock.
const RowIndex<EdgeTypeWeightRow>& edge_type_index() {
  static const Immortal<RowIndex<EdgeTypeWeightRow>> index(
      index_rows(kEdgeTypeWeights, &EdgeTypeWeightRow::kind));
  return *index;
}

const RowIndex<LanguageWeightRow>& language_index() {
  static const Immortal<RowIndex<LanguageWeightRow>> index(
      index_rows(kLanguageWeights, &LanguageWeightRow::language));
  return *index;
}

}  // namespace

// The rows in table order, as a view of the static array rather than a copy.
std::span<const EdgeTypeWeightRow> edge_type_weight_rows() { return kEdgeTypeWeights; }

// The key must match exactly, including case. Null means the kind has no row; otherwise the
// pointer leads into the static table and the caller must not free it.
const EdgeTypeWeight* find_edge_type_weight(std::string_view kind) {
  const auto& index = edge_type_index();
  auto it = index.find(kind);
  return it == index.end() ? nullptr : &it->second->weights;
}

// For kinds the code itself names, where a missing row is a programming error. A builder that
// emits a new kind needs a row in the table first, or this throws `std::logic_error` when it asks
// for the weight.
const EdgeTypeWeight& edge_type_weight(std::string_view kind) {
  if (const EdgeTypeWeight* w = find_edge_type_weight(kind)) return *w;
  throw std::logic_error("edge kind missing from the edge-type weight table: " + std::string(kind));
}

std::span<const LanguageWeightRow> language_weight_rows() { return kLanguageWeights; }

const LanguageWeights* find_language_weights(std::string_view language) {
  const auto& index = language_index();
  auto it = index.find(language);
  return it == index.end() ? nullptr : &it->second->weights;
}

// The strict form: a language without a row throws. Use `language_weights_or_default` when the
// language comes from input and may have no row.
const LanguageWeights& language_weights(std::string_view language) {
  if (const LanguageWeights* w = find_language_weights(language)) return *w;
  throw std::logic_error("language missing from the language weight table: " + std::string(language));
}

const LanguageWeights& default_language_weights() { return kDefaultLanguageWeights; }

// Never throws for an unknown language: "go" gets its own row, "perl" the defaults.
const LanguageWeights& language_weights_or_default(std::string_view language) {
  const LanguageWeights* w = find_language_weights(language);
  return w ? *w : kDefaultLanguageWeights;
}

// Maps a similarity `s` from the range `t` to 1 linearly onto the range from low to high. Swapping
// `a` and `b` changes nothing, since both bounds are maxima.
double lexical_pair_weight(const LanguageWeights& a, const LanguageWeights& b, double s, double t) {
  // Each bound is the larger of the two languages' values. As low does not exceed high in any row,
  // the same holds for the pair: python (0.1, 0.2) with rust (0.05, 0.1) gives 0.1 and 0.2.
  const double low = std::max(a.lexical_weight_low, b.lexical_weight_low);
  const double high = std::max(a.lexical_weight_high, b.lexical_weight_high);
  // Strictly below: a similarity equal to the threshold still earns the low weight.
  if (s < t) return 0.0;
  // Must come before the division, whose divisor is zero at `t` = 1.
  if (t >= 1.0) return high;
  // With bounds 0.1 and 0.2, `t` = 0.3 and `s` = 0.65, this is 0.1 + 0.1 * 0.35 / 0.7 = 0.15. `s`
  // = 1 gives the high weight; the result is not clamped, so a larger `s` would go above it.
  return low + (high - low) * (s - t) / (1.0 - t);
}

}  // namespace quorvel
