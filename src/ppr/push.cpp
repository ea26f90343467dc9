/*
 * Turns the core fragments into node indices, gives them starting residuals, then works a FIFO
 * queue of nodes whose residual has reached epsilon. Each push moves part of a node's residual
 * into the estimate and the rest to its neighbours, which may queue them in turn. A stop or a
 * spent budget ends the work early, marks the result truncated and returns the estimate as far as
 * it got.
 */
#include "ppr/push.h"

#include <algorithm>
#include <deque>

#include "resource/run_state.h"
#include "resource/settings.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {
constexpr uint64_t kPollPeriod = kStopPeriods.items;
}

PushResult ppr_push(const CsrAdjacency& adjacency, const CoreSet& core, const FlatFragmentIdMap<double>* mass,
                    double alpha, double epsilon) {
  PushResult result;
  const size_t n = adjacency.node_count;
  if (n == 0) return result;
  const PprSettings& settings = ppr_settings();

  // The seeds' lookups (one per core fragment, a million on a large change)
  // look at the run as they go: a stop leaves the estimate at zero, as a
  // stop before the first push does.
  result.estimate.assign(n, 0.0);
  uint64_t looked = 0;
  auto stopped = [&] {
    if (!run_should_stop_at(++looked, kPollPeriod, 0)) return false;
    result.truncated = true;
    return true;
  };
  // Seeds in node order, so that the total is summed the same way every time.
  std::vector<uint32_t> seeds;
  for (const FragmentId& id : core) {
    if (stopped()) return result;
    auto it = adjacency.node_index().find(id);
    if (it != adjacency.node_index().end()) seeds.push_back(it->second);
  }
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());

  std::vector<double> residual(n, 0.0);
  auto seed_mass = [&](uint32_t node) {
    auto it = mass->find(adjacency.nodes()[node]);
    return it == mass->end() ? settings.seed_weight : it->second;
  };
  if (mass) {
    double total = -0.0;
    for (uint32_t s : seeds) {
      if (stopped()) return result;
      total += seed_mass(s);
    }
    // When no seed has positive mass the division is skipped and the residuals stay 0, so with a
    // positive epsilon the estimate is all zeros without being marked truncated.
    if (total > 0.0)
      for (uint32_t s : seeds) {
        if (stopped()) return result;
        residual[s] = seed_mass(s) / total;
      }
  } else if (!seeds.empty()) {
    const double share = 1.0 / static_cast<double>(seeds.size());
    for (uint32_t s : seeds) residual[s] = share;
  }

  std::vector<uint8_t> queued(n, 0);
  std::deque<uint32_t> queue;
  for (uint32_t i = 0; i < n; ++i) {
    if (residual[i] >= epsilon) {
      queue.push_back(i);
      queued[i] = 1;
    }
  }
  const uint64_t budget = std::min<uint64_t>(settings.push_cap, settings.pushes_per_node * static_cast<uint64_t>(n));
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    // Tested only while a node is waiting, so a queue that empties exactly at the budget counts as
    // complete.
    if (result.pushes >= budget || run_should_stop_at(result.pushes, kPollPeriod, 0)) {
      result.truncated = true;
      break;
    }
    queue.pop_front();
    queued[u] = 0;
    const double t = residual[u];
    if (t < epsilon) continue;
    result.estimate[u] += (1.0 - alpha) * t;
    // Cleared before the row is walked, so that a share handed back by a self-edge is kept and can
    // queue the node again.
    residual[u] = 0.0;
    const double w = adjacency.row_weight_sums[u];
    if (w > 0.0) {
      // With alpha 0.85 and t 1.0, the estimate gains 0.15 and 0.85 goes on; edge weights 3 and 1
      // split it into 0.6375 and 0.2125. A node with no outgoing weight drops that part.
      const double share = t * alpha;
      auto targets = adjacency.row_targets(u);
      auto weights = adjacency.row_weights(u);
      for (size_t i = 0; i < targets.size(); ++i) {
        const uint32_t v = targets[i];
        residual[v] += weights[i] / w * share;
        if (residual[v] >= epsilon && !queued[v]) {
          queue.push_back(v);
          queued[v] = 1;
        }
      }
    }
    ++result.pushes;
  }
  return result;
}

}  // namespace quorvel
