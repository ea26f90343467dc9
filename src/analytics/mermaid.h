#pragma once
// A quotient graph drawn as a mermaid flowchart: the most strongly connected
// groups as boxes and the group edges among them as labelled arrows.
#include <cstdint>
#include <string>
#include <string_view>

#include "graph/quotient.h"

namespace quorvel {

// The text of a box: the label (the name without trailing "/" when the label
// is empty, "root" when nothing remains) with the characters that would end
// or change the box escaped as mermaid entity codes.
std::string mermaid_node_text(const QuotientNode& node);
// The weight on an arrow: a whole number without decimals, else one decimal.
std::string mermaid_weight_text(double weight);

// The flowchart, ending with a line feed.
std::string render_mermaid(const QuotientGraph& graph, uint64_t top_n);

}  // namespace quorvel
