/*
 * Unpacks the generated node type tables into graphs and searches them for the types whose
 * subtrees may contain wanted nodes. The first lookup unpacks the tables into one map keyed by
 * grammar, which later lookups share. A caller marks candidates by their index in a graph's names
 * and gets back one flag per type under the same indices.
 */
#include "parsers/walk_prune.h"

#include <cstring>
#include <string>
#include <unordered_map>

// The runtime's own definition of TSLanguage, for its token count.
#include "parser.h"
#include "parsers/node_type_table.h"
#include "util/immortal.h"

namespace quorvel {
namespace {

NodeTypeGraph graph_of(const QuorvelNodeTypeTable& table) {
  NodeTypeGraph graph;
  graph.names.reserve(table.type_count);
  graph.children.reserve(table.type_count);
  const char* name = table.names;
  // A flat run of records, each a count and then that many type indices: 2, 5, 7, 0 gives type 0
  // the children 5 and 7 and type 1 none. Names and children stay views into the table, which must
  // outlive the graph.
  const uint16_t* at = table.children;
  for (uint32_t i = 0; i < table.type_count; ++i) {
    const size_t length = std::strlen(name);
    graph.names.emplace_back(name, length);
    name += length + 1;
    const uint16_t count = *at++;
    graph.children.emplace_back(at, count);
    at += count;
  }
  graph.floating.assign(table.floating, table.floating + table.floating_count);
  graph.unknown.assign(table.unknown, table.unknown + table.unknown_count);
  return graph;
}

}  // namespace

const NodeTypeGraph* node_type_graph(std::string_view grammar) {
  static const Immortal<std::unordered_map<std::string, NodeTypeGraph>> kGraphs([] {
    std::unordered_map<std::string, NodeTypeGraph> graphs;
    for (unsigned i = 0; i < quorvel_node_type_table_count; ++i) {
      const QuorvelNodeTypeTable& table = quorvel_node_type_tables[i];
      graphs.emplace(table.grammar, graph_of(table));
    }
    return graphs;
  }());
  auto it = kGraphs->find(std::string(grammar));
  return it == kGraphs->end() ? nullptr : &it->second;
}

bool is_token_symbol(const TSLanguage* language, TSSymbol symbol) {
  return language != nullptr && symbol < language->token_count;
}

std::optional<std::vector<bool>> types_that_may_hold(const NodeTypeGraph& graph,
                                                     const std::vector<bool>& is_candidate) {
  const size_t n = graph.names.size();
  // Parents by child, then a search upwards from every candidate: a type
  // holds a candidate when it reaches one through its child types.
  std::vector<std::vector<uint16_t>> parents(n);
  for (size_t type = 0; type < n; ++type) {
    for (uint16_t child : graph.children[type]) {
      if (child < n) parents[child].push_back(static_cast<uint16_t>(type));
    }
  }
  std::vector<bool> holds(n, false);
  std::vector<size_t> todo;
  // A candidate is queued but not marked: with A over B over candidate C, A and B end up true and
  // C false, unless C can itself reach a candidate.
  for (size_t type = 0; type < n && type < is_candidate.size(); ++type) {
    if (is_candidate[type]) todo.push_back(type);
  }
  for (uint16_t type : graph.unknown) {
    if (type < n && !holds[type]) {
      holds[type] = true;
      todo.push_back(type);
    }
  }
  while (!todo.empty()) {
    const size_t child = todo.back();
    todo.pop_back();
    for (uint16_t parent : parents[child]) {
      // Marking before queuing ends the search even where types nest in themselves.
      if (!holds[parent]) {
        holds[parent] = true;
        todo.push_back(parent);
      }
    }
  }
  for (uint16_t type : graph.floating) {
    // An index outside the graph also gives up pruning, the cautious answer.
    if (type >= n || holds[type] || (type < is_candidate.size() && is_candidate[type])) return std::nullopt;
  }
  return holds;
}

}  // namespace quorvel
