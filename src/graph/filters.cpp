#include "graph/filters.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <limits>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "languages/languages.h"
#include "resource/env.h"
#include "resource/settings.h"
#include "types/arena_texts.h"
#include "types/path_set.h"
#include "util/order.h"
#include "util/paths.h"
#include "util/stop_poll.h"
#include "util/stoppable_sort.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Edges lighter than this are not followed by the weighted admission pass.
constexpr double kAdmissionWeightFloor = 0.05;

bool admission_switched_off() {
  auto value = env_text("QUORVEL_FILE_ADMISSION");
  return value && *value == "0";
}

bool is_linking_category(EdgeCategory c) {
  return c == EdgeCategory::Semantic || c == EdgeCategory::Config || c == EdgeCategory::ConfigGeneric ||
         c == EdgeCategory::Document || c == EdgeCategory::TestEdge;
}

// The paths of the seeds and of everything within two hops of them over the
// selected edges,
// taken as undirected: a node's neighbours are, for every selected edge that
// touches it in edge order, the edge's target when the node is its source,
// then its source when the node is its target. A hop visits its frontier's
// nodes in order and each one's neighbours in that order. Rather than every
// node's neighbour list, each hop gathers the selected edges that touch the
// frontier in one parallel scan.
// Nothing once `stop` says so (asked every so many seeds, hops' chunks and
// nodes).
template <class Select>
std::optional<ArenaTextSet> two_hop_reach(const EdgeStageResult& result, const FlatFragmentIdMap<double>& seeds,
                                          Select&& select, StopPoll& stop) {
  const size_t n = result.nodes.size();
  const std::vector<WeightedEdge>& edges = result.edges;
  std::vector<uint8_t> visited(n, 0);
  std::vector<uint32_t> frontier;
  // The seed nodes in index order (a seed map is small beside the nodes).
  for (const auto& [id, weight] : seeds) {
    if (stop.should_stop()) return std::nullopt;
    if (auto it = result.node_index.find(id); it != result.node_index.end()) frontier.push_back(it->second);
  }
  std::sort(frontier.begin(), frontier.end());
  for (const uint32_t i : frontier) visited[i] = 1;

  constexpr uint32_t kOutside = std::numeric_limits<uint32_t>::max();
  constexpr size_t kChunk = 16384;
  std::vector<uint32_t> rank(n, kOutside);  // position in the frontier
  // A neighbour of the frontier node at `rank`.
  struct Touch {
    uint32_t rank;
    uint32_t neighbour;
  };
  std::vector<std::vector<Touch>> chunks((edges.size() + kChunk - 1) / kChunk);
  std::vector<Touch> touches;
  for (int hop = 0; hop < 2 && !frontier.empty(); ++hop) {
    if (stop.should_stop_now()) return std::nullopt;
    for (size_t k = 0; k < frontier.size(); ++k) rank[frontier[k]] = static_cast<uint32_t>(k);
    // Each chunk asks the run first (from the pool's threads); a stop
    // meanwhile is seen after the scan.
    const std::function<bool()>& stopped = stop.question();
    tbb::parallel_for(size_t{0}, chunks.size(), [&](size_t c) {
      std::vector<Touch>& found = chunks[c];
      found.clear();
      if (stopped && stopped()) return;
      for (size_t i = c * kChunk, end = std::min(edges.size(), i + kChunk); i < end; ++i) {
        const WeightedEdge& e = edges[i];
        if (rank[e.source] == kOutside && rank[e.target] == kOutside) continue;
        if (!select(e)) continue;
        if (rank[e.source] != kOutside) found.push_back({rank[e.source], e.target});
        if (rank[e.target] != kOutside) found.push_back({rank[e.target], e.source});
      }
    });
    // In edge order (chunks in order), then by frontier position, stably.
    touches.clear();
    for (const std::vector<Touch>& found : chunks) touches.insert(touches.end(), found.begin(), found.end());
    if (stop.should_stop_now()) return std::nullopt;
    std::stable_sort(touches.begin(), touches.end(), [](const Touch& a, const Touch& b) { return a.rank < b.rank; });
    for (const uint32_t node : frontier) rank[node] = kOutside;
    std::vector<uint32_t> next;
    for (const Touch& t : touches) {
      if (visited[t.neighbour]) continue;
      visited[t.neighbour] = 1;
      next.push_back(t.neighbour);
    }
    frontier = std::move(next);
  }
  // The paths of the reached nodes; a path's nodes are numbered together,
  // so each run of them is looked up once.
  ArenaTextSet reach;
  std::optional<std::string_view> last;
  for (size_t i = 0; i < n; ++i) {
    if (stop.should_stop()) return std::nullopt;
    if (!visited[i]) continue;
    const std::string_view path = result.nodes[i].path_str();
    if (last && same_text(*last, path)) continue;
    reach.insert(path);
    last = path;
  }
  return reach;
}

double score_of(const FlatFragmentIdMap<double>& scores, const FragmentId& id) {
  auto it = scores.find(id);
  return it == scores.end() ? 0.0 : it->second;
}

