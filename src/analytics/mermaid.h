#pragma once
// A quotient graph drawn as a mermaid flowchart: the most strongly connected
// groups as boxes and the group edges among them as labelled arrows.
#include <cstdint>
#include <string>
#include <string_view>

#include "graph/quotient.h"

namespace quorvel {

// The flowchart, ending with a line feed.
std::string render_mermaid(const QuotientGraph& graph, uint64_t top_n);

}  // namespace quorvel
