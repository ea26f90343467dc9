// Property checks of the selection over seeded random instances, against
// independent oracles: a naive greedy that re-evaluates every candidate at
// every step, a brute-force optimum, and plain budget arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <unordered_set>

#include "core_test_env.h"
#include "interval/fill_pass.h"
#include "interval/select_intervals.h"
#include "interval/utility.h"
#include "interval/utility_internal.h"
#include "select/select_fragments.h"
#include "types/identifiers.h"

namespace quorvel {
namespace {

using testing_env::ScopedEnv;

// ---- The oracle's own view of the utility with every score at 0 ----
//
// With all scores 0 the score term, both bonus terms are 0, and with no core
// fragments the proximity factor is 1: the utility is the sum over needs of
// weight x sqrt(best relatedness of a selected fragment).

struct Instance {
  std::vector<Fragment> fragments;
  std::vector<Need> needs;
  uint32_t budget = 0;
  bool overlapping = false;  // spans may overlap within a file
};

// Of these roles the oracle has a separate rule for "impact" alone; the other two are treated
// alike.
const char* const kRoles[] = {"definition", "impact", "background"};

double oracle_relatedness(const Fragment& f, const Need& n) {
  const bool label = f.label && *f.label == n.name;
  const bool named = f.identifiers->count(n.name) > 0;
  const bool same_file = n.path && *n.path == f.path();
  const bool impact = n.role == "impact";
  if (impact && same_file) return 0.15;
  if (label) return same_file ? 1.0 : (n.path ? 0.3 : 0.5);
  if (impact && named) return 0.8;
  if (named) return 0.3;
  return 0.0;
}

// Keeps the best relatedness reached so far for each role and name. The key leaves out the path,
// so the needs must not repeat a role and name; random_instance drops such repeats.
struct OracleCoverage {
  std::map<std::pair<std::string, std::string>, double> best;

