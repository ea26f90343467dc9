#pragma once
// The disclosable patch of a diff range: git's unified diff with every file
// section withheld that the documents would withhold (secret paths, lock
// files, paths the ignore files exclude, sections whose path cannot be
// established), then passed through the secret sanitizer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sanitize/sanitize.h"
#include "util/error.h"

namespace quorvel {

class RunState;

struct RawDiffText {
  std::string text;         // the kept sections, sanitized; ends with a line feed unless empty
  RedactionReport report;   // what the sanitizer replaced
};

// One file side as a diff section's header lines describe it.
struct DiffSideInfo {
  std::string object_id;  // abbreviated blob id of the "index" line; empty when unknown
  std::string mode;       // empty when the header does not say
};

// Every path a section names, so that a section is withheld when any side
// of it is: a rename or copy from a secret file shows the old content on its
// removed lines. Also what the header says of the two sides' contents.
struct DiffSectionPaths {
  std::optional<std::string> path;  // the section's own path (new side first), joined onto the root
  std::vector<std::string> sides;   // every other path named in its header
  bool unplaced_side = false;       // a side that does not lie inside the root
  DiffSideInfo old_side, new_side;
  bool has_hunks = false;
};

// One file section of a unified diff: text[begin, end), from its
// "diff --git" line to the next one.
struct DiffSection {
  size_t begin = 0, end = 0;
  DiffSectionPaths paths;
};

// The file sections of diff text, in order, with the paths each names
// (joined onto `root`, the work-tree root the diff's paths are relative to).
// Text before the first section belongs to none. With a run, the paths are
// resolved (each through the file system) only until the run stops: a
// stopped run gets no sections.
std::vector<DiffSection> diff_sections(std::string_view text, std::string_view root, RunState* run = nullptr);

// The same sections, each given to `visit` as it is split off and then let
// go, so that a caller deciding section by section holds one section's
// paths at a time, not a million. False when the run stopped before the
// last one (the sections visited so far are then no whole answer).
bool for_each_diff_section(std::string_view text, std::string_view root, RunState* run,
                           const std::function<void(const DiffSection&)>& visit);

// Opens the repository, resolves the range (none: the working tree against
// the index) and builds the patch, as one call bounded by `timeout_secs` and
// by the cancel token of the calling thread (the thread's child-process
// timeout is put back afterwards). Fails for the opening, the resolution, the
// diff, and an ignore check or a read of the changed files that could not be
// made: an empty patch always means that nothing disclosable changed.
Result<RawDiffText> raw_diff_text(std::string_view root_dir, std::optional<std::string_view> diff_range,
                                  const std::vector<std::string>& paths, uint64_t timeout_secs);

}  // namespace quorvel
