#pragma once
// The selection stage of a request: decides the token budget (given, or
// derived from the size of the change), reserves what the document spends
// outside fragments, tiers the changed files, selects, makes sure every
// changed file is represented when the budget allows, and writes the optional
// trace and provenance dump.
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "scoring/scored_state.h"
#include "util/error.h"

namespace quorvel {

struct SelectionLimits {
  double budget_multiplier = 3.0;
  uint32_t min_auto_budget = 8000;
  uint32_t max_auto_budget = 48000;
  uint32_t per_fragment_cap = 1500;
  uint32_t per_line_overhead = 4;
  uint32_t fixed_overhead = 24;
};
const SelectionLimits& selection_limits();

// The changed files' passes that only matter for files with a fragment (a
// stopped run of a million files places a few thousand) look each file up
// in the fragments' path texts instead of keying a table by every file.
// Made with arena_table in an arena of the caller's (a set of a million
// paths is then freed in a few blocks).
using FragmentPathTexts = std::pmr::unordered_set<std::string_view>;
// Adds the distinct path texts of `fragments` (one lookup per run of a
// file's fragments); the views point into the fragments. With
// `stop_with_run`, false once the run stops during the selection (the paths
// are then a part).
bool add_fragment_paths(FragmentPathTexts& paths, std::span<const Fragment> fragments, bool stop_with_run = false);
// Whether a changed file, by its bytes, is one of `paths`.
bool has_fragment_path(const FragmentPathTexts& paths, const std::string& file);

FragmentedFiles fragmented_files(const std::vector<std::string>& changed_files, std::span<const Fragment> fragments);
// Marks in `out` (made for `changed_files`) the changed files that `more`
// holds fragments of too.
void add_fragmented_files(FragmentedFiles& out, const std::vector<std::string>& changed_files,
                          std::span<const Fragment> more);
// The state's: its record (made by the analysis) when it has one for its
// changed files, else made here.
FragmentedFiles fragmented_files(const ScoredState& state);

struct SelectionStageResult {
  std::vector<Fragment> fragments;  // the selection, then what ensure_changed added
  std::vector<LimitReason> limit_reasons;  // empty or [evidence_budget_exceeded]
  std::vector<std::string> commit_messages;  // the texts the document shows
  std::optional<uint32_t> budget_requested;
  FragmentIdSet substitute_ids;
  uint64_t greedy_iters = 0;
  double stopping_certificate = 0.0;
  double selection_ms = 0.0;
  double tau = 0.0;
  uint32_t budget_tokens = 0;
  uint32_t fragment_budget = 0;
  bool gated = false;
};

// Never fails on its input; the one error is an inconsistent fragment graph
// met by the selection. It runs under `run` (none: the state's own run).
// `fragmented` is fragmented_files of the state's changed files and
// fragments when the caller made it (none: made here).
Result<SelectionStageResult> run_selection_stage(const ScoredState& state, std::optional<uint32_t> budget,
                                                 std::optional<double> tau, const RunPtr& run = nullptr,
                                                 const FragmentedFiles* fragmented = nullptr);

}  // namespace quorvel
