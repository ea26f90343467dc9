#include "graph/project_graph.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <limits>

#include "util/text.h"
#include "util/stop_poll.h"

namespace {

// Fewer fragments than this are freed on the calling thread alone.
constexpr size_t kParallelReleaseFragments = 4096;
// Fragments indexed between two looks at the run.
constexpr size_t kPollFragments = quorvel::kStopPeriods.items;
// A node that no fragment has given (none when the table is whole).
constexpr uint32_t kNoFragment = std::numeric_limits<uint32_t>::max();

}  // namespace

namespace quorvel {

ProjectGraph::~ProjectGraph() {
  if (fragments.size() >= kParallelReleaseFragments) drop_fragments_in_parallel(fragments);
}

void ProjectGraph::index_fragments(RunState* run) {
  const FragmentIdIndex& node_index = graph.node_index();
  fragment_of_node.assign(graph.nodes().size(), kNoFragment);
  // Blocks of fragments side by side; where two fragments share an id the
  // later position wins, whichever block writes first.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, fragments.size(), kPollFragments),
                    [&](const tbb::blocked_range<size_t>& r) {
                      if (run && run_stop_requested(*run)) return;
                      for (size_t i = r.begin(); i != r.end(); ++i) {
                        auto it = node_index.find(fragments[i].id);
                        if (it == node_index.end()) continue;
                        std::atomic_ref<uint32_t> slot(fragment_of_node[it->second]);
                        const auto position = static_cast<uint32_t>(i);
                        uint32_t seen = slot.load(std::memory_order_relaxed);
                        while ((seen == kNoFragment || seen < position) &&
                               !slot.compare_exchange_weak(seen, position, std::memory_order_relaxed)) {
                        }
                      }
                    });
}

const Fragment* ProjectGraph::fragment_for(const FragmentId& id) const {
  const FragmentIdIndex& node_index = graph.node_index();
  auto it = node_index.find(id);
  if (it == node_index.end() || it->second >= fragment_of_node.size()) return nullptr;
  const uint32_t position = fragment_of_node[it->second];
  return position == kNoFragment ? nullptr : &fragments[position];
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
