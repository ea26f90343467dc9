#pragma once
// The test seams of pipeline/raw_diff.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "pipeline/raw_diff.h"

namespace quorvel {

// The section filter over diff text already read (taken over, so that a
// patch that keeps every section is the same text, uncopied): `root` is the
// work-tree root the diff's paths are relative to; `new_side_in_work_tree`
// says whether the diff's new side is the work tree (else both sides are
// blobs). Fails when the ignore check cannot be made, or when reading the
// sides of a kept section is cancelled or times out.
Result<RawDiffText> disclosable_patch(std::string diff_text, std::string_view root, bool new_side_in_work_tree);

}  // namespace quorvel
