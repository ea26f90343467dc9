#include "scoring/ego.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "resource/settings.h"
#include "scoring/ego_internal.h"
#include "scoring/graph_frame.h"
#include "scoring/scorer.h"
#include "types/arena_texts.h"
#include "types/identifiers.h"
#include "util/stop_poll.h"

namespace quorvel {
namespace {

// The hop counts and values of one thread's walks, indexed by node, hop -1
// for a node the current walk has not reached. Kept from walk to walk of one
// call (only the nodes a walk reached are reset after it), so that a walk
// costs what it reaches rather than the whole graph: many seeds that each
// reach a few nodes would otherwise cost seeds times nodes.
struct WalkMarks {
  std::vector<int32_t> hop;
  std::vector<double> value;
  std::vector<uint32_t> reached;

  // Marks `node` reached at `level` with value `v`.
  void reach(uint32_t node, int32_t level, double v) {
    hop[node] = level;
    value[node] = v;
    reached.push_back(node);
  }
};

// Resets the nodes a walk reached, also when the walk ends early.
class WalkReset {
 public:
  explicit WalkReset(WalkMarks& marks) : marks_(marks) {}
  ~WalkReset() {
    for (uint32_t v : marks_.reached) marks_.hop[v] = -1;
    marks_.reached.clear();
  }
  WalkReset(const WalkReset&) = delete;
  WalkReset& operator=(const WalkReset&) = delete;

