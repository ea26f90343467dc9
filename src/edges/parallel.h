#pragma once
// Independent work over the items of one build, spread over the worker pool,
// and edges gathered that way with the outcome of one serial loop.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "edges/base.h"

namespace quorvel {

// Runs f(i) for every i in [0, n) on the worker pool. Isolated, so that a
// thread waiting here never picks up unrelated outer work (another builder)
// in the middle of this one. f must only touch what item i owns.
template <class F>
void parallel_each(size_t n, F&& f) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
  });
}

class FragmentPoller;

// Where the work for one item offers its edges: pairs of numbers from the
// target map's `EdgeMap::number_of`.
class EdgeOffers {
 public:
  static constexpr size_t kShards = 64;

  void offer(uint32_t source, uint32_t target, double weight) {
    // Zero, negative and NaN weights are never stored.
    if (!(weight > 0.0)) return;
    const uint64_t key = edge_key(source, target);
    shards_[shard_of(key)].push_back({key, weight});
  }
  // `offer` of (source, target) with `weight`, then of (target, source) with
  // weight x reverse_factor.
  void offer_with_reverse(uint32_t source, uint32_t target, double weight, double reverse_factor) {
    offer(source, target, weight);
    offer(target, source, weight * reverse_factor);
  }

  struct Offer {
    uint64_t key;
    double weight;
  };
  static size_t shard_of(uint64_t key) {
    key *= 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(key >> 58);  // the top 6 bits: one of 64
  }
  std::vector<Offer> shards_[kShards];
};

// Runs `offers_of(i, sink)` for every item i in [0, items) in parallel and
// stores the offers in `edges` (empty before) exactly as a serial loop over
// the items in order would have, with `poller.should_stop_at(i, edges)` before every
// item: the larger weight per pair, the same polls with the same entry
// counts, and, when a poll says stop before item i, the offers of the items
// before i alone. Items run in waves of a few polling periods, so that a stop
// leaves at most one wave of work done for nothing.
template <class Offers>
void gather_edges_in_parallel(EdgeMap& edges, size_t items, FragmentPoller& poller, uint64_t period,
                              Offers&& offers_of);

namespace detail {

// The pairs of one shard: their first storing, in order, with the larger
// weight kept.
class ShardTable {
 public:
  // Notes the keys of one period's offers; returns how many were new. Each
  // offer's key is replaced by the place of its pair in the table, for
  // `apply`.
  size_t note(std::vector<EdgeOffers::Offer>& offers);
  // Keeps the larger weight of every offer (noted, so holding its place).
  void apply(const std::vector<EdgeOffers::Offer>& offers);
  // How many pairs received a weight; writes them from `out` on, in the
  // order they were noted.
  size_t stored() const;
  void emit(EdgeMap::Entry* out) const;

 private:
  size_t slot_of(uint64_t key) const;
  void grow();
  std::vector<EdgeOffers::Offer> entries_;  // weight 0 until applied
  std::vector<uint32_t> slots_;
};

bool should_stop_gathered(FragmentPoller& poller, size_t position, size_t entries, uint64_t period);
void assign_gathered(EdgeMap& edges, std::vector<ShardTable>& tables);

}  // namespace detail

template <class Offers>
void gather_edges_in_parallel(EdgeMap& edges, size_t items, FragmentPoller& poller, uint64_t period,
                              Offers&& offers_of) {
  const size_t periods = (items + period - 1) / period;
  constexpr size_t kShards = EdgeOffers::kShards;
  const size_t wave = std::max<size_t>(8, 4 * static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
  std::vector<detail::ShardTable> tables(kShards);
  size_t entries = 0;
  // Offers of each period of a wave, by shard; the lists keep their room
  // from wave to wave.
  std::vector<EdgeOffers> sinks(std::min(wave, periods));
  for (size_t first = 0; first < periods; first += wave) {
    const size_t count = std::min(wave, periods - first);
    parallel_each(count, [&](size_t p) {
      for (auto& shard : sinks[p].shards_) shard.clear();
      const size_t begin = (first + p) * period, end = std::min(items, begin + period);
      for (size_t i = begin; i < end; ++i) offers_of(i, sinks[p]);
    });
    // The pairs each period stores first, shard by shard in period order.
    std::vector<size_t> fresh(count * kShards, 0);
    parallel_each(kShards, [&](size_t s) {
      for (size_t p = 0; p < count; ++p) fresh[p * kShards + s] = tables[s].note(sinks[p].shards_[s]);
    });
    // The polls of the serial loop, before each period's first item.
    size_t cut = count;
    for (size_t p = 0; p < count; ++p) {
      if (detail::should_stop_gathered(poller, (first + p) * period, entries, period)) {
        cut = p;
        break;
      }
      for (size_t s = 0; s < kShards; ++s) entries += fresh[p * kShards + s];
    }
    parallel_each(kShards, [&](size_t s) {
      for (size_t p = 0; p < cut; ++p) tables[s].apply(sinks[p].shards_[s]);
    });
    if (cut < count) break;
  }
  std::vector<EdgeOffers>().swap(sinks);
  detail::assign_gathered(edges, tables);
}

}  // namespace quorvel
