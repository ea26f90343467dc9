#pragma once
// The one analysis every request runs: from a repository root and a change
// source (a diff range, or a symbol query on the impact road) to the scored
// state that selection, the documents and impact analysis read. Limits,
// deadlines and cancellation are not errors here: the run records them and
// goes on with less.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "scoring/scored_state.h"
#include "source/file_text.h"
#include "types/scoring_mode.h"
#include "util/error.h"

namespace quorvel {

class SourceStore;

struct ChangeSource {
  enum class Kind : uint8_t { Range, Symbol };
  Kind kind = Kind::Range;
  std::optional<std::string> range;  // Range: absent for the default comparison
  std::string symbol;                // Symbol: the query text
  // Whether a range whose right side is a tree (the staged changes) takes in
  // the work tree's untracked files; a tree written of exactly what a commit
  // records (the agent hook's reviews) does not.
  bool tree_takes_untracked = true;

  static ChangeSource of_range(std::optional<std::string> range) { return {Kind::Range, std::move(range), {}, true}; }
  static ChangeSource of_symbol(std::string symbol) { return {Kind::Symbol, std::nullopt, std::move(symbol), true}; }
};

// The run fails, in this order, for: undeclared QUORVEL_ names in strict
// mode, a root that cannot be opened, alpha outside (0, 1), a symbol query
// that fails, a range that cannot be resolved or listed, and a batch reader
// that cannot be created.
// An impact run (`impact`) discovers for impact analysis and leaves the
// state's change classes (`changes`) empty: nothing on that road reads them.
Result<ScoredState> compute_scored_state_core(std::string_view root_dir, const ChangeSource& source,
                                              const std::vector<std::string>& path_filters, double alpha,
                                              ScoringMode scoring_mode, uint64_t timeout_secs, bool impact);

// A requested tau must be finite and not negative (-0 passes).
Result<void> check_tau(std::optional<double> tau);

// With QUORVEL_EVAL_STRICT exactly "1": an error naming every QUORVEL_ name
// of the environment that is neither declared nor tolerated.
Result<void> strict_environment_check();
// The undeclared names, sorted, unique.
std::vector<std::string> undeclared_env_overrides();

// The tokens the document spends on the change inventory: per-line and
// fixed overhead plus the tokens of the listing.
uint32_t estimate_header_tokens(const ScoredState& state);

// Candidate texts read ahead, in byte order of the paths, up to the bulk
// text budget: texts that are valid UTF-8 are kept while the bytes kept
// before them are within the budget.
FileTextIndex preload_candidate_texts(const std::vector<std::string>& paths);
// The same with another budget (for tests).
FileTextIndex preload_candidate_texts(const std::vector<std::string>& paths, uint64_t budget);
// The preloaded texts as the loading of files takes them: blobs at the
// store's revision when the run reads one (`store`, the store they were
// read through), else working-tree files. Refers to both; they must outlive
// it.
ReadAhead preloaded_read_ahead(const FileTextIndex& texts, const std::shared_ptr<SourceStore>& store);

}  // namespace quorvel
