// Edges gathered in parallel against the serial loop they stand for: the
// same entries and weights, the same polls with the same entry counts, so
// that a run stops at the same item and counts the same contributions, on
// one thread and on eight.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <map>
#include <random>
#include <string>

#include "core_test_env.h"
#include "edges/helpers_semantic.h"
#include "edges/parallel.h"
#include "edges_test_support.h"
#include "resource/run_state.h"

namespace quorvel {
namespace {

using edges_test::fid;

constexpr size_t kItems = 3000;
constexpr uint32_t kIds = 400;

struct Offer {
  uint32_t source, target;
  double weight, reverse;
};

// Item i's offers, fixed by i: a few pairs among few ids (so that items
// repeat each other's pairs), some weights zero or negative, some without
// a reverse.
std::vector<Offer> offers_of(size_t i) {
  std::mt19937 rng(static_cast<uint32_t>(i) * 7919u + 1u);
  std::vector<Offer> out(rng() % 6);
  for (Offer& o : out) {
    o.source = rng() % kIds;
    o.target = rng() % kIds;
    o.weight = static_cast<double>(rng() % 120) / 100.0 - 0.1;
    o.reverse = rng() % 3 == 0 ? 0.0 : 0.5;
  }
  return out;
}

struct Outcome {
  std::map<std::pair<std::string, std::string>, double> entries;
  uint64_t contributions = 0;
  uint64_t reported = 0;
  std::vector<LimitReason> reasons;
  bool operator==(const Outcome&) const = default;
};

std::vector<FragmentId> ids() {
  std::vector<FragmentId> out;
  for (uint32_t k = 0; k < kIds; ++k) out.push_back(fid("f" + std::to_string(k % 37) + ".py", k + 1, k + 2));
  return out;
}

// Runs `fill` under a fresh run with the given countdown and edge budget.
template <class Fill>
Outcome run_with(std::optional<uint64_t> countdown, uint64_t budget, Fill&& fill) {
  std::optional<testing_env::ScopedEnv> env;
  if (countdown) env.emplace("QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::to_string(*countdown));
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 3600;  // the countdown runs only beside a deadline
  limits.max_edge_contributions = budget;
  RunPtr run = RunState::create(limits, RunState::kNoBudget);
  CurrentRunGuard guard(run);
  Outcome out;
  const EdgeMap edges = fill();
  for (const auto& [pair, w] : edges)
    out.entries[{std::string(pair.source.path_str()) + ":" + std::to_string(pair.source.start_line),
                 std::string(pair.target.path_str()) + ":" + std::to_string(pair.target.start_line)}] = w;
  out.contributions = run->edge_contributions();
  out.reported = thread_reported_contributions();
  out.reasons = run->limit_reasons();
  return out;
}

EdgeMap serial_loop(const std::vector<FragmentId>& id) {
  EdgeMap edges;
  FragmentPoller poller;
  for (size_t i = 0; i < kItems; ++i) {
    if (poller.should_stop_at(i, edges)) break;
    for (const Offer& o : offers_of(i)) add_edge_with_reverse(edges, id[o.source], id[o.target], o.weight, o.reverse);
  }
  return edges;
}

EdgeMap gathered(const std::vector<FragmentId>& id) {
  EdgeMap edges;
  std::vector<uint32_t> number(kIds);
  for (uint32_t k = 0; k < kIds; ++k) number[k] = edges.number_of(id[k]);
  FragmentPoller poller;
  gather_edges_in_parallel(edges, kItems, poller, FragmentPoller::kDefaultPeriod, [&](size_t i, EdgeOffers& out) {
    for (const Offer& o : offers_of(i)) out.offer_with_reverse(number[o.source], number[o.target], o.weight, o.reverse);
  });
  return edges;
}

TEST(EdgesParallelGather, GivesTheSerialLoopsEntriesPollsAndCut) {
  const std::vector<FragmentId> id = ids();
  struct Case {
    std::optional<uint64_t> countdown;
    uint64_t budget;
  };
  const uint64_t unlimited = ResourceLimits::unlimited().max_edge_contributions;
  const Case cases[] = {{std::nullopt, unlimited}, {0, unlimited}, {1, unlimited}, {4, unlimited},
                        {std::nullopt, 1},         {std::nullopt, 700}, {std::nullopt, 2500}, {6, 2500}};
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    for (const Case& c : cases) {
      const std::string what = std::to_string(threads) + " threads, countdown " +
                               (c.countdown ? std::to_string(*c.countdown) : "none") + ", budget " +
                               std::to_string(c.budget);
      Outcome expected, got;
      arena.execute([&] {
        expected = run_with(c.countdown, c.budget, [&] { return serial_loop(id); });
        got = run_with(c.countdown, c.budget, [&] { return gathered(id); });
      });
      EXPECT_EQ(expected.entries.empty(), c.countdown == 0u) << what;  // a countdown of 0 stops at once
      EXPECT_EQ(got.entries, expected.entries) << what;
      EXPECT_EQ(got.contributions, expected.contributions) << what;
      EXPECT_EQ(got.reported, expected.reported) << what;
      EXPECT_EQ(got.reasons, expected.reasons) << what;
    }
  }
  // The cases cut at different places.
  const Outcome full = run_with(std::nullopt, unlimited, [&] { return serial_loop(id); });
  const Outcome cut = run_with(std::nullopt, 700, [&] { return serial_loop(id); });
  EXPECT_LT(cut.entries.size(), full.entries.size());
  EXPECT_GT(full.entries.size(), 2000u);
}

}  // namespace
}  // namespace quorvel