  // The gain of adding f, summed need by need in need order.
  double gain(const Fragment& f, const std::vector<Need>& needs) const {
    double g = 0.0;
    for (const Need& n : needs) {
      const double k = oracle_relatedness(f, n);
      if (k <= 0.0) continue;
      auto it = best.find({n.role, n.name});
      const double old = it == best.end() ? 0.0 : it->second;
      const double next = std::max(old, k);
      // A need already covered pays only for the improvement: at weight 2, going from 0.3 to 0.5
      // gains 2 x (0.707 - 0.548), about 0.32. The summing order matters because naive_greedy
      // compares densities with ==, and another order could round differently and undo a tie.
      g += ((next > 0 ? std::sqrt(next) : 0.0) - (old > 0 ? std::sqrt(old) : 0.0)) * n.weight;
    }
    return g;
  }
  void add(const Fragment& f, const std::vector<Need>& needs) {
    for (const Need& n : needs) {
      const double k = oracle_relatedness(f, n);
      if (k <= 0.0) continue;
      // A first visit creates the entry at 0, so the max below works for new and known needs
      // alike. Later fragments can raise the value but not lower it.
      double& b = best[{n.role, n.name}];
      b = std::max(b, k);
    }
  }
};

// Works out the value of a whole set from scratch, without the running coverage, so it can judge
// the result of select_intervals and the brute-force subsets by the same measure. An empty set is
// worth 0.
double oracle_value(const std::vector<const Fragment*>& set, const std::vector<Need>& needs) {
  double v = 0.0;
  for (const Need& n : needs) {
    double k = 0.0;
    for (const Fragment* f : set) k = std::max(k, oracle_relatedness(*f, n));
    v += n.weight * std::sqrt(k);
  }
  return v;
}

bool oracle_overlaps(const Fragment& f, const std::vector<const Fragment*>& selected) {
  for (const Fragment* g : selected) {
    if (g->path() != f.path()) continue;
    // A span identical to a selected one is not an overlap here; naive_greedy keeps repeats out
    // through its taken set.
    const bool same = g->start_line() == f.start_line() && g->end_line() == f.end_line();
    // The test is not symmetric. With 5-10 selected, 10-12 is free, since 10 > 10 fails. With
    // 10-12 selected, 5-10 overlaps, since 10 <= 10 and 12 > 5. The outcome can therefore depend
    // on which fragment was picked first.
    if (!same && g->start_line() <= f.end_line() && g->end_line() > f.start_line()) return true;
  }
  return false;
}

// Path, then start, then end. The ids within an instance are unique, so two different fragments
// cannot tie here and the pick does not depend on the order of the pool.
bool position_before(const Fragment& a, const Fragment& b) {
  if (a.path() != b.path()) return a.path() < b.path();
  if (a.start_line() != b.start_line()) return a.start_line() < b.start_line();
  return a.end_line() < b.end_line();
}

// Re-evaluates every fitting candidate at every step and takes the densest
// (ties by position) until nothing positive fits.
std::vector<const Fragment*> naive_greedy(const Instance& in) {
  OracleCoverage coverage;
  std::vector<const Fragment*> selected;
  std::unordered_set<const Fragment*> taken;
  uint32_t remaining = in.budget;
  for (;;) {
    const Fragment* best = nullptr;
    double best_density = 0.0;
    for (const Fragment& f : in.fragments) {
      // The zero-token test guards the division below, and the size test keeps the subtraction at
      // the end of the loop from wrapping around.
      if (taken.count(&f) || f.token_count == 0 || f.token_count > remaining || oracle_overlaps(f, selected))
        continue;
      const double d = coverage.gain(f, in.needs) / static_cast<double>(f.token_count);
      if (!best || d > best_density || (d == best_density && position_before(f, *best))) {
        best = &f;
        best_density = d;
      }
    }
    // The first fitting candidate becomes best even with a density of 0, so the loop has to check
    // for a positive gain here. Otherwise it would go on spending tokens on fragments that add
    // nothing.
    if (!best || best_density <= 0.0) break;
    selected.push_back(best);
    taken.insert(best);
    coverage.add(*best, in.needs);
    remaining -= best->token_count;
  }
  return selected;
}

// The best value of any subset that fits the budget without overlaps.
double brute_force_optimum(const Instance& in) {
  const size_t n = in.fragments.size();
  double best = 0.0;
  for (uint32_t mask = 0; mask < (1u << n); ++mask) {
    std::vector<const Fragment*> set;
    uint64_t tokens = 0;
    bool feasible = true;
    for (size_t i = 0; i < n && feasible; ++i) {
      if (!(mask >> i & 1)) continue;
      const Fragment& f = in.fragments[i];
      tokens += f.token_count;
      // The loop condition stops at the first fragment that breaks the budget or overlaps, and the
      // subset is then skipped. The empty subset is feasible and worth 0.
      feasible = tokens <= in.budget && !oracle_overlaps(f, set);
      set.push_back(&f);
    }
    if (feasible) best = std::max(best, oracle_value(set, in.needs));
  }
  return best;
}

// The seed fixes the whole instance through one generator, so adding, removing or reordering a
// draw changes everything drawn after it. The standard leaves the distributions' algorithms to the
// library, so a seed may give other instances on another platform.
Instance random_instance(uint32_t seed) {
  std::mt19937 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Instance in;
  // Even seeds may overlap and odd seeds cannot. The property test uses this to choose which
  // instances get the optimum check.
  in.overlapping = seed % 2 == 0;
  const int files = uniform(1, 4);
  const int names = uniform(2, 7);
  auto name = [&](int i) { return "n" + std::to_string(i); };
  auto path = [&](int i) { return "/r/" + std::string(1, static_cast<char>('a' + i)) + "/m.py"; };

  for (int i = uniform(1, 6); i > 0; --i) {
    Need n{kRoles[uniform(0, 2)], name(uniform(0, names - 1)), nullptr,
           std::uniform_real_distribution<double>(0.1, 3.0)(rng)};
    if (uniform(0, 2) == 0) n.path = make_shared_text(path(uniform(0, files - 1)));
    // Needs with the same role and name would share one entry in OracleCoverage even if their
    // paths differ, so the later one is dropped.
    const bool repeated = std::any_of(in.needs.begin(), in.needs.end(), [&](const Need& m) {
      return m.role == n.role && m.name == n.name;
    });
    if (!repeated) in.needs.push_back(std::move(n));
  }

  const int count = uniform(1, 12);
  uint64_t total = 0;
  std::unordered_set<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string p = path(uniform(0, files - 1));
    uint32_t start = 0;
    uint32_t end = 0;
    if (in.overlapping) {
      start = static_cast<uint32_t>(uniform(1, 30));
      end = start + static_cast<uint32_t>(uniform(0, 8));
    } else {
      // Starts are 20 lines apart and a span runs at most 8 lines past its start: i = 1 gives at
      // most 21-29 and i = 2 starts at 41. No two spans can meet, even in the same file.
      start = static_cast<uint32_t>(i * 20 + 1);
      end = start + static_cast<uint32_t>(uniform(0, 8));
    }
    // Skips a repeated id before its tokens are added to total. Repeats can occur only in the
    // overlapping mode, where the starts are random.
    if (!ids.insert(p + ":" + std::to_string(start) + "-" + std::to_string(end)).second) continue;
    Fragment f;
    f.id = FragmentId::make(p, start, end);
    f.kind = FragmentKind::Function;
    f.token_count = static_cast<uint32_t>(uniform(1, 30));
    f.content = make_shared_text(std::string());
    if (uniform(0, 2) == 0) f.label = name(uniform(0, names - 1));
    IdentifierSet idents;
    for (int k = uniform(0, 3); k > 0; --k) idents.insert(name(uniform(0, names - 1)));
    f.identifiers = std::make_shared<const IdentifierList>(idents);
    total += f.token_count;
    in.fragments.push_back(std::move(f));
  }
  // The first fragment is always kept and costs at least 1, so total is at least 1 and the range
  // is valid. A budget up to the total ranges from very tight to room for everything.
  in.budget = static_cast<uint32_t>(uniform(1, static_cast<int>(total)));
  return in;
}

// With the bonuses, the proximity decay and tau switched off (scores 0, no
// core fragments, tau 0) and no per-file limit:
// - the lazy fill pass takes exactly the fragments of the naive greedy, in
//   its order;
// - the interval selection (fill pass plus the best single fragment) reaches
//   (1 - 1/e) / 2 of the brute-force optimum on overlap-free instances.
TEST(SelectProperty, LazyFillMatchesNaiveGreedyAndReachesTheApproximationBound) {
  // The naive greedy knows no per-file limit, so the fill pass must not defer anything for one, or
  // the orders would differ.
  ScopedEnv per_file("QUORVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION", "1");
  // About 0.316: the guarantee for taking the better of a density greedy and the best single item
  // when the value is submodular.
  const double bound = (1.0 - std::exp(-1.0)) / 2.0;
  const ScoreMap no_scores;
  const std::shared_ptr<const PathRoleWeights> no_roles;
  const CoreSet no_core;
  int bound_checks = 0;
  int nontrivial = 0;
  for (uint32_t seed = 1; seed <= 600; ++seed) {
    const Instance in = random_instance(seed);

    SelectionState state = new_selection_state(no_core, no_scores, in.budget, no_roles);
    std::vector<FillCandidate> pool;
    for (const Fragment& f : in.fragments) pool.push_back({&f, 0.0});
    const NeedList needs(in.needs);
    // The scores are 0, tau is 0 and no admission set is given, so the picks rest on the needs and
    // token costs, which is what the oracle models.
    fill_pass(pool, state, needs, 0.0, in.budget, nullptr);
    std::vector<std::string> lazy;
    for (const Fragment& f : state.selected)
      lazy.push_back(std::string(f.path()) + ":" + std::to_string(f.start_line()));
    std::vector<std::string> naive;
    for (const Fragment* f : naive_greedy(in))
      naive.push_back(std::string(f->path()) + ":" + std::to_string(f->start_line()));
    // Compares the order as well as the members, so a stale density in the lazy queue shows up
    // even when the final set would be the same.
    ASSERT_EQ(lazy, naive) << "seed " << seed;
    nontrivial += naive.size() > 1;

    // The bound is claimed only for spans that cannot overlap, where the budget is the one
    // constraint.
    if (in.overlapping) continue;
    const IntervalInputs inputs{in.fragments, no_core, no_scores, in.needs, 0.0, in.budget, no_roles};
    const GreedyResult r = select_intervals(inputs);
    std::vector<const Fragment*> chosen;
    uint64_t tokens = 0;
    for (const Fragment& f : r.fragments) {
      chosen.push_back(&f);
      tokens += f.token_count;
    }
    ASSERT_LE(tokens, in.budget) << "seed " << seed;
    const double value = oracle_value(chosen, in.needs);
    const double optimum = brute_force_optimum(in);
    // Checks the oracles as much as the selection: a value above the optimum would mean an
    // infeasible result or a brute force that missed a subset. The small margin absorbs rounding
    // from summing in a different order.
    ASSERT_LE(value, optimum + 1e-9) << "seed " << seed;
    ASSERT_GE(value, bound * optimum - 1e-12) << "seed " << seed << " value " << value << " optimum " << optimum;
    ++bound_checks;
  }
  // Guards the test itself. The odd seeds give 300 bound checks, and more than 200 instances must
  // pick two or more fragments, so a change that makes the random instances trivial does not pass
  // unnoticed.
  EXPECT_GT(bound_checks, 250);
  EXPECT_GT(nontrivial, 200);
}

// The precomputed related needs (with their relatedness) equal what the
// utility works out per fragment, over random labels (with capitals and
// non-ASCII letters), identifier sets small and large, and needs of every
// role located or not.
TEST(SelectProperty, RelatedNeedsTableMatchesTheDirectLookup) {
  const char* const roles[] = {"definition", "impact", "test", "background"};
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto name = [&](int i) { return "n" + std::to_string(i); };
    auto path = [&](int i) {
      // Odd indices lie under a tests directory and even ones under src, so both sorts of path
      // occur among the fragments and the located needs.
      std::string p = i % 2 ? "/r/tests/t" : "/r/src/m";
      p += std::to_string(i);
      p += ".py";
      return p;
    };
    // Unlike random_instance this keeps repeated needs, so the table has to tell them apart by
    // index and not by role and name.
    std::vector<Need> list;
    for (int i = uniform(1, 12); i > 0; --i)
      list.push_back(Need{roles[uniform(0, 3)], name(uniform(0, 15)),
                          uniform(0, 1) ? make_shared_text(path(uniform(0, 3))) : nullptr, 1.0});
    std::vector<Fragment> fragments;
    for (int i = uniform(1, 70); i > 0; --i) {
      Fragment f;
      // Ids may repeat among the fragments. That is harmless here because the table is asked by
      // position.
      f.id = FragmentId::make(path(uniform(0, 3)), static_cast<uint32_t>(uniform(1, 9)), 20);
      f.kind = uniform(0, 3) ? FragmentKind::Function : FragmentKind::MethodSignature;
      // Four cases: no label, one spelled like a need's name, one with a capital, and one that
      // starts with a non-ASCII letter. The last two exercise the lowering of labels.
      const int label = uniform(0, 3);
      if (label == 1) f.label = name(uniform(0, 15));
      if (label == 2) f.label = "N" + std::to_string(uniform(0, 15));
      if (label == 3) f.label = "\u00c9" + name(uniform(0, 15));
      IdentifierSet ids;
      // Half the fragments draw up to 4 identifiers and the rest 100 to 200, so small and large
      // lists are both looked up. Most names lie outside the needs' n0 to n15, which gives many
      // misses.
      for (int k = uniform(0, 1) ? uniform(0, 4) : uniform(100, 200); k > 0; --k) ids.insert(name(uniform(0, 300)));
      f.identifiers = std::make_shared<const IdentifierList>(ids);
      f.content = make_shared_text(std::string());
      fragments.push_back(std::move(f));
    }
    const NeedList needs(list);
    const RelatedNeedsTable table(fragments, needs);
    for (size_t i = 0; i < fragments.size(); ++i) {
      const LoweredLabel label(fragments[i]);
      std::vector<uint32_t> direct;
      needs.related_needs(fragments[i], label, direct);
      const RelatedNeeds& pre = *table.of(i);
      ASSERT_EQ(pre.size(), direct.size()) << "seed " << seed << " fragment " << i;
      for (size_t k = 0; k < direct.size(); ++k) {
        // The table must list the needs in the same order as the direct lookup, not just the same
        // set.
        EXPECT_EQ(pre[k].need, direct[k]);
        // Exact equality of doubles is intended: the stored value has to be the one
        // need_relatedness returns, not a near one.
        EXPECT_EQ(pre[k].relatedness, need_relatedness(fragments[i], label, view_of(list[direct[k]])));
      }
      // Every need outside the list is unrelated.
      for (uint32_t k = 0; k < list.size(); ++k)
        if (std::find(direct.begin(), direct.end(), k) == direct.end()) {
          EXPECT_EQ(need_relatedness(fragments[i], label, view_of(list[k])), 0.0) << "seed " << seed;
        }
    }
  }
}

