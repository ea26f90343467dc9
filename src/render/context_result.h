#pragma once
// The context result behind the "quorvel.context.v1" document: the selected
// fragments merged into per-file items with their line ranges, kinds, roles
// and symbols, ordered changed-first, sanitized, with the change inventory
// and whether the selection represents each changed file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "change_class/change_runs.h"
#include "effective_config/provenance.h"
#include "render/disclosure.h"
#include "resource/run_state.h"
#include "sanitize/sanitize.h"
#include "scoring/scored_state.h"
#include "types/fragment.h"
#include "util/paths.h"

namespace quorvel {

struct ContextItem {
  std::string path;   // repository-relative
  std::string lines;  // "start-end"
  std::string kind;
  std::optional<std::string> role;  // "changed"
  std::optional<std::string> symbol;
  SharedText content;  // null: no content
};

struct ChangeEntry {
  std::string path;
  bool represented = false;
  bool no_fragments = false;
  ChangeClass change_class = ChangeClass::Content;
  std::string no_lines;  // why git's diff shows none of its lines; empty when it shows some
};

// One record of the graph's per-category edge table.
struct EdgeEmission {
  std::string category;
  uint64_t raw = 0;
  uint64_t deduped = 0;
};

struct ContextTimings {
  std::vector<EdgeEmission> edge_emissions_by_category;
  double pre_phase_ms = 0, parse_changed_ms = 0, universe_walk_ms = 0, discovery_ms = 0, parse_discovered_ms = 0,
         tokenization_ms = 0, graph_build_ms = 0, scoring_selection_ms = 0, total_ms = 0, scoring_ms = 0,
         selection_ms = 0;
  uint64_t candidate_count = 0, edge_count = 0, greedy_iters = 0, edges_before_cap = 0, edges_dropped_by_cap = 0,
           nodes_capped = 0, max_out_edges_per_node = 0, ppr_forward_pushes = 0, ppr_backward_pushes = 0;
  double stopping_certificate = 0;
  uint64_t peak_rss_bytes = 0;
  bool ppr_truncated = false;
};

struct ContextResult {
  std::string schema = "quorvel.context.v1";
  std::string name;
  std::string type = "diff_context";
  std::optional<std::string> commit_message;
  std::vector<std::string> commit_messages;
  uint64_t commit_count = 0;  // 0: not reported
  std::vector<std::string> changed_files;
  std::vector<ChangeEntry> changes;
  std::vector<std::string> untracked_files;  // the changed files that are untracked, repository-relative
  std::vector<std::string> deleted_files;
  std::vector<std::pair<std::string, std::string>> renamed_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  uint64_t policy_excluded_count = 0;
  uint64_t unchecked_count = 0;  // changes the ignore check could not clear (stopped, or a path too long)
  uint64_t fragment_count = 0;
  std::vector<ContextItem> fragments;
  std::optional<EngineProvenance> provenance;
  std::optional<Coverage> coverage;
  std::optional<RedactionReport> redactions;  // only when something was replaced
  std::optional<ContextTimings> timings;

  // The empty result of a root: named, no inventory, no fragments.
  static ContextResult for_root(std::string_view root);
};

struct ContextInventory {
  std::vector<std::string> commit_messages;
  std::vector<ChangeDescription> changes;
  std::vector<std::string> changed_files;  // repository-relative
  std::vector<std::string> untracked_files;  // repository-relative
  std::vector<std::string> deleted_files;
  std::vector<std::pair<std::string, std::string>> renamed_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  std::optional<std::string> commit_message;
  SortedPathSet no_fragment_files;  // repository-relative
  std::map<std::string, std::string> lineless_changes;  // repository-relative path -> why it shows no line
  uint64_t commit_count = 0;
  uint64_t policy_excluded_count = 0;
  uint64_t unchecked_count = 0;
};

// The name a document gives a repository: the last component of the
// canonical root when it is a plain name, else the whole path.
std::string repository_name(std::string_view root);

// Never fails. `file_text` reads the whole files of the selected fragments
// (see DisclosureGate); without it each fragment is masked on its own. The
// masking polls `polled_run`, when there is one.
ContextResult build_context_result(std::string_view root, const std::vector<Fragment>& selected, bool no_content,
                                   const CoreSet& core_set, const FragmentIdSet& substitute_ids,
                                   const ScoreMap& scores, ContextInventory inventory,
                                   const FileTextReader& file_text = {}, const RunPtr& polled_run = nullptr);

// The change descriptions as the result's changed files and change entries
// (represented false; no_fragments from the set): each entry takes its
// description's path.
// Each entry's no_lines is the path's reason in `lineless` (repository-
// relative paths), when it has one.
void fill_change_entries(ContextResult& result, std::vector<ChangeDescription> descriptions,
                         const SortedPathSet& without_fragments,
                         const std::map<std::string, std::string>& lineless = {});

}  // namespace quorvel
