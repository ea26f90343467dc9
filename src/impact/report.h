#pragma once
// The result of one impact analysis and its JSON document: the changed
// definitions with their callers outside the diff, the contracts and stale
// references the change leaves, the files it lists, and the counters of what
// the analysis or a budget trim left out. The document is byte-exact: keys in
// a fixed order, optional members left out rather than written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resource/run_state.h"

namespace quorvel {

inline constexpr std::string_view kImpactSchema = "quorvel.impact.v1";

// Evidence words of a caller.
inline constexpr std::string_view kEvidenceResolved = "resolved";
inline constexpr std::string_view kEvidenceCandidate = "candidate";
inline constexpr std::string_view kEvidenceName = "name";

// Relation words, indexed by a relation kind (0 call, 1 reference, 2 implementation).
inline constexpr std::string_view kRelationWords[] = {"call", "reference", "implementation"};

// A file that the analysis could not read or parse fully.
struct ImpactFileEntry {
  std::string path;
  std::optional<std::string> language;
  std::string reason;           // a parse status word
  std::vector<uint32_t> lines;  // 1-based rows at which the parse broke

  bool operator==(const ImpactFileEntry&) const = default;
};

struct ImpactCaller {
  std::string path;
  std::optional<std::string> symbol;
  std::string lines;  // "start-end"
  double weight = 0.0;
  std::optional<std::string> tested_by;
  std::optional<std::string> tested_via;
  bool file_tested = false;
  std::optional<std::string> registered_by;
  std::string evidence = std::string(kEvidenceName);
  std::optional<std::string> reason;
  std::string relation = "call";
  std::vector<uint32_t> sites;

  bool is_candidate() const { return evidence == kEvidenceCandidate; }
  // Not a candidate, and neither a test nor a framework reaches it.
  bool is_untested() const { return !is_candidate() && !tested_by && !registered_by; }
};

struct ChangedDefinition {
  std::string path;
  std::optional<std::string> symbol;
  std::string lines;  // "start-end"
  std::string kind;   // fragment kind without separators, or "removed"
  uint64_t commits = 0;
  std::vector<ImpactCaller> callers;
  std::optional<std::string> unresolved;
  bool untested = false;
  uint64_t compatible_callers = 0;
  std::vector<ImpactFileEntry> missed_in;
};

struct StaleReference {
  std::string path;
  uint32_t line = 0;
  std::string target;
  std::string kind;  // "deleted", or "renamed to " + the new path

  bool operator==(const StaleReference&) const = default;
};

struct ContractChange {
  std::string path;
  std::optional<std::string> symbol;
  std::string kind;  // "schema", "public_api" or "removed_api"

  bool operator==(const ContractChange&) const = default;
};

struct ImpactReport {
  std::string name;
  std::optional<std::string> range;
  std::optional<std::string> index_tree;
  std::optional<std::string> symbol;
  std::vector<std::string> changed_files;
  std::vector<std::string> untracked_files;
  std::vector<std::string> deleted_files;
  std::vector<StaleReference> stale_references;
  uint64_t stale_references_omitted = 0;
  uint64_t commit_count = 0;
  std::vector<ChangedDefinition> changed;
  std::vector<ContractChange> contracts;
  bool empty = true;
  uint64_t truncated = 0;
  uint64_t changed_files_omitted = 0;
  uint64_t untracked_files_omitted = 0;
  uint64_t contracts_omitted = 0;
  std::vector<LimitReason> limits;
  bool tests_known = false;
  uint64_t untested_definitions = 0;
  std::vector<std::string> untested_unlisted;
  std::vector<std::string> untested_called_in_diff;
  std::vector<std::string> layout_only;
  std::vector<std::string> lockfile_changes;
  uint64_t layout_only_omitted = 0;
  // Changed files that the repository's own ignore rules withheld, named.
  std::vector<std::string> ignored_changes;
  // The files the analysis was not allowed to read, and the same files by
  // reason: an ignore rule (the repository's or a ".quorvel/ignore" one),
  // the secret-path policy, or an ignore check that stopped with the run
  // before it cleared them (no rule withheld those).
  uint64_t withheld_files = 0;
  uint64_t withheld_by_ignore_rules = 0;
  uint64_t withheld_by_secret_policy = 0;
  uint64_t withheld_unchecked = 0;
  std::vector<ImpactFileEntry> unanalysed_files;
  // The changes of which git's diff shows no line (a binary file, a mode
  // change, a submodule pointer, an empty file), each with its reason word.
  std::vector<ImpactFileEntry> lineless_changes;
  uint64_t unanalysed_files_omitted = 0;

