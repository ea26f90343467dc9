#pragma once
// What a gate command (commit, merge, cherry-pick, revert, push) landed: the
// state of each repository it touches is recorded before it runs (HEAD and
// the remote-tracking refs), and compared with the repository after it ran.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hook/git_output.h"
#include "hook/markers.h"
#include "hook/records.h"

namespace quorvel::hook {

struct Before {
  std::string root;
  std::string head;  // empty when HEAD names no commit
  std::vector<std::pair<std::string, std::string>> remotes;  // (ref name, object id), by ref name
};

// None only when the HEAD query timed out, was cancelled or failed to run;
// a directory that is no repository gives an empty record.
std::optional<Before> capture_before(std::string_view root);

// The stored form: a compact JSON array of {"root","head","remotes"} objects.
// None when a root is not valid UTF-8.
std::optional<std::string> write_before_records(const std::vector<Before>& records);

// Reads and consumes the before-state marker of the command and returns the
// review job of the first record that landed something; or "no-record",
// "nothing-landed" or "clean".
std::variant<ReviewJob, std::string_view> landed_review_job(std::string_view command, HookOutcome& outcome);

}  // namespace quorvel::hook
