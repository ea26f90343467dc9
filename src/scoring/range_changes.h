#pragma once
// The files and commits of the change an analysis reads: what the change
// inventory finds and the scored state keeps for selection and the documents.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

struct RangeChanges {
  std::vector<std::string> changed_files;    // root-joined, still existing
  std::vector<std::string> untracked_files;  // root-joined
  std::vector<std::string> deleted_files;    // repository-relative, sorted
  std::vector<std::pair<std::string, std::string>> renamed_files;
  std::vector<std::string> lockfile_changes;  // repository-relative, sorted, unique
  std::vector<std::string> ignored_changes;   // repository-relative, sorted, unique
  // Why git's diff shows no line of a changed file (see lineless_changes),
  // by repository-relative path.
  std::map<std::string, std::string> lineless_changes;
  std::vector<std::string> range_revisions;   // head side, then base side
  std::vector<std::string> commit_messages;   // newest first, at most 20
  std::optional<std::string> commit_message;
  // Changed paths withheld by policy: the secret-path policy and the
  // ".quorvel/ignore" rules, counted (never named); this many of them by the
  // secret-path policy.
  uint64_t policy_excluded_count = 0;
  uint64_t secret_excluded_count = 0;
  // Changed paths withheld because the ignore check stopped with the run
  // before it cleared them: no rule withheld them, and they are not in the
  // counts above.
  uint64_t unchecked_count = 0;
  uint64_t commit_count = 0;
};

}  // namespace quorvel
