// The ranking algorithms on small graphs: ego walks, the PageRank push and
// its proximity floor, the BM25 scorer and the fusion arithmetic.
#include <atomic>
#include <cmath>
#include <functional>

#include "ppr/proximity.h"
#include "ppr/proximity_internal.h"
#include "ppr/push.h"
#include "rank_test_support.h"
#include "scoring/ego.h"
#include "scoring/ego_internal.h"
#include "scoring/fusion.h"
#include "scoring/fusion_internal.h"
#include "scoring/graph_frame.h"
#include "scoring/graph_frame_internal.h"
#include "scoring/scorer.h"
#include "types/identifiers.h"
// After the headers that declare `environ` the C way.
#include "core_test_env.h"

namespace quorvel {
namespace {

using namespace rank_test;
using testing_env::ScopedEnv;
using K = FragmentKind;

// ---- Ego ----

struct EgoCase {
  const char* what;
  std::vector<FixedEdge> edges;
  std::map<std::string, double> seeds;
  uint64_t depth;
  std::map<std::string, double> expected;
};

TEST(EgoScorer, WalksTable) {
  const std::vector<Fragment> fs = {frag("a", 1, 1), frag("b", 1, 1), frag("c", 1, 1), frag("d", 1, 1)};
  const FragmentId a = fid("a", 1, 1), b = fid("b", 1, 1), c = fid("c", 1, 1), d = fid("d", 1, 1);
  const std::vector<EgoCase> cases = {
      {"depth 0 scores the seed only", {{a, b, 0.8}}, {{"a:1-1", 1.0}}, 0, {{"a:1-1", 1.0}}},
      {"one hop 0.5 x 0.8, two hops 0.25 x 0.4",
       {{a, b, 0.8}, {b, c, 0.5}},
       {{"a:1-1", 1.0}},
       2,
       {{"a:1-1", 1.0}, {"b:1-1", 0.4}, {"c:1-1", 0.1}}},
      {"depth 1 reaches direct neighbours only",
       {{a, b, 0.8}, {b, c, 0.5}},
       {{"a:1-1", 1.0}},
       1,
       {{"a:1-1", 1.0}, {"b:1-1", 0.4}}},
      {"two shortest walks keep the larger product",
       {{a, b, 0.8}, {a, c, 0.2}, {b, d, 0.5}, {c, d, 0.9}},
       {{"a:1-1", 1.0}},
       2,
       {{"a:1-1", 1.0}, {"b:1-1", 0.4}, {"c:1-1", 0.1}, {"d:1-1", 0.1}}},
      {"two seeds add up",
       {{a, c, 0.8}, {b, c, 0.4}},
       {{"a:1-1", 1.0}, {"b:1-1", 0.5}},
       1,
       {{"a:1-1", 1.0}, {"b:1-1", 0.5}, {"c:1-1", 0.4 + 0.1}}},
      {"adjacent seeds each get the other's decayed weight",
       {{a, b, 0.5}},
       {{"a:1-1", 1.0}, {"b:1-1", 1.0}},
       1,
       {{"a:1-1", 1.25}, {"b:1-1", 1.25}}},
      {"an edge pointing at the seed is followed backwards", {{b, a, 0.8}}, {{"a:1-1", 1.0}}, 1, {{"a:1-1", 1.0}, {"b:1-1", 0.4}}},
      {"a seed without edges keeps its weight", {{b, c, 0.8}}, {{"a:1-1", 0.7}}, 2, {{"a:1-1", 0.7}}},
      {"no seeds, no scores", {{a, b, 0.8}}, {}, 2, {}},
  };
  for (const EgoCase& c0 : cases) {
    const FragmentGraph g = graph_of(fs, c0.edges);
    FlatFragmentIdMap<double> seeds;
    for (const auto& [l, w] : c0.seeds) seeds.emplace(FragmentId::make(l.substr(0, 1), 1, 1), w);
    const auto got = by_label(ego_scores(g, seeds, fs, {}, c0.depth));
    ASSERT_EQ(got.size(), c0.expected.size()) << c0.what;
    for (const auto& [l, v] : c0.expected) EXPECT_NEAR(got.at(l), v, 1e-12) << c0.what << " " << l;
  }
}

TEST(EgoScorer, ManySeedsAroundAHubAddUpEveryWalk) {
  // Leaves that all link to one hub, every leaf a seed: each leaf reaches
  // the hub at one hop and every other leaf at two, far more walks than run
  // at once. Leaf i (weight w_i) gets its own weight plus 0.25 x 0.8 x 0.8 x
  // w_j from every other leaf j; the hub 0.5 x 0.8 x the sum of the weights.
  constexpr uint32_t kLeaves = 1000;
  std::vector<Fragment> fs = {frag("hub", 1, 1)};
  std::vector<FixedEdge> edges;
  FlatFragmentIdMap<double> seeds;
  double total = 0.0;
  for (uint32_t i = 0; i < kLeaves; ++i) {
    fs.push_back(frag("leaf", i + 1, i + 1));
    edges.push_back({fid("leaf", i + 1, i + 1), fid("hub", 1, 1), 0.8});
    const double w = 0.5 + 0.5 * (i % 2);
    seeds.emplace(fid("leaf", i + 1, i + 1), w);
    total += w;
  }
  const auto got = by_label(ego_scores(graph_of(fs, edges), seeds, fs, {}, 2));
  ASSERT_EQ(got.size(), kLeaves + 1);
  EXPECT_NEAR(got.at("hub:1-1"), 0.5 * 0.8 * total, 1e-9);
  for (uint32_t i = 0; i < kLeaves; i += 97) {
    const double w = 0.5 + 0.5 * (i % 2);
    const std::string leaf = "leaf:" + std::to_string(i + 1) + "-" + std::to_string(i + 1);
    EXPECT_NEAR(got.at(leaf), w + 0.25 * 0.64 * (total - w), 1e-9) << leaf;
  }

  // Past the run's deadline no walk runs and nothing is scored: the
  // scorer's outcome keeps the best seed of each file.
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;
  auto expired = RunState::create(limits, RunState::kNoBudget);
  EXPECT_TRUE(ego_scores(graph_of(fs, edges), seeds, fs, {}, 2, expired.get()).empty());
  EXPECT_TRUE(expired->has_reason(LimitReason::Deadline));
}

TEST(EgoScorer, LexicalBonusOnlyForVisitedNonCoreFragments) {
  auto with_ids = [](Fragment f, int n, const std::string& prefix) {
    IdentifierSet ids;
    for (int i = 0; i < n; ++i) ids.insert(prefix + std::to_string(i));
    f.identifiers = std::make_shared<const IdentifierList>(ids);
    return f;
  };
  const std::vector<Fragment> fs = {with_ids(frag("core", 1, 1), 20, "w"), with_ids(frag("many", 1, 1), 15, "w"),
                                    with_ids(frag("few", 1, 1), 3, "w"), with_ids(frag("far", 1, 1), 15, "w")};
  const FragmentId core_id = fid("core", 1, 1);
  const FragmentGraph g = graph_of(fs, {{core_id, fid("many", 1, 1), 0.2}, {core_id, fid("few", 1, 1), 0.2}});
  const auto got = by_label(ego_scores(g, {{core_id, 1.0}}, fs, {core_id}, 1));
  EXPECT_DOUBLE_EQ(got.at("core:1-1"), 1.0);         // core fragments get no bonus
  EXPECT_NEAR(got.at("many:1-1"), 0.1 + 0.1, 1e-12);  // 15 shared: the full 0.1
  EXPECT_NEAR(got.at("few:1-1"), 0.1 + 0.03, 1e-12);
  EXPECT_EQ(got.count("far:1-1"), 0u);  // not visited: no bonus either
}

TEST(EgoScorer, AStopAfterTheWalksEndsTheirPassesCleanly) {
  // One core fragment linked to three poll periods of leaves, all sharing
  // its identifier. The passes after the walk (gathering the scores, the
  // core identifiers, the bonuses) ask the run every 4,096 nodes or
  // fragments, and a stop at any ask leaves no scores or the walk's scores
  // without any bonus: never some bonuses, never some scores.
  constexpr uint32_t kLeaves = 3 * 4096;
  const auto shared_word = std::make_shared<const IdentifierList>(IdentifierSet{"word"});
  std::vector<Fragment> fs = {frag("core", 1, 1)};
  fs[0].identifiers = shared_word;
  std::vector<FixedEdge> edges;
  for (uint32_t i = 0; i < kLeaves; ++i) {
    fs.push_back(frag("leaf", i + 1, i + 1));
    fs.back().identifiers = shared_word;
    edges.push_back({fs[0].id, fs.back().id, 0.8});
  }
  const FragmentGraph g = graph_of(fs, edges);
  const FlatFragmentIdMap<double> seeds = {{fs[0].id, 1.0}};
  const CoreSet core = {fs[0].id};
  // Stops from its `stop_at`-th ask on (never with 0); counts the asks.
  struct Asks {
    uint64_t stop_at = 0;
    std::atomic<uint64_t> count{0};
    std::function<bool()> predicate() {
      return [this] { return ++count >= stop_at && stop_at != 0; };
    }
  };
  Asks whole;
  const std::function<bool()> never = whole.predicate();
  const ScoreMap full = ego_scores(g, seeds, fs, core, 1, never);
  ASSERT_EQ(full.size(), kLeaves + 1u);
  const double walked = 0.5 * 0.8;  // one hop
  EXPECT_GT(full.at(fs[1].id), walked);  // the bonus
  const uint64_t asks = whole.count.load();
  EXPECT_GE(asks, 3 * (kLeaves / 4096));

  for (uint64_t stop_at = 1; stop_at <= asks; ++stop_at) {
    SCOPED_TRACE(stop_at);
    Asks stopping;
    stopping.stop_at = stop_at;
    const std::function<bool()> predicate = stopping.predicate();
    const ScoreMap got = ego_scores(g, seeds, fs, core, 1, predicate);
    if (got.empty()) continue;
    ASSERT_EQ(got.size(), full.size());
    EXPECT_EQ(got.at(fs[0].id), 1.0);
    for (size_t i = 1; i < fs.size(); ++i) ASSERT_EQ(got.at(fs[i].id), walked) << i;
  }
}

TEST(EgoScorer, SeedMapAddsEachCoreFilesRepresentativeOnce) {
  std::vector<Fragment> fs = {frag("a.py", 1, 50, K::Class), frag("a.py", 2, 5), frag("a.py", 7, 9),
                              frag("b.py", 1, 10), frag("b.py", 12, 13)};
  fs[0].token_count = 500;
  fs[3].token_count = 100;
  fs[4].token_count = 10;
  const auto seeds = by_label(scorer_seed_map(fs, {fid("a.py", 2, 5), fid("a.py", 7, 9), fid("b.py", 1, 10)}));
  EXPECT_EQ(seeds, (std::map<std::string, double>{
                       {"a.py:1-50", 0.5}, {"a.py:2-5", 1.0}, {"a.py:7-9", 1.0}, {"b.py:1-10", 1.0}}));
  EXPECT_TRUE(scorer_seed_map(fs, {}).empty());

  // With a run that has stopped: no seeds; with one going: the same seeds.
  CoreSet many;
  for (int i = 0; i < 10000; ++i) {
    fs.push_back(frag("m" + std::to_string(i) + ".py", 1, 2));
    many.insert(fid("m" + std::to_string(i) + ".py", 1, 2));
  }
  const RunPtr going = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  EXPECT_EQ(scorer_seed_map(fs, many, going).size(), many.size());
  const RunPtr stopped = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  stopped->cancel_flag()->cancel();
  EXPECT_TRUE(scorer_seed_map(fs, many, stopped).empty());
}

// ---- PageRank push ----

TEST(PprPush, Table) {
  const std::vector<Fragment> fs = {frag("a", 1, 1), frag("b", 1, 1), frag("c", 1, 1)};
  const FragmentId a = fid("a", 1, 1), b = fid("b", 1, 1), c = fid("c", 1, 1);
  struct Case {
    const char* what;
    std::vector<FixedEdge> edges;
    CoreSet core;
    FlatFragmentIdMap<double> mass;
    bool reverse;
    std::vector<double> estimate;
    uint64_t pushes;
  };
  const std::vector<Case> cases = {
      {"no core node in the graph", {{a, b, 1}}, {fid("z", 1, 1)}, {}, false, {0, 0, 0}, 0},
      {"single seed without edges", {}, {a}, {{a, 5}}, false, {0.4, 0, 0}, 1},
      {"a -> b forward: b's alpha share is dropped", {{a, b, 1}}, {a}, {{a, 1}}, false, {0.4, 0.24, 0}, 2},
      {"a -> b reverse: only a is pushed", {{a, b, 1}}, {a}, {{a, 1}}, true, {0.4, 0, 0}, 1},
      {"masses 3 and 1", {}, {a, b}, {{a, 3}, {b, 1}}, false, {0.3, 0.1, 0}, 2},
      {"a core node without mass counts 0.1", {}, {a, b}, {{a, 0.9}}, false, {0.36, 0.04, 0}, 2},
      {"a share below epsilon is not pushed", {}, {a, b}, {{a, 100000}, {b, 1}}, false, {0.4 * 100000 / 100001.0, 0, 0}, 1},
      {"rows split by weight", {{a, b, 3}, {a, c, 1}}, {a}, {{a, 1}}, false, {0.4, 0.6 * 0.75 * 0.4, 0.6 * 0.25 * 0.4}, 3},
  };
  for (const Case& k : cases) {
    const FragmentGraph g = graph_of(fs, k.edges);
    const CsrAdjacency& adj = k.reverse ? g.adjacency->reverse : g.adjacency->forward;
    const PushResult r = ppr_push(adj, k.core, &k.mass, 0.6, 0.0001);
    ASSERT_EQ(r.estimate.size(), 3u) << k.what;
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(r.estimate[i], k.estimate[i], 1e-12) << k.what << " node " << i;
    EXPECT_EQ(r.pushes, k.pushes) << k.what;
    EXPECT_FALSE(r.truncated) << k.what;
  }
  const PushResult none = ppr_push(CsrAdjacency{}, {a}, nullptr, 0.6, 0.0001);
  EXPECT_TRUE(none.estimate.empty());
  EXPECT_EQ(none.pushes, 0u);
  EXPECT_FALSE(none.truncated);
}

TEST(PprPush, BudgetAndDeadlineTruncate) {
  const std::vector<Fragment> fs = {frag("a", 1, 1), frag("b", 1, 1), frag("c", 1, 1)};
  const FragmentId a = fid("a", 1, 1), b = fid("b", 1, 1), c = fid("c", 1, 1);
  const FragmentGraph cycle = graph_of(fs, {{a, b, 1}, {b, c, 1}, {c, a, 1}});
  // A tiny epsilon keeps the cycle busy past the budget of 100 per node.
  const PushResult r = ppr_push(cycle.adjacency->forward, {a}, nullptr, 0.99, 1e-300);
  EXPECT_EQ(r.pushes, 300u);
  EXPECT_TRUE(r.truncated);

  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;
  auto expired = RunState::create(limits, RunState::kNoBudget);
  CurrentRunGuard guard(expired);
  const PushResult stopped = ppr_push(cycle.adjacency->forward, {a}, nullptr, 0.6, 0.0001);
  EXPECT_EQ(stopped.pushes, 0u);
  EXPECT_TRUE(stopped.truncated);
  EXPECT_EQ(stopped.estimate, (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(expired->has_reason(LimitReason::Deadline));

  // A core of three poll periods: the seeds' lookups ask the run too, so a
  // run that stops at its second ask stops among them, before any push
  // (asked only at the pushes, it stopped after 4,096 of them).
  std::vector<Fragment> many;
  CoreSet core;
  for (uint32_t i = 0; i < 3 * 4096; ++i) {
    many.push_back(frag("m" + std::to_string(i), 1, 1));
    core.insert(many.back().id);
  }
  const FragmentGraph lone = graph_of(many, {});
  ScopedEnv countdown("QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::string("1"));
  ResourceLimits distant = ResourceLimits::unlimited();
  distant.max_wall_secs = 3600;
  auto counted = RunState::create(distant, RunState::kNoBudget);
  CurrentRunGuard counting(counted);
  const PushResult among = ppr_push(lone.adjacency->forward, core, nullptr, 0.6, 1e-6);
  EXPECT_EQ(among.pushes, 0u);
  EXPECT_TRUE(among.truncated);
  EXPECT_EQ(among.estimate, std::vector<double>(many.size(), 0.0));
}

TEST(PprScores, BlendNormaliseAndFloor) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 5), frag("a.py", 10, 12), frag("b.py", 1, 1)};
  const FragmentId a = fid("a.py", 1, 5), near = fid("a.py", 10, 12), b = fid("b.py", 1, 1);
  FragmentGraph g = graph_of(fs, {{a, b, 1}});
  const std::vector<DiffHunk> hs = {hunk("a.py", 2, 1), hunk("b.py", 1, 1)};
  auto run = unlimited_run();
  const PprScores r = ppr_scores(g, fs, {a}, hs, {{a, 1.0}}, 0.6, run);
  // Forward a .4, b .24; backward a .4: blended with 0.4 forward, then
  // normalised; the fragment 7 lines after the hunk gets the proximity floor,
  // and b, whose score is above its floor (.04), keeps its score.
  const double total = 0.4 + 0.24 * 0.4;
  EXPECT_NEAR(score_of(r.scores, a), 0.4 / total, 1e-12);
  EXPECT_NEAR(score_of(r.scores, b), 0.096 / total, 1e-12);
  EXPECT_NEAR(score_of(r.scores, near), 0.04 / (8.0 / 50.0 + 1.0), 1e-12);
  EXPECT_EQ(r.forward_pushes, 2u);
  EXPECT_EQ(r.backward_pushes, 1u);
  EXPECT_FALSE(r.truncated);
}

TEST(PprScores, TruncationIsRecordedAndScoresStillBlended) {
  const std::vector<Fragment> fs = {frag("a", 1, 1), frag("b", 1, 1)};
  FragmentGraph g = graph_of(fs, {{fid("a", 1, 1), fid("b", 1, 1), 1}});
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;
  auto expired = RunState::create(limits, RunState::kNoBudget);
  const PprScores r = ppr_scores(g, fs, {fid("a", 1, 1)}, {}, {}, 0.6, expired);
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(expired->has_reason(LimitReason::DiffusionTruncated));
  EXPECT_TRUE(r.scores.empty());
}

TEST(PprScores, EmptyCoreLeavesOnlyTheProximityFloor) {
  std::vector<Fragment> fs = {frag("a.py", 1, 3), frag("a.py", 60, 70), frag("a.py", 12, 14, K::Definition),
                              frag("a.py", 60, 61, K::Definition), frag("b.py", 1, 3)};
  FragmentGraph g = graph_of(fs, {});
  const std::vector<DiffHunk> hs = {hunk("a.py", 2, 5)};  // lines 2..6
  const auto got = by_label(ppr_scores(g, fs, {}, hs, {}, 0.6, unlimited_run()).scores);
  EXPECT_EQ(got.count("b.py:1-3"), 0u);
  EXPECT_DOUBLE_EQ(got.at("a.py:1-3"), 0.04);                      // overlaps
  EXPECT_NEAR(got.at("a.py:60-70"), 0.04 / (54.0 / 50 + 1), 1e-15);  // 54 lines away
  EXPECT_NEAR(got.at("a.py:12-14"), 0.04 / (6.0 / 5 + 1), 1e-15);    // a definition 6 lines away
  EXPECT_NEAR(got.at("a.py:60-61"), 0.04 / (54.0 / 5 + 1), 1e-15);
}

TEST(PprScores, ProximityNeverForCoreFragmentsAndZeroHalfDecayGivesNothing) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 3), frag("a.py", 5, 6), frag("a.py", 50, 60)};
  const HunkRanges ranges = hunk_ranges(std::vector<DiffHunk>{hunk("a.py", 2, 1)});
  const auto w = proximity_weights(fs, {fid("a.py", 1, 3)}, ranges);
  EXPECT_FALSE(w[0].has_value());
  EXPECT_NEAR(*w[1], 0.04 / (3.0 / 50 + 1), 1e-15);
  EXPECT_TRUE(w[2].has_value());
}

