#pragma once
// The test seams of graph/fragment_graph.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "graph/fragment_graph.h"

namespace quorvel {

CsrAdjacency csr_from_entries(std::vector<CsrEntry> entries, std::shared_ptr<const NodeTable> table);

}  // namespace quorvel