// A table whose stop says stop while it is worked out holds no fragment's
// needs (not those of the fragments before the stop).
TEST(SelectProperty, AStoppedRelatedNeedsTableHoldsNone) {
  const std::vector<Need> list = {Need{"definition", "n1", nullptr, 1.0}};
  // Enough fragments that the stop is asked more than once while the table is built. With a single
  // question the first and last stop tested below would be the same.
  std::vector<Fragment> fragments(20000);
  for (size_t i = 0; i < fragments.size(); ++i) {
    fragments[i].id = FragmentId::make("/r/m" + std::to_string(i) + ".py", 1, 2);
    fragments[i].label = "n1";
  }
  const NeedList needs(list);
  size_t asked = 0;
  // The lambda counts the question and then answers false, so this table is completed and asked
  // holds the number of questions in a full run.
  const RelatedNeedsTable going(fragments, needs, [&] { return ++asked, false; });
  ASSERT_GT(asked, 1u);
  for (size_t i = 0; i < fragments.size(); ++i) ASSERT_NE(going.of(i), nullptr);
  // Stops at the first question, when little has been worked out, and at the last, when most of
  // the results exist and must still be withheld.
  for (const size_t at : {size_t{1}, asked}) {
    size_t count = 0;
    const RelatedNeedsTable stopped(fragments, needs, [&] { return ++count >= at; });
    for (size_t i = 0; i < fragments.size(); ++i) ASSERT_EQ(stopped.of(i), nullptr) << "stop at " << at;
  }
}

