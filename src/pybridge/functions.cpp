#include "pybridge/functions.h"

#include <array>
#include <utility>

#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/classes.h"
#include "pybridge/function_docs.h"

namespace quorvel::py {
namespace {

struct FunctionDef {
  FunctionSpec spec;
  const char* doc;  // text signature, "--", blank line, then the body text
  Body body;
};

// ---- Parameters, in order, with their conversions and defaults ----

constexpr Param kRootDir{"root_dir", Conv::Str, required()};
constexpr Param kDiffRange{"diff_range", Conv::Str, required()};
constexpr Param kBudgetTokens{"budget_tokens", Conv::OptCount32, none()};
constexpr Param kAlpha{"alpha", Conv::Float, real(kDefaultAlpha)};
constexpr Param kTau{"tau", Conv::OptFloat, none()};
constexpr Param kNoContent{"no_content", Conv::Bool, flag(false)};
constexpr Param kScoringMode{"scoring_mode", Conv::Str, text(kDefaultScoring)};
constexpr Param kTimeout{"timeout", Conv::Count64, count(kDefaultTimeout)};
constexpr Param kPaths{"paths", Conv::StrList, empty_list()};
constexpr Param kProjectGraph{"pg", Conv::Instance, required(), PyClass::ProjectGraph};
constexpr Param kEdgeTypes{"edge_types", Conv::OptStrList, none()};
constexpr Param kDirectoryLevel{"level", Conv::Str, text("directory")};
constexpr Param kFragmentLevel{"level", Conv::Str, text("fragment")};

constexpr Param kBuildDiffContext[] = {kRootDir, kDiffRange, kBudgetTokens, kAlpha, kTau, kNoContent,
                                       {"full", Conv::Bool, flag(false)}, kScoringMode, kTimeout, kPaths};
constexpr Param kBuildLocate[] = {kRootDir, kDiffRange, kBudgetTokens, kAlpha, kTau, kScoringMode, kTimeout, kPaths};
constexpr Param kBuildImpact[] = {kRootDir,
                                  kDiffRange,
                                  kAlpha,
                                  kScoringMode,
                                  kTimeout,
                                  kPaths,
                                  {"markdown", Conv::Bool, flag(false)},
                                  {"symbol", Conv::OptStr, none()},
                                  {"budget", Conv::OptInt64, none()}};
constexpr Param kHookRespond[] = {{"event", Conv::Str, required()},
                                  {"stdin_json", Conv::Str, required()},
                                  {"gate", Conv::Bool, flag(false)}};
constexpr Param kComputeScoredState[] = {kRootDir, kDiffRange, kAlpha, kScoringMode, kTimeout};
constexpr Param kSelectWithParams[] = {
    {"state", Conv::Instance, required(), PyClass::ScoredState}, kBudgetTokens, kTau, kNoContent};
constexpr Param kGetRawDiffText[] = {kRootDir, kDiffRange, kTimeout, kPaths};
constexpr Param kResolveDiffRange[] = {kRootDir, kDiffRange};
constexpr Param kPath[] = {{"path", Conv::Str, required()}};
constexpr Param kText[] = {{"text", Conv::Str, required()}};
constexpr Param kWithheldPaths[] = {kRootDir, {"rel_paths", Conv::StrList, required()}};
constexpr Param kBuildProjectGraph[] = {kRootDir};
constexpr Param kHotspots[] = {kProjectGraph, {"top", Conv::Count64, count(10)}, kEdgeTypes};
constexpr Param kCouplingMetrics[] = {kProjectGraph, kDirectoryLevel, kEdgeTypes};
constexpr Param kQuotientGraph[] = {kProjectGraph, kDirectoryLevel};
constexpr Param kToMermaid[] = {{"qg", Conv::Instance, required(), PyClass::QuotientGraph},
                                {"top_n", Conv::Count64, count(50)}};
constexpr Param kGraphExport[] = {kProjectGraph, kFragmentLevel};
constexpr Param kGraphSummary[] = {kProjectGraph, {"top_n", Conv::Count64, count(10)}, kFragmentLevel};

// ---- The table, in the order the module adds the functions ----

const FunctionDef kFunctions[] = {
    {{"build_diff_context", kBuildDiffContext}, kBuildDiffContextDoc, fn_build_diff_context},
    {{"build_locate", kBuildLocate}, kBuildLocateDoc, fn_build_locate},
    {{"build_impact", kBuildImpact}, kBuildImpactDoc, fn_build_impact},
    {{"hook_respond", kHookRespond}, kHookRespondDoc, fn_hook_respond},
    {{"compute_scored_state", kComputeScoredState}, kComputeScoredStateDoc, fn_compute_scored_state},
    {{"select_with_params", kSelectWithParams}, kSelectWithParamsDoc, fn_select_with_params},
    {{"get_raw_diff_text", kGetRawDiffText}, kGetRawDiffTextDoc, fn_get_raw_diff_text},
    {{"resolve_diff_range", kResolveDiffRange}, kResolveDiffRangeDoc, fn_resolve_diff_range},
    {{"get_language_for_file", kPath}, kGetLanguageForFileDoc, fn_get_language_for_file},
    {{"count_tokens", kText}, kCountTokensDoc, fn_count_tokens},
    {{"is_secret_path", kPath}, kIsSecretPathDoc, fn_is_secret_path},
    {{"sanitize_text", kText}, kSanitizeTextDoc, fn_sanitize_text},
    {{"withheld_paths", kWithheldPaths}, kWithheldPathsDoc, fn_withheld_paths},
    {{"build_project_graph", kBuildProjectGraph}, kBuildProjectGraphDoc, fn_build_project_graph},
    {{"hotspots", kHotspots}, kHotspotsDoc, fn_hotspots},
    {{"coupling_metrics", kCouplingMetrics}, kCouplingMetricsDoc, fn_coupling_metrics},
    {{"quotient_graph", kQuotientGraph}, kQuotientGraphDoc, fn_quotient_graph},
    {{"to_mermaid", kToMermaid}, kToMermaidDoc, fn_to_mermaid},
    {{"graph_to_json_string", kGraphExport}, kGraphToJsonStringDoc, fn_graph_to_json_string},
    {{"graph_to_graphml_string", kGraphExport}, kGraphToGraphmlStringDoc, fn_graph_to_graphml_string},
    {{"graph_summary", kGraphSummary}, kGraphSummaryDoc, fn_graph_summary},
};
constexpr size_t kFunctionCount = std::size(kFunctions);

// The entry of function I: the guard, the trap, the parser, then the body.
template <size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter([&]() -> PyRef {
    const FunctionDef& def = kFunctions[I];
    const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
    ParsedArgs parsed;
    if (!parse_args(def.spec, args, positional, kwnames, args + positional, parsed)) return {};
    return def.body(parsed);
  });
}

using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <size_t... I>
std::array<PyMethodDef, sizeof...(I)> make_defs(std::index_sequence<I...>) {
  return {PyMethodDef{kFunctions[I].spec.name,
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<FastCallWithKeywords>(entry<I>))),
                      METH_FASTCALL | METH_KEYWORDS, kFunctions[I].doc}...};
}

}  // namespace

std::span<PyMethodDef> function_defs() {
  static std::array<PyMethodDef, kFunctionCount> defs = make_defs(std::make_index_sequence<kFunctionCount>{});
  return defs;
}

}  // namespace quorvel::py
