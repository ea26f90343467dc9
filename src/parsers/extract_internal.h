#pragma once
// The test seams of parsers/extract.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "parsers/extract.h"

namespace quorvel {

std::string_view kind_label_for_kind(std::string_view kind);

bool kotlin_is_local_declaration(TSNode node);

// A node of a candidate kind that the walk looked at, and its tree level.
struct WalkVisit {
  const void* id;
  uint32_t depth;
};
// What a walk looked at: the candidate nodes, all nodes it stood on, and how
// many subtrees it passed over.
struct WalkTrace {
  std::vector<WalkVisit> visits;
  size_t nodes = 0;
  size_t passed_over = 0;
};
// `walk_fragments` with the passing over of subtrees that cannot hold a
// candidate switched on or off, traced when asked.
void walk_fragments_with(WalkContext& ctx, TSNode node, uint32_t depth, bool prune, WalkTrace* trace = nullptr);

}  // namespace quorvel