// ---- BM25 scorer ----

ScorerOutcome bm25(const std::vector<Fragment>& fs, const CoreSet& core) {
  return Bm25Scorer().score(fs, core, {}, std::nullopt, {}, nullptr);
}

TEST(Bm25Scorer, QueryAndDocumentTerms) {
  const std::vector<Fragment> fs = {
      frag("core.py", 1, 1, K::Function, "def getUser(id, db): pass"),
      frag("upper.py", 1, 1, K::Function, "GETUSER GETUSER"),
      frag("lower.py", 1, 1, K::Function, "getuser other words here"),
      frag("snake.py", 1, 1, K::Function, "get_user"),
      frag("short.py", 1, 1, K::Function, "id db"),
  };
  const ScorerOutcome out = bm25(fs, {fid("core.py", 1, 1)});
  const auto got = by_label(out.scores);
  EXPECT_EQ(got.count("snake.py:1-1"), 0u);
  EXPECT_EQ(got.count("short.py:1-1"), 0u);  // id and db are too short to be terms
  EXPECT_GT(got.at("upper.py:1-1"), got.at("lower.py:1-1"));
  EXPECT_DOUBLE_EQ(got.at("core.py:1-1"), 1.0);  // the best raw score stays below 1
  std::vector<std::string> kept;
  for (const Fragment& f : out.candidates) kept.push_back(label(f.id));
  EXPECT_EQ(kept, (std::vector<std::string>{"core.py:1-1", "lower.py:1-1", "upper.py:1-1"}));
  EXPECT_FALSE(out.graph.adjacency.has_value());
  EXPECT_FALSE(out.file_admission.has_value());
}