  // Not in the document; the markdown report and the trim read them.
  uint32_t budget = 2000;
  uint64_t candidates_dropped = 0;
  uint64_t definitions_dropped = 0;
  uint64_t untested_callers_dropped = 0;
  uint64_t definitions_examined = 0;
  // How many of the withheld files are changes of the range (the rest are
  // files its searches met): a report that withheld a change is not empty.
  uint64_t withheld_changes = 0;
};

// Whether the report has nothing to say: no definition, contract, stale
// reference, limit, unanalysed file, lock-file change or withheld change,
// and nothing counted as dropped from the stale references, callers or
// contracts.
bool impact_report_is_empty(const ImpactReport& report);

class RenderTokenBudget;

// The compact "quorvel.impact.v1" document. With a budget, writing stops
// early once the text is over it (the text is then incomplete).
std::string write_impact_json(const ImpactReport& report, RenderTokenBudget* budget = nullptr);

// Appends `,"key":[...]` for a list of file entries (nothing when it is empty);
// the object it writes into already has a member.
void write_impact_file_entries(std::string& out, std::string_view key, const std::vector<ImpactFileEntry>& entries);

// The token size of a text as the trim measures it: o200k_base tokens (bytes
// / 4, at least 1 for a non-empty text, when the tokenizer cannot load),
// scaled by the token safety factor.
uint32_t impact_text_token_count(std::string_view text);

// Whether a rendering's token size (as `impact_text_token_count` measures it)
// exceeds a budget, answered while the rendering is written: the writer calls
// `over` as it goes and may stop writing once it says true (the text written
// so far already counts more than the budget); otherwise it ends with
// `exceeds` on the whole text. Same answer as measuring the whole text.
class RenderTokenBudget {
 public:
  explicit RenderTokenBudget(uint32_t budget);
  // Counts the text written so far up to its last cut point; true, and from
  // then on, once the count is above the budget.
  bool over(const std::string& written);
  bool stopped() const { return stopped_; }
  // For a writer that stopped early, true; otherwise whether the finished
  // text measures above the budget.
  bool exceeds(const std::string& text);
  // The writer of the impact document counts the changed definitions it
  // begins, so that a trim knows what part of the report a stop has read.
  void begin_item() { ++items_begun_; }
  size_t items_begun() const { return items_begun_; }

 private:
  uint32_t budget_;
  uint32_t raw_limit_ = 0;  // the most o200k tokens that still fit the budget
  bool exact_ = false;      // false when the tokenizer cannot load (no early answer)
  size_t counted_ = 0;      // bytes counted so far
  uint64_t tokens_ = 0;
  bool stopped_ = false;
  size_t items_begun_ = 0;
};

// Whether the report's document measures above the budget (the trim's test).
bool impact_json_exceeds(const ImpactReport& report, uint32_t budget);
// The same, also giving the part of the report the answer rests on: when the
// writing stopped early, the number of changed definitions it had begun
// (with everything written before them); SIZE_MAX when it read the whole.
bool impact_json_exceeds_reading(const ImpactReport& report, uint32_t budget, size_t& definitions_read);

// The caller weight as reported: rounded half away from zero to three
// decimals, negative zero written as zero.
double round_caller_weight(double weight);

// "start-end".
std::string line_span_text(uint32_t start, uint32_t end);

}  // namespace quorvel
