#pragma once
// The whole-project graph that the graph functions read: every fragment of
// the project with its token count, the fragment graph over them, the
// canonical root, and the lookup of a fragment by id (through the graph's
// own node index). Built once, then only read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/fragment_graph.h"
#include "resource/run_state.h"
#include "types/fragment.h"
#include "types/fragment_id.h"

namespace quorvel {

struct ProjectGraph {
  ProjectGraph() = default;
  ProjectGraph(const ProjectGraph&) = default;
  ProjectGraph(ProjectGraph&&) noexcept = default;
  ProjectGraph& operator=(const ProjectGraph&) = default;
  ProjectGraph& operator=(ProjectGraph&&) noexcept = default;
  // Frees the fragments' texts and identifier lists (most of the graph's
  // small blocks) side by side on the worker pool, the rest on this thread.
  ~ProjectGraph();

  std::vector<Fragment> fragments;  // in loading order
  FragmentGraph graph;
  std::string root_dir;  // canonical absolute path, as bytes
  // Position in `fragments` of the fragment kept for each node of the graph
  // (the nodes are the fragments' distinct ids): the later one when two
  // fragments share an id. A flat table beside the graph's node index rather
  // than a map of its own, whose many small blocks a stopped build freed.
  std::vector<uint32_t> fragment_of_node;

  // Fills `fragment_of_node` from `fragments` and the graph's nodes; a run
  // given is polled every few thousand fragments, and once it stops the table
  // is left part-filled.
  void index_fragments(RunState* run = nullptr);
  // The fragment kept for `id`, or null.
  const Fragment* fragment_for(const FragmentId& id) const;

  uint64_t fragment_count() const { return fragments.size(); }
  // Distinct fragment ids given to the graph: its nodes (or the ids of the
  // map form when the graph has no adjacency).
  uint64_t node_count() const { return graph.adjacency ? graph.nodes().size() : graph.fragment_ids.size(); }
  // Directed edges of the forward adjacency (or of the map form when the graph
  // has no adjacency).
  uint64_t edge_count() const;

  // The root as text when it is valid UTF-8, else none: the root against
  // which every grouping and report makes paths relative.
  std::optional<std::string_view> root_text() const;
  // The root as text, invalid UTF-8 replaced.
  std::string root_display() const;
};

}  // namespace quorvel