 private:
  WalkMarks& marks_;
};

std::vector<EgoReach> walk_one(const EgoSeed& seed, const CsrAdjacency& forward, const CsrAdjacency& reverse,
                               uint64_t graph_depth, WalkMarks& marks) {
  const size_t n = forward.node_count;
  if (marks.hop.size() < n) {
    marks.hop.resize(n, -1);
    marks.value.resize(n, 0.0);
  }
  WalkReset reset(marks);
  std::vector<int32_t>& hop = marks.hop;
  std::vector<double>& value = marks.value;
  marks.reach(seed.node, 0, seed.weight);
  std::vector<uint32_t> frontier{seed.node};
  std::vector<uint32_t> next;
  for (uint64_t level = 1; level <= graph_depth && !frontier.empty(); ++level) {
    const auto lvl = static_cast<int32_t>(std::min<uint64_t>(level, INT32_MAX));
    next.clear();
    auto visit = [&](uint32_t v, double candidate) {
      if (hop[v] < 0) {
        marks.reach(v, lvl, candidate);
        next.push_back(v);
      } else if (hop[v] == lvl) {
        value[v] = std::max(value[v], candidate);
      }
    };
    for (uint32_t u : frontier) {
      const double vu = value[u];
      auto ft = forward.row_targets(u);
      auto fw = forward.row_weights(u);
      for (size_t i = 0; i < ft.size(); ++i) visit(ft[i], fw[i] * vu);
      auto rt = reverse.row_targets(u);
      auto rw = reverse.row_weights(u);
      for (size_t i = 0; i < rt.size(); ++i) visit(rt[i], rw[i] * vu);
    }
    std::swap(frontier, next);
  }
  // In the order reached: a walk lists each node once, so the order of its
  // list changes none of the sums the merge adds it to (sorting it cost more
  // than the walk next to a hub).
  std::vector<EgoReach> out;
  out.reserve(marks.reached.size());
  for (uint32_t i : marks.reached) out.push_back({i, static_cast<uint32_t>(hop[i]), value[i]});
  return out;
}

double integer_power(double base, uint32_t exp) {
  double result = 1.0;
  for (uint32_t i = 0; i < exp; ++i) result *= base;
  return result;
}

}  // namespace

// One walk per seed (in parallel), each listing the nodes it reached;
// results in seed order.
static std::vector<std::vector<EgoReach>> ego_neighbourhood(std::span<const EgoSeed> seeds, const CsrAdjacency& forward,
                                                     const CsrAdjacency& reverse, uint64_t graph_depth,
                                                     tbb::enumerable_thread_specific<WalkMarks>& marks) {
  std::vector<std::vector<EgoReach>> results(seeds.size());
  tbb::parallel_for(size_t{0}, seeds.size(), [&](size_t i) {
    results[i] = walk_one(seeds[i], forward, reverse, graph_depth, marks.local());
  });
  return results;
}

// The seeds whose walks are held at once before they are added up, at most.
// Next to a hub (a section every other section links to, a file every build
// file includes) each seed reaches every neighbour of the hub: the results
// of all walks together would be the square of the graph. A block therefore
// holds as many walks as fit in kBlockReach reached nodes, judged by the
// farthest-reaching walk so far (the first block is one walk).
constexpr size_t kWalkBlock = 64;
constexpr size_t kBlockReach = size_t{1} << 22;  // 64 MiB of results
// The nodes or fragments between two looks at the run in the passes after
// the walks.
constexpr uint64_t kStepsPerPoll = kStopPeriods.items;

ScoreMap ego_scores(const FragmentGraph& graph, const FlatFragmentIdMap<double>& seed_map,
                    std::span<const Fragment> fragments, const CoreSet& core, uint64_t graph_depth,
                    RunState* run) {
  return ego_scores(graph, seed_map, fragments, core, graph_depth,
                    std::function<bool()>([run] { return run && run_stop_requested(*run); }));
}

ScoreMap ego_scores(const FragmentGraph& graph, const FlatFragmentIdMap<double>& seed_map,
                    std::span<const Fragment> fragments, const CoreSet& core, uint64_t graph_depth,
                    const std::function<bool()>& stopped) {
  ScoreMap scores;
  if (!graph.adjacency || graph.adjacency->forward.node_count == 0) return scores;
  // A run stopped before or during the walks, or while their scores are
  // gathered, has no scores, and one stopped after them no lexical bonus:
  // its outcome keeps only the best seed (or score) of each file. Each pass
  // over the nodes or the fragments looks at the run as it goes.
  StopPoll poll(stopped, kStepsPerPoll);
  if (poll.should_stop_now()) return scores;
  const CsrAdjacency& forward = graph.adjacency->forward;
  const CsrAdjacency& reverse = graph.adjacency->reverse;
  std::vector<EgoSeed> seeds;
  for (const auto& [id, weight] : seed_map) {
    if (poll.should_stop()) return scores;
    auto it = forward.node_index().find(id);
    if (it != forward.node_index().end()) seeds.push_back({it->second, weight});
  }
  std::sort(seeds.begin(), seeds.end(), [](const EgoSeed& a, const EgoSeed& b) { return a.node < b.node; });

  const EgoSettings& settings = ego_settings();
  std::vector<double> node_score(forward.node_count, 0.0);
  std::vector<bool> reached(forward.node_count, false);
  // Each block's walks run in parallel and are added in seed order, as one
  // sum over all seeds in order would add them.
  tbb::enumerable_thread_specific<WalkMarks> marks;
  const std::span<const EgoSeed> all(seeds);
  size_t widest = 0;  // the most nodes one walk has reached
  for (size_t begin = 0; begin < all.size();) {
    // Next to a hub the walks cost the square of the seeds: they end with
    // the run.
    if (poll.should_stop_now()) return ScoreMap();
    const size_t fit = begin == 0 ? 1 : std::clamp<size_t>(kBlockReach / std::max<size_t>(widest, 1), 1, kWalkBlock);
    const std::span<const EgoSeed> block = all.subspan(begin, std::min(fit, all.size() - begin));
    begin += block.size();
    const auto walks = ego_neighbourhood(block, forward, reverse, graph_depth, marks);
    for (const auto& walk : walks) {
      widest = std::max(widest, walk.size());
      for (const EgoReach& r : walk) {
        node_score[r.node] += integer_power(settings.per_hop_decay, r.hops) * r.value;
        reached[r.node] = true;
      }
    }
  }
  if (poll.should_stop_now()) return ScoreMap();
  for (uint32_t i = 0; i < forward.node_count; ++i) {
    if (poll.should_stop()) return ScoreMap();
    if (reached[i]) scores.emplace(forward.nodes()[i], node_score[i]);
  }
  if (poll.should_stop_now()) return scores;

  // Lexical bonus for scored fragments that share identifiers with the
  // changed code. The set is kept in an arena (a large change's millions of
  // identifiers are let go of in a few blocks, after a stop too), and the run
  // is asked before each growth of it, a long step on a set of millions.
  ArenaTextSet core_identifiers;
  for (const Fragment& f : fragments) {
    if (poll.should_stop()) return scores;
    if (core.count(f.id) && f.identifiers)
      for (std::string_view id : *f.identifiers) {
        if (core_identifiers.grows_on_insert() && poll.should_stop_now()) return scores;
        core_identifiers.insert(id);
      }
  }
  if (core_identifiers.empty() || scores.empty()) return scores;
  const double cap = static_cast<double>(settings.saturation_count);
  // Each scored fragment's shared identifiers are counted side by side (the
  // score map is only read there); the bonuses are then added in fragment
  // order, as one pass over the fragments would add them.
  const ScoreMap& scored = scores;
  std::vector<uint64_t> shared(fragments.size(), 0);
  std::atomic<bool> stop_seen{false};
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, fragments.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
      if (stop_seen.load(std::memory_order_relaxed)) return;
      if (stopped && stopped()) {
        stop_seen.store(true, std::memory_order_relaxed);
        return;
      }
      for (size_t i = r.begin(); i != r.end(); ++i) {
        const Fragment& f = fragments[i];
        if (core.count(f.id) || !f.identifiers || !scored.contains(f.id)) continue;
        // The shared identifiers, looked up from the smaller side.
        uint64_t count = 0;
        if (f.identifiers->size() <= core_identifiers.size()) {
          for (std::string_view id : *f.identifiers) count += core_identifiers.count(id);
        } else {
          for (std::string_view id : core_identifiers) count += f.identifiers->count(id);
        }
        shared[i] = count;
      }
    });
  });
  if (stop_seen.load() || poll.should_stop_now()) return scores;
  // The bonuses' entries are found first, looking at the run as they go, and
  // added only once all are found: a stop leaves no bonus rather than some.
  std::vector<std::pair<double*, uint64_t>> bonuses;
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (poll.should_stop()) return scores;
    if (shared[i] > 0) bonuses.emplace_back(&scores.find(fragments[i].id)->second, shared[i]);
  }
  for (const auto& [score, count] : bonuses)
    *score += settings.lexical_epsilon * static_cast<double>(std::min<uint64_t>(count, settings.saturation_count)) / cap;
  return scores;
}

ScorerOutcome EgoScorer::score(std::span<const Fragment> fragments, const CoreSet& core, std::span<const DiffHunk>,
                               RepoRoot root, const FlatFragmentIdMap<double>&, const RunPtr& run) const {
  GraphFrame frame = prepare_graph_frame(fragments, core, root, run);
  // A run stopped before the walks keeps its seeds (the finish).
  ScoreMap scores = graph_frame_stopped(frame)
                        ? ScoreMap()
                        : ego_scores(frame.graph, frame.seeds, fragments, core, graph_depth_, run.get());
  return finish_graph_frame(std::move(frame), fragments, core, std::move(scores));
}

}  // namespace quorvel