TEST(Bm25Scorer, EdgeInputs) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 1, K::Function, "ab cd"), frag("b.py", 1, 1, K::Function, "ab")};
  EXPECT_TRUE(bm25(fs, {}).scores.empty());
  EXPECT_TRUE(bm25(fs, {}).candidates.empty());
  const ScorerOutcome only_core = bm25(fs, {fid("a.py", 1, 1)});
  EXPECT_EQ(by_label(only_core.scores), (std::map<std::string, double>{{"a.py:1-1", 1.0}}));
  ASSERT_EQ(only_core.candidates.size(), 1u);
}

TEST(Bm25Scorer, NormalisesByTheBestRawScore) {
  // 19 documents without the term and one that holds it 5 times: the raw
  // score is above 1, so the core fragment ends at 1 / raw.
  std::vector<Fragment> fs = {frag("core.py", 1, 1, K::Function, "rare_term")};
  fs.push_back(frag("hit.py", 1, 1, K::Function, "rare_term rare_term rare_term rare_term rare_term"));
  for (int i = 0; i < 19; ++i) fs.push_back(frag("d" + std::to_string(i) + ".py", 1, 1, K::Function, "other_word"));
  const double n = 20, df = 1, tf = 5, dl = 5, avgdl = (5.0 + 19.0) / 20.0;
  const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
  const double raw = idf * 2.5 * tf / (tf + 2.5 * (0.25 + 0.75 * dl / avgdl));
  ASSERT_GT(raw, 1.0);
  const auto got = by_label(bm25(fs, {fid("core.py", 1, 1)}).scores);
  EXPECT_DOUBLE_EQ(got.at("hit.py:1-1"), 1.0);
  EXPECT_NEAR(got.at("core.py:1-1"), 1.0 / raw, 1e-12);
}

