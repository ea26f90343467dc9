#pragma once
// The test seams of edges/base.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "edges/base.h"

namespace quorvel {

// `add_edge_with_reverse` with the weight and reverse factor of `kind` in the
// edge-type weight table; a kind the table lacks throws std::logic_error.
void add_edge_of_kind(EdgeMap& edges, const FragmentId& source, const FragmentId& target, std::string_view kind);

}  // namespace quorvel
