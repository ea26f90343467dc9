#pragma once
// Diffs, changed-line hunks, renames, deletions and commit messages. Every
// diff command shares one argument set that makes git's output independent of
// the user's configuration, and every range and pathspec is validated before
// it reaches git (the range after --end-of-options, pathspecs after "--").
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/shared_str.h"
#include "util/error.h"

namespace quorvel {

// One changed line range of one file. `path` is joined onto the root (the new
// side, or the old side for a deleted file); an omitted count is 1.
struct DiffHunk {
  SharedStr path;
  uint32_t new_start = 0;
  uint32_t new_count = 0;
  uint32_t old_start = 0;
  uint32_t old_count = 0;
};

// A hunk's shared path (for the walks that fetch paths ahead).
inline const SharedStr& hunk_path_of(const DiffHunk& h) { return h.path; }

struct RenamePair {
  std::string old_path;  // repository-relative, unquoted
  std::string new_path;
};

// The range checks of diff_command_args alone.
Result<void> validate_range_syntax(std::string_view range);

Result<std::string> unified_diff_text(std::string_view dir, std::optional<std::string_view> range,
                                      const std::vector<std::string>& pathspecs);

// The patch the analysis reads: unified_diff_text, but a file that turns
// from binary to text shows its new lines (its old side's bytes as removed
// lines) when its old side is no larger than a few megabytes.
Result<std::string> analysed_unified_diff_text(std::string_view dir, std::optional<std::string_view> range,
                                               const std::vector<std::string>& pathspecs);

// The changed lines as analysed_unified_diff_text shows them.
Result<std::vector<DiffHunk>> changed_line_hunks(std::string_view dir, std::optional<std::string_view> range,
                                                 const std::vector<std::string>& pathspecs);
// The numbers of a hunk header ("@@ -a,b +c,d @@"; an omitted count is 1)
// and the offset just after its closing "@@"; none for any other line or a
// number that does not fit 32 bits.
struct HunkHeader {
  uint32_t old_start, old_count, new_start, new_count;
  size_t end;
};
std::optional<HunkHeader> parse_hunk_header(std::string_view line);
// The function context of a hunk header line (the text after its closing
// "@@" and a blank) when git may have cut it short: git keeps no more than
// the first 80 bytes of the line it takes the context from (less its
// trailing blanks), so a context of 80 bytes may end where git cut the line.
// None for any other line.
std::optional<std::string_view> cut_hunk_context(std::string_view line);

Result<std::vector<RenamePair>> renamed_path_pairs(std::string_view dir, std::optional<std::string_view> range,
                                                   const std::vector<std::string>& pathspecs);
// Old side of every rename, joined onto the root and canonicalized when
// possible.
Result<std::set<std::string>> rename_source_paths(std::string_view dir, std::optional<std::string_view> range,
                                                  const std::vector<std::string>& pathspecs);

// Every changed file / every deleted file, joined onto the root; absolute or
// climbing fields are skipped.
Result<std::vector<std::string>> changed_paths(std::string_view dir, std::optional<std::string_view> range,
                                               const std::vector<std::string>& pathspecs);
Result<std::set<std::string>> deleted_path_set(std::string_view dir, std::optional<std::string_view> range,
                                               const std::vector<std::string>& pathspecs);

// Why git's diff shows no line of a changed file: the word documents give,
// and the words a person reads.
struct LinelessReason {
  std::string_view word;
  std::string_view message;
};
inline constexpr LinelessReason kLinelessBinary{"binary", "binary"};
inline constexpr LinelessReason kLinelessModeChange{"mode_change", "only its mode changed"};
inline constexpr LinelessReason kLinelessSubmodule{"submodule", "a submodule pointer moved"};
inline constexpr LinelessReason kLinelessEmptyFile{"empty_file", "an empty file"};
// The message of a reason's word; none for another word.
std::optional<std::string_view> lineless_message(std::string_view word);

// The non-empty NUL-separated fields of git's output.
Result<std::vector<std::string>> run_git_nul_list(std::string_view dir, const std::vector<std::string>& args);

// Subject, line break, body of one commit, trimmed; the empty text on any
// failure.
std::string commit_message(std::string_view dir, std::string_view revision);

}  // namespace quorvel