bool by_path_and_lines(const Fragment& a, const Fragment& b) {
  if (a.path() != b.path()) return a.path() < b.path();
  if (a.start_line() != b.start_line()) return a.start_line() < b.start_line();
  return a.end_line() < b.end_line();
}

// The score filter: core fragments and positively scored ones stay.
bool is_retained(const Fragment& f, const FragmentIdSet& core, const FlatFragmentIdMap<double>& scores) {
  if (core.count(f.id)) return true;
  auto it = scores.find(f.id);
  return it != scores.end() && it->second > 0.0;
}

bool is_signature(FragmentKind kind) { return kind >= FragmentKind::FunctionSignature; }

// The filter's passes ask the caller's stop once every so many steps.
constexpr uint64_t kStepsPerPoll = kStopPeriods.items;

// Sets and maps by path that live in an arena for one call and are never
// destroyed: a change of a million files puts an entry per file in them, and
// a run stopped meanwhile would free them node by node. Their keys are views
// of texts that outlive the call (fragments', ids' and nodes' paths) or are
// kept in the arena.
using ViewSet = ArenaTextSet::Table;
template <class V>
using ViewMap = std::pmr::unordered_map<std::string_view, V, PathHash, std::equal_to<>>;

// Code files tied to the core files only by at most one weak configuration-key
// reference, and not named like a core file.
PathSet weakly_linked_files(const FragmentIdSet& core, const FragmentGraph& graph, StopPoll& stop) {
  Arena arena;
  ViewSet& core_paths = arena_table<ViewSet>(arena);
  ArenaTextSet core_stems;
  for (const FragmentId& id : core) {
    if (stop.should_stop()) return {};
    core_paths.insert(id.path_str());
    if (path_file_name(id.path_str())) core_stems.insert(to_lower(file_stem_string(id.path_str())));
  }
  ViewSet& linked = arena_table<ViewSet>(arena);
  ViewMap<uint64_t>& generic = arena_table<ViewMap<uint64_t>>(arena);
  const auto& nodes = graph.nodes();
  // Whether each node lies in a core file, looked up once per run of nodes
  // of one path rather than twice per edge.
  std::vector<uint8_t> in_core(nodes.size(), 0);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (stop.should_stop()) return {};
    in_core[i] = i > 0 && nodes[i].path_str() == nodes[i - 1].path_str() ? in_core[i - 1]
                                                                         : static_cast<uint8_t>(core_paths.count(nodes[i].path_str()) > 0);
  }
  // The keys with one end in a core file, found in parallel (few among many).
  const std::vector<EdgeKey>& keys = graph.edge_keys;
  tbb::enumerable_thread_specific<std::vector<EdgeKey>> found;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, keys.size(), 16384), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<EdgeKey>* local = nullptr;
    for (size_t i = r.begin(); i != r.end(); ++i) {
      if (in_core[keys[i].source] == in_core[keys[i].target]) continue;
      if (!local) local = &found.local();
      local->push_back(keys[i]);
    }
  });
  if (stop.should_stop_now()) return {};
  for (const EdgeKey& key : tbb::flattened2d(found)) {
    if (stop.should_stop()) return {};
    const bool s_core = in_core[key.source];
    const std::string_view outside = nodes[s_core ? key.target : key.source].path_str();
    if (key.category == EdgeCategory::Semantic || key.category == EdgeCategory::Config)
      linked.insert(outside);
    else if (key.category == EdgeCategory::ConfigGeneric)
      ++generic[outside];
  }
  PathSet weak;
  for (const auto& [path, count] : generic) {
    if (stop.should_stop()) return {};
    if (linked.count(path) || count > 1) continue;
    if (!is_code_extension(lowercase_extension(path))) continue;
    if (core_stems.count(to_lower(file_stem_string(path)))) continue;
    weak.emplace(path);
  }
  return weak;
}

}  // namespace

AdmissionReach file_admission_sets(const EdgeStageResult& result, const FlatFragmentIdMap<double>& seeds,
                                   const std::function<bool()>& stopped) {
  AdmissionReach admission;
  const bool strong = !admission_switched_off();
  const bool weighted = !admission_switched_off();
  // The two passes side by side, each with its own count of steps.
  tbb::parallel_invoke(
      [&] {
        StopPoll stop(stopped, kStepsPerPoll);
        if (strong)
          admission.strong_paths = two_hop_reach(result, seeds, [](const WeightedEdge& e) { return e.strong; }, stop);
      },
      [&] {
        StopPoll stop(stopped, kStepsPerPoll);
        if (weighted)
          admission.weighted_paths = two_hop_reach(
              result, seeds,
              [](const WeightedEdge& e) { return e.weight > kAdmissionWeightFloor && is_linking_category(e.category); },
              stop);
      });
  if (stopped && stopped()) return {};
  return admission;
}

