/*
 * Declares the module's Python functions as one table and turns it into the method definitions
 * CPython calls through. A row ties a name and its parameters to a docstring and a body. For each
 * row the template entry is instantiated with the row's index, because a C function pointer cannot
 * carry data: the index is how a call finds its row again. At call time the entry parses the
 * arguments by the row's parameters and hands the result to the body, which looks values up by
 * parameter name.
 */
#include "pybridge/functions.h"

#include <array>
#include <utility>

#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/classes.h"

namespace quorvel::py {
namespace {

// One row of the table: what Python may pass, what help() shows, and what runs.
struct FunctionDef {
  // The parameter names serve twice, as Python keywords and as the keys the bodies pass to
  // ParsedArgs, such as args.str("root_dir"), so a rename has to reach both.
  FunctionSpec spec;
  // Must open with the function's own name and signature, or CPython takes the whole text as the
  // docstring and offers no signature.
  const char* doc;  // text signature, "--", blank line, then the body text
  // Runs after parsing has succeeded, so it can read its arguments without checking their types
  // again.
  Body body;
};

// ---- Parameters, in order, with their conversions and defaults ----

constexpr Param kRootDir{"root_dir", Conv::Str, required()};
constexpr Param kDiffRange{"diff_range", Conv::Str, required()};
// None stays apart from a number, so that the selection can derive a budget from the change.
constexpr Param kBudgetTokens{"budget_tokens", Conv::OptCount32, none()};
constexpr Param kAlpha{"alpha", Conv::Float, real(kDefaultAlpha)};
constexpr Param kTau{"tau", Conv::OptFloat, none()};
constexpr Param kNoContent{"no_content", Conv::Bool, flag(false)};
constexpr Param kScoringMode{"scoring_mode", Conv::Str, text(kDefaultScoring)};
constexpr Param kTimeout{"timeout", Conv::Count64, count(kDefaultTimeout)};
// Defaults to an empty list, so leaving it out and passing [] mean the same.
constexpr Param kPaths{"paths", Conv::StrList, empty_list()};
// The fourth field names the class an Instance argument must belong to; the other conversions do
// without it.
constexpr Param kProjectGraph{"pg", Conv::Instance, required(), PyClass::ProjectGraph};
// Optional, unlike paths: None counts every edge and an empty list none, so the two must reach the
// body as different values.
constexpr Param kEdgeTypes{"edge_types", Conv::OptStrList, none()};
// Shares its Python name with kFragmentLevel and differs in the default alone; picking the wrong
// one changes results without an error.
constexpr Param kDirectoryLevel{"level", Conv::Str, text("directory")};
constexpr Param kFragmentLevel{"level", Conv::Str, text("fragment")};

// The order is the positional order in Python, so moving or inserting an entry breaks callers that
// pass arguments by position.
constexpr Param kBuildDiffContext[] = {kRootDir, kDiffRange, kBudgetTokens, kAlpha, kTau, kNoContent,
                                       {"full", Conv::Bool, flag(false)}, kScoringMode, kTimeout, kPaths};
constexpr Param kBuildLocate[] = {kRootDir, kDiffRange, kBudgetTokens, kAlpha, kTau, kScoringMode, kTimeout, kPaths};
// budget is a signed Int64, where budget_tokens is a count, because a negative value has a meaning
// here: no trimming.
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
// Shared by get_language_for_file and is_secret_path, so a change here alters both signatures.
constexpr Param kPath[] = {{"path", Conv::Str, required()}};
constexpr Param kText[] = {{"text", Conv::Str, required()}};
constexpr Param kWithheldPaths[] = {kRootDir, {"rel_paths", Conv::StrList, required()}};
constexpr Param kBuildProjectGraph[] = {kRootDir};
constexpr Param kHotspots[] = {kProjectGraph, {"top", Conv::Count64, count(10)}, kEdgeTypes};
constexpr Param kCouplingMetrics[] = {kProjectGraph, kDirectoryLevel, kEdgeTypes};
constexpr Param kQuotientGraph[] = {kProjectGraph, kDirectoryLevel};
constexpr Param kToMermaid[] = {{"qg", Conv::Instance, required(), PyClass::QuotientGraph},
                                {"top_n", Conv::Count64, count(50)}};
// Serves both the JSON and the GraphML export.
constexpr Param kGraphExport[] = {kProjectGraph, kFragmentLevel};
// top_n stands before level, so graph_summary(pg, "file") offers "file" as top_n; level has to
// come third or by keyword.
constexpr Param kGraphSummary[] = {kProjectGraph, {"top_n", Conv::Count64, count(10)}, kFragmentLevel};

// ---- The table, in the order the module adds the functions ----

const FunctionDef kFunctions[] = {
    {{"build_diff_context", kBuildDiffContext},
     "build_diff_context(root_dir, diff_range, budget_tokens=None, alpha=..., tau=None, no_content=False, "
     "full=False, scoring_mode=..., timeout=..., paths=...)\n--\n\n",
     fn_build_diff_context},
    {{"build_locate", kBuildLocate},
     "build_locate(root_dir, diff_range, budget_tokens=None, alpha=..., tau=None, scoring_mode=..., timeout=..., "
     "paths=...)\n--\n\n"
     "The host's locate mode: the same pipeline and selection as the context\n"
     "mode, rendered as the compact `quorvel.locate.v1` JSON string (ranked\n"
     "items and provenance reasons, no source bodies).",
     fn_build_locate},
    {{"build_impact", kBuildImpact},
     "build_impact(root_dir, diff_range, alpha=..., scoring_mode=..., timeout=..., paths=..., markdown=False, "
     "symbol=None, budget=None)\n--\n\n"
     "The host's impact mode: the callers of the changed definitions outside\n"
     "the diff, their tests and the range's cross-commit overlap, returned as\n"
     "the `quorvel.impact.v1` JSON document or as the markdown that the hook\n"
     "injects, one renderer for every surface.",
     fn_build_impact},
    {{"hook_respond", kHookRespond},
     "hook_respond(event, stdin_json, gate=False)\n--\n\n"
     "Answers the host's hook command for installations that reach the engine\n"
     "as a Python package: the JSON answer, or `None` for silence. A panic is\n"
     "silence too, since a failure must never block the coding agent's tool\n"
     "call.",
     fn_hook_respond},
    {{"compute_scored_state", kComputeScoredState},
     "compute_scored_state(root_dir, diff_range, alpha=..., scoring_mode=..., timeout=...)\n--\n\n",
     fn_compute_scored_state},
    {{"select_with_params", kSelectWithParams},
     "select_with_params(state, budget_tokens=None, tau=None, no_content=False)\n--\n\n",
     fn_select_with_params},
    {{"get_raw_diff_text", kGetRawDiffText},
     "get_raw_diff_text(root_dir, diff_range, timeout=..., paths=...)\n--\n\n"
     "The disclosable patch, and what the sanitizer replaced in it: a secret on\n"
     "a removed line exists nowhere else in the artifact, so the caller merges\n"
     "this count into the document's own `redactions`.",
     fn_get_raw_diff_text},
    {{"resolve_diff_range", kResolveDiffRange},
     "resolve_diff_range(root_dir, diff_range)\n--\n\n"
     "The commit a duration spec (`24h`, `8d`, `1h30m`) resolves to, or the range\n"
     "verbatim when it is an ordinary revision. Exported so the Python CLI phrases\n"
     "its messages in terms of the same window the pipeline actually diffed,\n"
     "instead of restating the duration grammar on its own.",
     fn_resolve_diff_range},
    {{"get_language_for_file", kPath}, "get_language_for_file(path)\n--\n\n", fn_get_language_for_file},
    {{"count_tokens", kText}, "count_tokens(text)\n--\n\n", fn_count_tokens},
    {{"is_secret_path", kPath},
     "is_secret_path(path)\n--\n\n"
     "The engine's secret-path policy, exposed for the host's tree mode and its\n"
     "MCP tools.",
     fn_is_secret_path},
    {{"sanitize_text", kText},
     "sanitize_text(text)\n--\n\n"
     "The artifact sanitizer for the surfaces Python reads itself (tree mode,\n"
     "the MCP fetch and glob tools): the clean text, how many credential\n"
     "shapes were replaced, and which.",
     fn_sanitize_text},
    {{"withheld_paths", kWithheldPaths},
     "withheld_paths(root_dir, rel_paths)\n--\n\n"
     "Which of `rel_paths` the engine withholds (secret by name, or ignored as\n"
     "git resolves it), so that the MCP fetch refuses exactly what selection\n"
     "refuses. Runs without the interpreter lock because it spawns\n"
     "`git check-ignore`.",
     fn_withheld_paths},
    {{"build_project_graph", kBuildProjectGraph}, "build_project_graph(root_dir)\n--\n\n", fn_build_project_graph},
    {{"hotspots", kHotspots}, "hotspots(pg, top=10, edge_types=None)\n--\n\n", fn_hotspots},
    {{"coupling_metrics", kCouplingMetrics}, "coupling_metrics(pg, level=\"directory\", edge_types=None)\n--\n\n",
     fn_coupling_metrics},
    {{"quotient_graph", kQuotientGraph}, "quotient_graph(pg, level=\"directory\")\n--\n\n", fn_quotient_graph},
    {{"to_mermaid", kToMermaid}, "to_mermaid(qg, top_n=50)\n--\n\n", fn_to_mermaid},
    {{"graph_to_json_string", kGraphExport}, "graph_to_json_string(pg, level=\"fragment\")\n--\n\n",
     fn_graph_to_json_string},
    {{"graph_to_graphml_string", kGraphExport}, "graph_to_graphml_string(pg, level=\"fragment\")\n--\n\n",
     fn_graph_to_graphml_string},
    {{"graph_summary", kGraphSummary}, "graph_summary(pg, top_n=10, level=\"fragment\")\n--\n\n", fn_graph_summary},
};
// Taken from the table, so a new row gets its entry and its method definition without another
// edit.
constexpr size_t kFunctionCount = std::size(kFunctions);

// The entry of function I: the guard, the trap, the parser, then the body.
template <size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Keyword values lie right behind the positional ones, and kwnames holds their names:
  // hotspots(pg, top=5) arrives as args {pg, 5} with nargs 1 and kwnames ("top",), so args +
  // positional points at the 5. PyVectorcall_NARGS masks out the flag bit that nargs may carry.
  // The empty PyRef returned after a failed parse keeps the body from running on half-filled
  // arguments.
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
  // The inner static_cast checks that entry<I> has the expected signature; the step through void
  // (*)() avoids the compiler's warning about unlike function types. The two flags tell CPython to
  // cast the pointer back to that signature before the call, so flags and signature must change
  // together.
  return {PyMethodDef{kFunctions[I].spec.name,
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<FastCallWithKeywords>(entry<I>))),
                      METH_FASTCALL | METH_KEYWORDS, kFunctions[I].doc}...};
}

}  // namespace

// The array is static because CPython keeps pointers to the definitions for as long as the
// functions live. It is filled on the first call, and later calls return the same storage. It has
// no null entry at the end, so a reader must go by the span's size.
std::span<PyMethodDef> function_defs() {
  static std::array<PyMethodDef, kFunctionCount> defs = make_defs(std::make_index_sequence<kFunctionCount>{});
  return defs;
}

}  // namespace quorvel::py
