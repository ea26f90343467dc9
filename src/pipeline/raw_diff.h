#pragma once
// The disclosable patch of a diff range: git's unified diff with every file
// section withheld that the documents would withhold (secret paths, lock
// files, paths the ignore files exclude, sections whose path cannot be
// established), then passed through the secret sanitizer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sanitize/sanitize.h"
#include "types/error.h"

namespace quorvel {

struct RawDiffText {
  std::string text;         // the kept sections, sanitized; ends with a line feed unless empty
  RedactionReport report;   // what the sanitizer replaced
};

// Opens the repository, resolves the range (none: the working tree against
// the index) and builds the patch, as one call bounded by `timeout_secs` and
// by the cancel token of the calling thread (the thread's child-process
// timeout is put back afterwards). Fails for the opening, the resolution, the
// diff, and an ignore check or a read of the changed files that could not be
// made: an empty patch always means that nothing disclosable changed.
Result<RawDiffText> raw_diff_text(std::string_view root_dir, std::optional<std::string_view> diff_range,
                                  const std::vector<std::string>& paths, uint64_t timeout_secs);

// The section filter over diff text already read (taken over, so that a
// patch that keeps every section is the same text, uncopied): `root` is the
// work-tree root the diff's paths are relative to; `new_side_in_work_tree`
// says whether the diff's new side is the work tree (else both sides are
// blobs). Fails when the ignore check cannot be made, or when reading the
// sides of a kept section is cancelled or times out.
Result<RawDiffText> disclosable_patch(std::string diff_text, std::string_view root, bool new_side_in_work_tree);

}  // namespace quorvel
