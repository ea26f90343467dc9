#pragma once
// The test seams of parsers/tree_sitter_strategy.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "parsers/tree_sitter_strategy.h"

namespace quorvel {

size_t parse_memory_budget(size_t text_bytes);

// Clean, or Errors with the first (at most three) distinct lines on which an
// ERROR or MISSING node starts.
ParseOutcome syntax_error_rows(const TSTree* tree);

// Records the outcome of parsing `content` in the process-wide outcome cache.
void store_parse_outcome(std::string_view content, ParseOutcome outcome);

// The chunks of the lines that no walk fragment covers: runs of uncovered
// lines, cut near every 20 lines at a blank line when longer than 30 lines,
// trimmed of blank lines; kind Chunk, no label.
std::vector<Fragment> gap_chunks(const SharedStr& path, const LineList& lines,
                                 std::span<const std::pair<uint32_t, uint32_t>> covered);

}  // namespace quorvel