// ---- Whole selections on random scored states ----

ScoredState random_state(uint32_t seed, bool boltzmann) {
  std::mt19937 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  ScoredState s;
  s.scoring_params.boltzmann_objective = boltzmann;
  const int files = uniform(1, 6);
  auto path = [&](int i) { return "/r/" + std::string(1, static_cast<char>('a' + i)) + "/f.py"; };
  auto name = [&](int i) { return "n" + std::to_string(i); };
  std::unordered_set<std::string> ids;
  for (int i = uniform(1, 40); i > 0; --i) {
    const std::string p = path(uniform(0, files - 1));
    const uint32_t start = static_cast<uint32_t>(uniform(1, 60));
    const uint32_t end = start + static_cast<uint32_t>(uniform(0, 30));
    if (!ids.insert(p + std::to_string(start) + "-" + std::to_string(end)).second) continue;
    Fragment f;
    f.id = FragmentId::make(p, start, end);
    // About half the fragments get the first kind outright and the rest draw from the whole range,
    // so one kind dominates but the others still occur.
    f.kind = static_cast<FragmentKind>(uniform(0, 1) ? 0 : uniform(0, kFragmentKindCount - 1));
    f.token_count = static_cast<uint32_t>(uniform(0, 400));
    std::string text;
    for (uint32_t l = start; l <= end; ++l) text += "line " + name(uniform(0, 9)) + "\n";
    f.content = make_shared_text(std::move(text));
    if (uniform(0, 1)) f.label = name(uniform(0, 9));
    IdentifierSet idents;
    for (int k = uniform(0, 4); k > 0; --k) idents.insert(name(uniform(0, 9)));
    f.identifiers = std::make_shared<const IdentifierList>(idents);
    if (uniform(0, 3) == 0) s.core_set.insert(f.id);
    if (uniform(0, 2)) s.scored.scores[f.id] = std::uniform_real_distribution<double>(-0.1, 1.0)(rng);
    s.fragments.push_back(std::move(f));
  }
  PathMap<Fragment> last_excerpt;
  for (const Fragment& f : s.fragments) {
    if (s.core_set.count(f.id) && uniform(0, 1)) {
      // An excerpt of the core fragment's first lines, or the excerpt of an
      // earlier core fragment of the file (two fragments may share one).
      Fragment e = f;
      e.kind = FragmentKind::Excerpt;
      // Keeps about the first third: 10-40 becomes 10-20. For a one-line fragment the span does
      // not shrink, so the excerpt has the fragment's own id, a case where a careless selection
      // could hold that id twice.
      e.id = FragmentId(f.id.path, f.start_line(), f.start_line() + (f.end_line() - f.start_line()) / 3);
      e.token_count = static_cast<uint32_t>(uniform(0, 100));
      auto shared = last_excerpt.find(f.path());
      if (shared != last_excerpt.end() && uniform(0, 1)) e = shared->second;
      // Must come before the emplace below, which moves from e.
      last_excerpt.insert_or_assign(std::string(f.path()), e);
      s.excerpts.emplace(f.id, std::move(e));
      s.changed_line_mass[f.id] = uniform(0, 20);
    }
    // About a fifth of the fragments, core ones included, are left out of the candidates, so the
    // two lists differ.
    if (uniform(0, 4)) s.scored.candidates.push_back(f);
  }
  for (int i = uniform(0, 8); i > 0; --i) s.needs.push_back(Need{kRoles[uniform(0, 2)], name(uniform(0, 9)),
                                                                  uniform(0, 1) ? make_shared_text(path(uniform(0, files - 1))) : nullptr,
                                                                  std::uniform_real_distribution<double>(0.1, 2.0)(rng)});
  // Half the states carry no admission at all. In the others each file is admitted by chance, so
  // the admitted set can also be empty.
  if (uniform(0, 1)) {
    FileAdmission admission;
    for (int i = 0; i < files; ++i)
      if (uniform(0, 1)) {
        admission.admitted_paths.insert(path(i));
        admission.secondary_admitted_paths.insert(path(i));
      }
    s.scored.file_admission = std::move(admission);
  }
  return s;
}

