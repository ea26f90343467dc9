#pragma once
// The data of the locate document: for each selected fragment its file, line
// span, kind and symbol, why it was chosen and how it relates to the change;
// the best fragments that did not fit; counts; and a coverage block that
// lists what the analysis did not see and ends in a confidence figure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "effective_config/provenance.h"
#include "pipeline/selection_stage.h"
#include "resource/run_state.h"
#include "sanitize/sanitize.h"
#include "scoring/scored_state.h"

namespace quorvel {

struct LocateReason {
  enum class Type : uint8_t { Changed, Edge, Proximity, PostPass };
  Type type = Type::PostPass;
  std::string category;  // Edge
  std::string from;      // Edge: display path of the strongest source
  double mass = 0.0;     // Edge: rounded to 3 decimals
  uint32_t seed_hops = 0;  // Proximity

  static LocateReason of(Type type) {
    LocateReason r;
    r.type = type;
    return r;
  }
};

struct LocateItem {
  std::string path;
  std::string lines;
  std::string kind;
  std::optional<std::string> symbol;
  std::vector<LocateReason> reasons;  // never empty
  std::optional<std::string> role;    // "changed"
  std::optional<std::string> group;   // "test", "type" or "config"
  double score = 0.0;                 // rounded to 4 decimals
  uint32_t tokens = 0;
};

struct OverflowEntry {
  std::string path;
  std::string lines;
  std::string why;
  double score = 0.0;
  uint32_t tokens = 0;
};

struct LocateSummary {
  uint64_t files = 0, changed = 0, context = 0, tests = 0;
};

// The lists of changed files are views of the result's `changed_files` (a
// change of a million files would otherwise hold each path up to three more
// times): they live as long as the result, which is moved and never copied.
struct LocateCoverage {
  std::vector<std::string_view> unparsed_files;
  std::vector<std::string_view> zero_edge_files;
  bool ppr_truncated = false;
  uint64_t next_up = 0;
  std::vector<LimitReason> limit_reasons;
  std::vector<LimitReason> capped;
  std::vector<LimitedFile> limited_files;
  std::vector<std::string_view> unrepresented_changed_files;
  std::vector<std::string_view> no_fragment_changed_files;
  double confidence = 0.0;  // rounded to 2 decimals
};

struct LocateResult {
  LocateResult() = default;
  LocateResult(const LocateResult&) = delete;
  LocateResult& operator=(const LocateResult&) = delete;
  LocateResult(LocateResult&&) = default;
  LocateResult& operator=(LocateResult&&) = default;

  std::optional<EngineProvenance> provenance;
  std::string schema = "quorvel.locate.v1";
  std::string name;
  std::optional<std::string> commit_message;
  std::vector<std::string> commit_messages;
  uint64_t commit_count = 0;
  std::vector<std::string> changed_files;  // not changed once the coverage views it
  std::vector<std::string> deleted_files;
  std::vector<std::string> untracked_files;  // the changed files that are untracked, repository-relative
  std::vector<std::pair<std::string, std::string>> renamed_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  uint64_t policy_excluded_count = 0;
  uint64_t unchecked_count = 0;  // changes the ignore check could not clear (stopped, or a path too long)
  uint32_t budget_tokens = 0;
  LocateSummary summary;
  uint64_t item_count = 0;
  std::vector<LocateItem> items;
  LocateCoverage coverage;
  std::vector<OverflowEntry> overflow;  // at most 50
  uint64_t overflow_count = 0;          // every unselected candidate
  std::optional<RedactionReport> redactions;
};

LocateSummary summarize_locate_items(const std::vector<LocateItem>& items);

// Never fails; reads changed files through the run's store for the parse
// check. `descriptions`, the state's change classes given away (none left
// behind), supply the changed files' shown paths.
LocateResult build_locate_result(const ScoredState& state, const SelectionStageResult& selection,
                                 std::vector<ChangeDescription>* descriptions = nullptr);

}  // namespace quorvel
