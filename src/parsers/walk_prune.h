#pragma once
// Which subtrees the fragment walk may pass over: from a grammar's node type
// table (the types each type's children may have), the node types below
// which no node of a fragment kind can occur in an error-free tree.
#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel {

// A grammar's node types and the types their children may have.
struct NodeTypeGraph {
  std::vector<std::string_view> names;
  std::vector<std::span<const uint16_t>> children;  // per type, indices into `names`
  // Types that may occur below any node although no entry lists them there
  // (extras such as comments, and types that no entry lists, the root aside).
  std::vector<uint16_t> floating;
  // Types whose children the table does not know: they may hold anything.
  std::vector<uint16_t> unknown;
};

// The table this build generated for a grammar key, or null when the grammar
// shipped none. Made once per process.
const NodeTypeGraph* node_type_graph(std::string_view grammar);

// Whether a symbol of the grammar is a token (a leaf: it holds no nodes).
bool is_token_symbol(const TSLanguage* language, TSSymbol symbol);

// For each type of the graph, whether a node of it may hold a candidate
// somewhere below it (a fixed point: one of its child types is a candidate or
// may hold one; a type of unknown children may). None when a candidate may
// occur anywhere: a floating type is a candidate or may hold one, so no
// subtree can be passed over.
std::optional<std::vector<bool>> types_that_may_hold(const NodeTypeGraph& graph,
                                                     const std::vector<bool>& is_candidate);

}  // namespace quorvel