// A stop that answers true from its `at`-th question on, asked from any
// thread; counts the questions.
struct StopAt {
  uint64_t at;
  std::shared_ptr<std::atomic<uint64_t>> asked = std::make_shared<std::atomic<uint64_t>>(0);
  std::function<bool()> fn() const {
    return [at = at, asked = asked] { return asked->fetch_add(1) + 1 >= at; };
  }
};

TEST(Bm25Scorer, AStoppedRunGivesUpInEveryPass) {
  // 3 core files and 12,000 documents: each pass asks several times.
  std::vector<Fragment> fs;
  CoreSet core;
  for (int i = 0; i < 12003; ++i) {
    fs.push_back(frag("f" + std::to_string(i) + ".py", 1, 2, K::Function,
                      "shared_term value_" + std::to_string(i % 500) + " other_" + std::to_string(i)));
    if (i % 4000 == 0) core.insert(fs.back().id);
  }
  const StopAt never{UINT64_MAX};
  const std::optional<ScorerOutcome> going = bm25_outcome(fs, core, never.fn());
  ASSERT_TRUE(going.has_value());
  EXPECT_EQ(by_label(going->scores), by_label(bm25(fs, core).scores));
  EXPECT_EQ(going->candidates.size(), bm25(fs, core).candidates.size());
  const uint64_t questions = never.asked->load();
  ASSERT_GT(questions, 20u);
  for (const uint64_t at : {uint64_t{1}, questions / 4, questions / 2, questions * 3 / 4, questions}) {
    const StopAt stop{at};
    EXPECT_FALSE(bm25_outcome(fs, core, stop.fn()).has_value()) << "stop at question " << at << " of " << questions;
  }
  // The scorer of a run that has stopped answers as a run stopped before it.
  const RunPtr stopped = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  stopped->cancel_flag()->cancel();
  const ScorerOutcome out = Bm25Scorer().score(fs, core, {}, std::nullopt, {}, stopped);
  const ScorerOutcome expected = stopped_run_outcome(fs, core, ScoreMap());
  EXPECT_EQ(by_label(out.scores), by_label(expected.scores));
  ASSERT_EQ(out.candidates.size(), expected.candidates.size());
  for (size_t i = 0; i < out.candidates.size(); ++i) EXPECT_EQ(out.candidates[i].id, expected.candidates[i].id);
}

