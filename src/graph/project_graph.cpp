#include "graph/project_graph.h"

#include "util/text.h"

namespace {

// Fewer fragments than this are freed on the calling thread alone.
constexpr size_t kParallelReleaseFragments = 4096;
// Fragments indexed between two looks at the run.
constexpr size_t kPollFragments = 4096;

}  // namespace

namespace quorvel {

ProjectGraph::~ProjectGraph() {
  if (fragments.size() >= kParallelReleaseFragments) drop_fragment_texts_in_parallel(fragments);
}

void ProjectGraph::index_fragments(RunState* run) {
  fragment_by_id.clear();
  fragment_by_id.reserve(fragments.size());
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (run && i % kPollFragments == 0 && run_stop_requested(*run)) return;
    fragment_by_id[fragments[i].id] = static_cast<uint32_t>(i);
  }
}

const Fragment* ProjectGraph::fragment_for(const FragmentId& id) const {
  auto it = fragment_by_id.find(id);
  return it == fragment_by_id.end() ? nullptr : &fragments[it->second];
}

uint64_t ProjectGraph::edge_count() const {
  if (graph.adjacency) return graph.adjacency->forward.targets.size();
  uint64_t n = 0;
  for (const auto& [source, row] : graph.forward_map) n += row.size();
  return n;
}

std::optional<std::string_view> ProjectGraph::root_text() const {
  if (!is_valid_utf8(root_dir)) return std::nullopt;
  return std::string_view(root_dir);
}

std::string ProjectGraph::root_display() const { return utf8_lossy(root_dir); }

}  // namespace quorvel
