#pragma once
// The test seams of fragmentation/driver.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "fragmentation/driver.h"

namespace quorvel {

// The fragments of one file: the registry's first non-empty answer, capped
// (changed files at ten times the per-file cap, generated files at 5,
// others at the per-file cap, recorded as fragment_limit), and for a
// generated file with its long fragments cut to 30-line excerpts. Never
// throws: a file that cannot be fragmented has none.
std::vector<Fragment> fragment_file(const BatchItem& item, std::string_view root, bool changed,
                                    const HunkIndex& hunks, RunState& run);

// Caps one file's fragments: the `cap` largest by line span (parser order
// among equal spans) are kept, plus every priority fragment: one that
// overlaps a hunk of the file (`path_key` as `repo_path_key` gives it) and,
// in a generated file, a fragment of at most 2 lines that opens a manifest
// object ("apiVersion:", "kind:", "metadata:"). The result is ordered by id
// and may hold more than `cap` fragments.
std::vector<Fragment> cap_file_fragments(std::vector<Fragment> fragments, uint64_t cap, bool generated,
                                         const HunkIndex& hunks, std::string_view path_key);

// A fragment of a generated file spanning and holding more than `line_limit`
// lines becomes its first `line_limit` lines and a marker naming the lines
// left out ("\n# ... [N more lines]"), ending at start + line_limit - 1, with
// its identifiers and token count computed at once. Others are returned as
// they are.
Fragment shorten_generated_fragment(Fragment fragment, uint64_t line_limit);

}  // namespace quorvel