TEST(Bm25Scorer, KeepsThirtyBestOfAFileWithoutCore) {
  std::vector<Fragment> fs = {frag("core.py", 1, 1, K::Function, "shared_term")};
  for (uint32_t i = 1; i <= 31; ++i)
    fs.push_back(frag("other.py", i, i, K::Function, "shared_term " + std::string(i, 'x') + "_pad"));
  const ScorerOutcome out = bm25(fs, {fid("core.py", 1, 1)});
  size_t other = 0;
  bool longest_dropped = true;
  for (const Fragment& f : out.candidates) {
    other += f.path() == "other.py";
    if (f.id.start_line == 31) longest_dropped = false;
  }
  EXPECT_EQ(other, 30u);
  EXPECT_TRUE(longest_dropped);  // the longest document scores lowest
}

// ---- Fusion ----

FusionBaseRankings rankings_of(const std::map<std::string, double>& ego, const std::map<std::string, double>& bm25s) {
  FusionBaseRankings r;
  for (const auto& [l, s] : ego) {
    r.ego.scores.emplace(FragmentId::make(l, 1, 1), s);
    r.ego_ids.insert(FragmentId::make(l, 1, 1));
  }
  for (const auto& [l, s] : bm25s) {
    r.bm25.scores.emplace(FragmentId::make(l, 1, 1), s);
    r.bm25_ids.insert(FragmentId::make(l, 1, 1));
  }
  return r;
}