// Every selection stays within its budget and holds each fragment once, under
// both objectives and any tau.
TEST(SelectProperty, SelectionsHonourTheBudgetAndNeverRepeatAFragment) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    // A generator separate from the one in random_state, so that budget, tau and tiers do not
    // repeat the draws that shaped the state.
    std::mt19937 rng(seed * 7919);
    const bool boltzmann = seed % 4 == 0;
    const ScoredState state = random_state(seed, boltzmann);
    ChangedFileTiers tiers;
    // Only files with a core fragment get a tier, from 0 to 4. A file with several core fragments
    // keeps the last one drawn.
    for (const Fragment& f : state.fragments)
      if (state.core_set.count(f.id)) tiers[std::string(f.path())] = static_cast<uint8_t>(rng() % 5);
    const uint32_t budget = static_cast<uint32_t>(rng() % 3000);
    // About half the runs pass no tau and leave the choice to select_fragments; the others use 0
    // to 0.99.
    const std::optional<double> tau = rng() % 2 ? std::optional<double>((rng() % 100) / 100.0) : std::nullopt;
    const auto r = select_fragments(state, budget, tau, tiers);
    ASSERT_TRUE(r.ok()) << "seed " << seed;
    // Summed in 64 bits, so an oversized selection cannot wrap around and appear to fit the
    // budget.
    uint64_t tokens = 0;
    FragmentIdSet seen;
    for (const Fragment& f : r->fragments) {
      tokens += f.token_count;
      EXPECT_TRUE(seen.insert(f.id).second) << "seed " << seed << " repeats " << f.path() << ":" << f.start_line();
    }
    ASSERT_LE(tokens, budget) << "seed " << seed;
  }
}

}  // namespace
}  // namespace quorvel
