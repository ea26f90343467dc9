#include "edges/structural/containment.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include "edges/weights.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

// A fragment's line span, a start line of 0 read as line 1.
struct Span {
  uint32_t start;
  uint32_t end;
};
Span span_of(const Fragment& f) {
  const uint32_t start = std::max<uint32_t>(f.id.start_line, 1);
  return {start, std::max(f.id.end_line, start)};
}

}  // namespace

std::string ContainmentEdgeBuilder::name() const { return builder_name_from_type("ContainmentEdgeBuilder"); }

EdgeMap ContainmentEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  EdgeMap edges;
  const EdgeTypeWeight& w = edge_type_weight("containment");
  // Both walks look at the thread's run every 4,096 steps: once it stops,
  // the edges so far are the answer.
  const RunPtr run = current_run();
  size_t step = 0;
  auto stopped = [&] { return run && step_due(++step, kStopPeriods.items) && run_stop_requested(*run); };
  // The fragments by file live in an arena: a build stopped with a million
  // files in it frees a few large blocks, not a node and a list per file.
  Arena arena;
  auto& by_file =
      arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<const Fragment*>>>(arena);
  for (const Fragment& f : fragments) {
    if (stopped()) return edges;
    by_file[f.path()].push_back(&f);
  }

  std::vector<const Fragment*> stack;
  for (auto& [path, list] : by_file) {
    if (stopped()) return edges;
    if (list.size() < 2) continue;
    // Start ascending, end descending: an encloser comes before what it
    // encloses, also when both start on the same line.
    std::stable_sort(list.begin(), list.end(), [](const Fragment* a, const Fragment* b) {
      const Span sa = span_of(*a), sb = span_of(*b);
      if (sa.start != sb.start) return sa.start < sb.start;
      return sa.end > sb.end;
    });
    stack.clear();
    for (const Fragment* f : list) {
      const Span sf = span_of(*f);
      while (!stack.empty() && span_of(*stack.back()).end < sf.start) stack.pop_back();
      // Only the top is examined: a fragment that overlaps without enclosing
      // hides the ones below it.
      if (!stack.empty()) {
        const Fragment* top = stack.back();
        const Span st = span_of(*top);
        const bool same_span =
            top->id.start_line == f->id.start_line && top->id.end_line == f->id.end_line;
        if (st.start <= sf.start && sf.end <= st.end && !same_span) {
          add_edge_with_reverse(edges, f->id, top->id, w.weight, w.reverse_factor);
        }
      }
      stack.push_back(f);
    }
  }
  return edges;
}

std::unique_ptr<EdgeBuilder> make_containment_edge_builder() { return std::make_unique<ContainmentEdgeBuilder>(); }

}  // namespace quorvel