TEST(Fusion, NormalizeScoresTable) {
  auto ids = [](std::initializer_list<const char*> ls) {
    FragmentIdSet s;
    for (const char* l : ls) s.insert(FragmentId::make(l, 1, 1));
    return s;
  };
  auto map_of = [](std::initializer_list<std::pair<const char*, double>> es) {
    ScoreMap m;
    for (auto [l, v] : es) m.emplace(FragmentId::make(l, 1, 1), v);
    return m;
  };
  {
    ScopedEnv env("QUORVEL_PIT_TRANSFORM", std::nullopt);
    const auto n = normalize_scores(map_of({{"a", 3}, {"b", 1}}), ids({"a", "b"}), {}, 20);
    EXPECT_EQ(by_label(n.transformed), (std::map<std::string, double>{{"a:1-1", 1.0}, {"b:1-1", 0.5}}));
    const auto ties = normalize_scores(map_of({{"a", 2}, {"b", 2}, {"c", 1}}), ids({"a", "b", "c"}), {}, 20);
    EXPECT_EQ(by_label(ties.transformed),
              (std::map<std::string, double>{{"a:1-1", 1 - 1.0 / 6}, {"b:1-1", 1 - 1.0 / 6}, {"c:1-1", 1 - 4.0 / 6}}));
    // x is not a candidate: it counts in n and takes its place, no value, no top.
    const auto top = normalize_scores(map_of({{"x", 9}, {"y", 8}, {"z", 7}, {"w", 6}}), ids({"y", "z", "w"}), {}, 2);
    EXPECT_EQ(labels(top.top), (std::vector<std::string>{"y:1-1", "z:1-1"}));
    EXPECT_EQ(by_label(top.transformed).count("x:1-1"), 0u);
    EXPECT_DOUBLE_EQ(by_label(top.transformed).at("y:1-1"), 1 - 2.0 / 8);
    EXPECT_TRUE(normalize_scores(map_of({{"x", 9}}), ids({"x"}), {}, 0).top.empty());
    const auto core_only = normalize_scores(map_of({{"c", 9}, {"z", 0}}), ids({"c", "z"}), ids({"c"}), 5);
    EXPECT_TRUE(core_only.transformed.empty());
    EXPECT_TRUE(core_only.top.empty());
  }
  for (const char* almost : {"MaxNorm", "maxnorm "}) {
    ScopedEnv env("QUORVEL_PIT_TRANSFORM", std::string(almost));
    EXPECT_DOUBLE_EQ(by_label(normalize_scores(map_of({{"a", 3}, {"b", 1}}), ids({"a", "b"}), {}, 1).transformed).at("b:1-1"), 0.5);
  }
  ScopedEnv env("QUORVEL_PIT_TRANSFORM", std::string("maxnorm"));
  EXPECT_EQ(by_label(normalize_scores(map_of({{"a", 3}, {"b", 1}}), ids({"a", "b"}), {}, 1).transformed),
            (std::map<std::string, double>{{"a:1-1", 1.0}, {"b:1-1", 1.0 / 3}}));
}