std::vector<Fragment> filter_candidates(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                        const FlatFragmentIdMap<double>& scores, const FragmentGraph& graph,
                                        const std::function<bool()>& stopped) {
  StopPoll stop(stopped, kStepsPerPoll);
  const PathSet weak = weakly_linked_files(core, graph, stop);
  // Copies of the fragments outside the weakly linked files that the score
  // filter keeps (both filters at once: only those are copied).
  std::vector<Fragment> kept;
  for (const Fragment& f : fragments) {
    if (stop.should_stop()) return {};
    if (is_retained(f, core, scores) && (weak.empty() || !weak.count(f.path()))) kept.push_back(f);
  }

  if (!kept.empty() && !core.empty()) {
    Arena arena;
    using Spans = std::pmr::vector<std::pair<uint32_t, uint32_t>>;
    ViewMap<Spans>& core_spans = arena_table<ViewMap<Spans>>(arena);
    for (const Fragment& f : kept) {
      if (stop.should_stop()) return {};
      if (core.count(f.id)) core_spans[f.path()].emplace_back(f.start_line(), f.end_line());
    }
    if (stop.should_stop_now()) return {};
    if (!core_spans.empty()) {
      // Once the run stops the rest is kept unlooked-at: the stop then
      // discards the list.
      std::erase_if(kept, [&](const Fragment& f) {
        if (stop.should_stop() || core.count(f.id) || is_signature(f.kind)) return false;
        auto it = core_spans.find(f.path());
        if (it == core_spans.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(), [&](const auto& span) {
          const bool inside = span.first <= f.start_line() && f.end_line() <= span.second;
          const bool same = span.first == f.start_line() && span.second == f.end_line();
          return inside && !same;
        });
      });
    }
  }
  if (stop.should_stop_now()) return {};
  return cap_fragments_per_file(std::move(kept), core, scores, stopped);
}

std::vector<Fragment> retain_scored_fragments(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                              const FlatFragmentIdMap<double>& scores,
                                              const std::function<bool()>& stopped) {
  StopPoll stop(stopped, kStepsPerPoll);
  std::vector<Fragment> kept;
  for (const Fragment& f : fragments) {
    if (stop.should_stop()) return {};
    if (is_retained(f, core, scores)) kept.push_back(f);
  }
  return kept;
}

bool candidate_order(const Fragment& a, const Fragment& b, const FlatFragmentIdMap<double>& scores) {
  if (int c = total_order_cmp(score_of(scores, a.id), score_of(scores, b.id)); c != 0) return c > 0;
  return by_path_and_lines(a, b);
}

std::vector<Fragment> cap_fragments_per_file(std::vector<Fragment> fragments, const FragmentIdSet& core,
                                             const FlatFragmentIdMap<double>& scores,
                                             const std::function<bool()>& stopped) {
  StopPoll stop(stopped, kStepsPerPoll);
  const uint64_t cap = filtering_settings().per_file_cap;
  Arena arena;
  ViewSet& protected_paths = arena_table<ViewSet>(arena);
  for (const FragmentId& id : core) {
    if (stop.should_stop()) return {};
    protected_paths.insert(id.path_str());
  }

  // The protected files' fragments in input order; then each other file's
  // (numbered as first met), in input order, its best `cap` when it has more.
  constexpr uint32_t kProtected = std::numeric_limits<uint32_t>::max();
  ViewMap<uint32_t>& group_of_path = arena_table<ViewMap<uint32_t>>(arena);
  std::vector<uint32_t> group_of(fragments.size(), kProtected);
  std::vector<uint32_t> begin{0};  // by group: where its members start; then the end
  std::vector<Fragment> out;
  out.reserve(fragments.size());
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (stop.should_stop()) return {};
    const std::string_view path = fragments[i].path();
    if (protected_paths.count(path)) continue;
    const auto [it, added] = group_of_path.try_emplace(path, static_cast<uint32_t>(begin.size() - 1));
    if (added) begin.push_back(0);
    group_of[i] = it->second;
    ++begin[it->second + 1];
  }
  for (size_t i = 0; i < fragments.size(); ++i)
    if (group_of[i] == kProtected) out.push_back(std::move(fragments[i]));
  for (size_t g = 1; g < begin.size(); ++g) begin[g] += begin[g - 1];
  std::vector<uint32_t> members(begin.back());
  {
    std::vector<uint32_t> at(begin.begin(), begin.end() - 1);
    for (size_t i = 0; i < fragments.size(); ++i)
      if (group_of[i] != kProtected) members[at[group_of[i]]++] = static_cast<uint32_t>(i);
  }
  std::vector<Fragment> group;
  for (size_t g = 0; g + 1 < begin.size(); ++g) {
    if (stop.should_stop()) return {};
    const uint32_t size = begin[g + 1] - begin[g];
    if (size <= cap) {
      for (uint32_t k = begin[g]; k < begin[g + 1]; ++k) out.push_back(std::move(fragments[members[k]]));
      continue;
    }
    group.clear();
    for (uint32_t k = begin[g]; k < begin[g + 1]; ++k) group.push_back(std::move(fragments[members[k]]));
    std::sort(group.begin(), group.end(),
              [&](const Fragment& a, const Fragment& b) { return candidate_order(a, b, scores); });
    group.resize(cap);
    for (Fragment& f : group) out.push_back(std::move(f));
  }
  if (!stable_sort_unless_stopped(out, by_path_and_lines, [&] { return stop.should_stop_now(); })) return {};
  return out;
}

}  // namespace quorvel
