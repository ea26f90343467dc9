// The caller-entry steps that look things up by key against the direct
// pairwise procedures they replace, kept here as oracles: on random inputs
// both must give the same result, field for field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include "git/git_text.h"
#include "impact/caller_entries.h"
#include "impact/caller_entries_internal.h"
#include "impact/line_rules.h"

namespace quorvel {
namespace {

// Each span against every other one.
std::vector<bool> oracle_holding(const std::vector<LineSpan>& spans) {
  std::vector<bool> out;
  for (size_t i = 0; i < spans.size(); ++i) {
    // A span is not compared with itself, yet two equal spans hold each other: for 3-5 and 3-5
    // both entries come out true. A keyed version that drops duplicates would differ here.
    bool holds = false;
    for (size_t j = 0; j < spans.size(); ++j)
      holds = holds || (j != i && spans[i].start <= spans[j].start && spans[i].end >= spans[j].end);
    out.push_back(holds);
  }
  return out;
}

TEST(ImpactCallerEntriesEquivalence, SpansHoldingAnotherMatchThePairwiseCheck) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    // One round in three stays within 6 lines, so up to 13 spans crowd together and often share a
    // start, an end or both.
    const uint32_t lines = 1 + rng() % (round % 3 == 0 ? 6 : 80);
    std::vector<LineSpan> spans(rng() % 14);
    for (LineSpan& s : spans) {
      s.start = 1 + rng() % lines;
      s.end = s.start + rng() % (lines + 1 - s.start);
    }
    ASSERT_EQ(spans_holding_another(spans), oracle_holding(spans)) << "round " << round;
  }
}

// Each record against every merged one before it.
std::vector<ImpactCaller> oracle_merge(std::vector<ImpactCaller> records) {
  std::vector<ImpactCaller> out;
  for (ImpactCaller& r : records) {
    // Done before the search, so a record that opens a new entry and one folded into an earlier
    // entry both carry their site.
    give_caller_its_site(r);
    // Dereferences without a check: the search below gets here only once both symbols are known to
    // be present.
    auto base = [](const std::optional<std::string>& s) { return label_base_name(*s); };
    auto it = std::find_if(out.begin(), out.end(), [&](const ImpactCaller& m) {
      if (m.path != r.path || m.evidence != r.evidence || m.symbol.has_value() != r.symbol.has_value()) return false;
      return !m.symbol || base(m.symbol) == base(r.symbol);
    });
    if (it == out.end())
      out.push_back(std::move(r));
    else
      merge_caller_record(*it, r);
  }
  return out;
}

// Draws from small pools so that records often collide: four paths, two kinds of evidence, and
// labels such as f, f[1] and f[2] that share one base name. One record in four has no symbol, and
// one in twelve has a span that does not parse.
ImpactCaller random_caller(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* kSymbols[] = {"f", "f[1]", "f[2]", "g", "g[1]", "Cls.m"};
  ImpactCaller c;
  c.path = std::string("src/m") + std::to_string(pick(4)) + ".py";
  if (pick(4)) c.symbol = kSymbols[pick(6)];
  const uint32_t start = 1 + pick(40);
  c.lines = pick(12) ? line_span_text(start, start + pick(20)) : "bad";
  c.weight = pick(10) ? pick(5) * 0.25 : std::nan("");
  if (pick(3) == 0) c.tested_by = "tests/test_m" + std::to_string(pick(3)) + ".py";
  if (c.tested_by && pick(2)) c.tested_via = "helper";
  c.file_tested = !c.tested_by && pick(2);
  c.evidence = pick(3) ? std::string(kEvidenceResolved) : std::string(kEvidenceName);
  c.relation = pick(2) ? "call" : "reference";
  for (int i = 0, n = pick(3); i < n; ++i) c.sites.push_back(start + pick(8));
  return c;
}

bool same_caller(const ImpactCaller& a, const ImpactCaller& b) {
  // NaN is not equal to itself, so two NaN weights are matched explicitly; otherwise equal results
  // would fail.
  const bool weights = (std::isnan(a.weight) && std::isnan(b.weight)) || a.weight == b.weight;
  return a.path == b.path && a.symbol == b.symbol && a.lines == b.lines && weights && a.tested_by == b.tested_by &&
         a.tested_via == b.tested_via && a.file_tested == b.file_tested && a.registered_by == b.registered_by &&
         a.evidence == b.evidence && a.reason == b.reason && a.relation == b.relation && a.sites == b.sites;
}

TEST(ImpactCallerEntriesEquivalence, MergedRecordsMatchTheLinearSearch) {
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    std::vector<ImpactCaller> records(rng() % 24);
    for (ImpactCaller& c : records) c = random_caller(rng);
    const std::vector<ImpactCaller> got = merge_caller_records(records);
    const std::vector<ImpactCaller> want = oracle_merge(records);
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_caller(got[i], want[i])) << "round " << round << " at " << i;
  }
}

}  // namespace
}  // namespace quorvel