TEST(Fusion, ReciprocalRanks) {
  // top is first in both rankings, solo first in one only.
  const FusionBaseRankings r = rankings_of({{"top", 0.9}, {"mid", 0.5}, {"core", 3.0}}, {{"top", 0.8}, {"solo", 0.7}});
  const CoreSet core = {FragmentId::make("core", 1, 1)};
  const auto fused = by_label(rrf_fused_scores(r, core, 60.0));
  EXPECT_DOUBLE_EQ(fused.at("top:1-1"), 1.0);  // 2/61 is the largest
  EXPECT_NEAR(fused.at("mid:1-1"), (1.0 / 62) / (2.0 / 61), 1e-15);
  EXPECT_NEAR(fused.at("solo:1-1"), (1.0 / 62) / (2.0 / 61), 1e-15);
  EXPECT_DOUBLE_EQ(fused.at("core:1-1"), 1.0);
}

TEST(Fusion, PitBlendFlatAndQuantileShapes) {
  const CoreSet core = {FragmentId::make("core", 1, 1)};
  const FusionBaseRankings r =
      rankings_of({{"a", 0.9}, {"b", 0.5}, {"c", 0.2}, {"core", 2.0}}, {{"c", 5.0}, {"d", 1.0}});
  {
    ScopedEnv shape("QUORVEL_PIT_SHAPE", std::string("flat"));
    const auto flat = by_label(pit_fused_scores(r, core, 0.5, 0.0, 20));
    // ego percentiles a 1, b 2/3, c 1/3; bm25 c 1, d 1/2; blended, divided by c's 2/3.
    EXPECT_NEAR(flat.at("a:1-1"), 0.5 / (2.0 / 3), 1e-12);
    EXPECT_NEAR(flat.at("c:1-1"), 1.0, 1e-12);
    EXPECT_NEAR(flat.at("d:1-1"), 0.25 / (2.0 / 3), 1e-12);
    EXPECT_DOUBLE_EQ(flat.at("core:1-1"), 1.0);
  }
  {
    ScopedEnv shape("QUORVEL_PIT_SHAPE", std::string("Flat"));  // not "flat": the quantile shape
    const auto q = by_label(pit_fused_scores(r, core, 0.5, 0.0, 20));
    // Fused order c (2/3), a (1/2), b (1/3), d (1/4) takes the ego values
    // ascending E = (0.2, 0.5, 0.9): q = 1, 2/3, 1/3, 0 -> indices 2, 1, 1, 0.
    EXPECT_DOUBLE_EQ(q.at("c:1-1"), 0.9);
    EXPECT_DOUBLE_EQ(q.at("a:1-1"), 0.5);
    EXPECT_DOUBLE_EQ(q.at("b:1-1"), 0.5);
    EXPECT_DOUBLE_EQ(q.at("d:1-1"), 0.2);
    EXPECT_DOUBLE_EQ(q.at("core:1-1"), 2.0);  // a core fragment keeps its raw ego score
  }
  {
    // Agreement: with top-k 3, c is in both top sets (ego a, b, c; BM25 c, d);
    // with top-k 2 it is not in the ego one.
    ScopedEnv shape("QUORVEL_PIT_SHAPE", std::string("flat"));
    EXPECT_NEAR(by_label(pit_fused_scores(r, core, 1.0, 0.1, 3)).at("c:1-1"), 1.0 / 3 + 0.1, 1e-12);
    EXPECT_NEAR(by_label(pit_fused_scores(r, core, 1.0, 0.1, 2)).at("c:1-1"), 1.0 / 3, 1e-12);
  }
  // No positive non-core ego score: the blended values stay as they are.
  const FusionBaseRankings no_ego = rankings_of({{"core", 1.0}}, {{"x", 2.0}, {"y", 1.0}});
  const auto kept = by_label(pit_fused_scores(no_ego, core, 0.65, 0.1, 20));
  EXPECT_DOUBLE_EQ(kept.at("x:1-1"), 0.35 * 1.0);
  EXPECT_DOUBLE_EQ(kept.at("y:1-1"), 0.35 * 0.5);
}

TEST(Fusion, RankingEntriesFilter) {
  const FusionBaseRankings r = rankings_of({{"a", 1.0}, {"z", 0.0}, {"core", 1.0}}, {});
  ScoreMap extra = r.ego.scores;
  extra.emplace(FragmentId::make("stray", 1, 1), 0.5);  // not a candidate
  std::vector<std::string> seen;
  for (auto [id, s] : fusion_ranking_entries(extra, {FragmentId::make("core", 1, 1)}, r.ego_ids)) seen.push_back(label(*id));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1-1"}));
  EXPECT_EQ(fusion_ranking_entries(extra, {}, r.ego_ids).size(), 2u);  // core passes when the core set is empty
  EXPECT_TRUE(fusion_ranking_entries(extra, {}, {}).empty());
}

TEST(Fusion, AStoppedFusionGivesUp) {
  // 20,000 fragments in both rankings: every pass asks several times.
  std::map<std::string, double> ego, bm25s;
  for (int i = 0; i < 20000; ++i) {
    ego["e" + std::to_string(i)] = 1.0 / (1 + i % 977);
    bm25s["e" + std::to_string(i)] = 1.0 / (1 + i % 613);
  }
  const CoreSet core = {FragmentId::make("e0", 1, 1)};
  std::vector<Fragment> fs;
  for (const auto& [l, s] : ego) fs.push_back(frag(l, 1, 1));
  const FusionBaseRankings r = rankings_of(ego, bm25s);
  using Fuse = std::function<ScoreMap(const std::function<bool()>&)>;
  const std::vector<std::pair<const char*, Fuse>> fusions = {
      {"rrf", [&](const std::function<bool()>& s) { return rrf_fused_scores(r, core, 60.0, s); }},
      {"pit", [&](const std::function<bool()>& s) { return pit_fused_scores(r, core, 0.5, 0.1, 20, s); }},
  };
  for (const auto& [name, fuse] : fusions) {
    const StopAt never{UINT64_MAX};
    const ScoreMap full = fuse(never.fn());
    EXPECT_EQ(by_label(full), by_label(fuse({}))) << name;
    const uint64_t questions = never.asked->load();
    ASSERT_GT(questions, 10u) << name;
    // A stop leaves the fused map part made: the scorer then answers as a
    // stopped run, and the questions end with the stop.
    for (const uint64_t at : {uint64_t{1}, questions / 2}) {
      const StopAt stop{at};
      EXPECT_LT(fuse(stop.fn()).size(), full.size()) << name << " stopped at " << at;
      EXPECT_LE(stop.asked->load(), at + 1) << name;
    }
  }
  // The assembly gives up with no outcome, at any of its questions.
  const StopAt never{UINT64_MAX};
  FusionBaseRankings whole = r;
  ASSERT_TRUE(finish_fusion(std::move(whole), rrf_fused_scores(r, core, 60.0), fs, core, never.fn()).has_value());
  for (const uint64_t at : {uint64_t{1}, never.asked->load() / 2, never.asked->load()}) {
    FusionBaseRankings copy = r;
    const StopAt stop{at};
    EXPECT_FALSE(finish_fusion(std::move(copy), rrf_fused_scores(r, core, 60.0), fs, core, stop.fn()).has_value())
        << "stop at " << at;
  }
}

TEST(Fusion, OnlyFragmentsOfEitherRankingReachTheResult) {
  const std::vector<Fragment> fs = {frag("a", 1, 1), frag("b", 1, 1), frag("c", 1, 1)};
  FusionBaseRankings r;
  r.ego.candidates = {fs[0]};
  r.bm25.candidates = {fs[1]};
  r.ego_ids = {fs[0].id};
  r.bm25_ids = {fs[1].id};
  ScoreMap fused = {{fs[0].id, 0.5}, {fs[1].id, 0.4}, {fs[2].id, 0.9}};
  const ScorerOutcome out = *finish_fusion(std::move(r), fused, fs, {});
  std::vector<std::string> kept;
  for (const Fragment& f : out.candidates) kept.push_back(label(f.id));
  EXPECT_EQ(kept, (std::vector<std::string>{"a:1-1", "b:1-1"}));
  EXPECT_DOUBLE_EQ(score_of(out.scores, fs[2].id), 0.9);  // the fused map passes unchanged
}

}  // namespace
}  // namespace quorvel
