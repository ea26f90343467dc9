#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "util/multi_literal.h"

using namespace quorvel;

namespace {

using Hit = std::tuple<size_t, size_t, size_t>;  // pattern, start, end

std::vector<Hit> matcher_hits(const MultiLiteralMatcher& m, std::string_view text) {
  std::vector<Hit> out;
  m.for_each_match(text, [&](size_t p, size_t s, size_t e) { out.emplace_back(p, s, e); });
  return out;
}

char fold(char c, bool ci) { return ci && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Every pattern at every position, compared byte by byte.
std::set<Hit> naive_hits(const std::vector<std::string>& patterns, std::string_view text, bool ci) {
  std::set<Hit> out;
  for (size_t p = 0; p < patterns.size(); ++p) {
    const std::string& pat = patterns[p];
    if (pat.empty() || pat.size() > text.size()) continue;
    for (size_t s = 0; s + pat.size() <= text.size(); ++s) {
      bool eq = true;
      for (size_t k = 0; k < pat.size() && eq; ++k) eq = fold(text[s + k], ci) == fold(pat[k], ci);
      if (eq) out.emplace(p, s, s + pat.size());
    }
  }
  return out;
}

}  // namespace

TEST(MultiLiteralMatcher, AgreesWithANaiveScanOnRandomInputs) {
  std::mt19937 rng(20240611);
  // A small alphabet makes overlaps, shared prefixes and suffix chains common;
  // the high byte checks that non-ASCII bytes are not folded.
  const std::string alphabet = "aAbB_c\xC3";
  auto random_text = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    const bool ci = round % 2 == 0;
    std::vector<std::string> patterns(1 + rng() % 12);
    for (auto& p : patterns) p = random_text(5);
    if (round % 7 == 0) patterns.push_back(patterns.front());  // a repeated pattern reports twice
    const std::string text = random_text(60);
    auto m = MultiLiteralMatcher::build(patterns, {.ascii_case_insensitive = ci});
    ASSERT_TRUE(m.has_value());
    const std::vector<Hit> got = matcher_hits(*m, text);
    const std::set<Hit> got_set(got.begin(), got.end());
    EXPECT_EQ(got.size(), got_set.size()) << "an occurrence reported twice";
    EXPECT_EQ(got_set, naive_hits(patterns, text, ci)) << "round " << round << " text " << text;
    // Anchored at each position: exactly the occurrences starting there,
    // shortest first.
    std::vector<Hit> anchored;
    for (size_t p = 0; p <= text.size(); ++p) {
      size_t last_end = 0;
      m->for_each_match_at(text, p, [&](size_t k, size_t s, size_t e) {
        EXPECT_EQ(s, p);
        EXPECT_GE(e, last_end) << "round " << round;
        last_end = e;
        anchored.emplace_back(k, s, e);
      });
    }
    EXPECT_EQ(std::set<Hit>(anchored.begin(), anchored.end()), got_set) << "round " << round;
    EXPECT_EQ(anchored.size(), got.size());
    // Filtered by end: exactly the occurrences whose end passes the filter.
    std::set<Hit> ending, want_ending;
    auto accept = [](size_t end) { return end % 3 != 1; };
    m->for_each_match_ending(text, accept, [&](size_t k, size_t s, size_t e) { ending.emplace(k, s, e); });
    for (const Hit& h : got_set)
      if (accept(std::get<2>(h))) want_ending.insert(h);
    EXPECT_EQ(ending, want_ending) << "round " << round;
    // Reported by end position, longer occurrences first at the same end.
    for (size_t i = 1; i < got.size(); ++i) {
      const auto [p0, s0, e0] = got[i - 1];
      const auto [p1, s1, e1] = got[i];
      EXPECT_TRUE(e0 < e1 || (e0 == e1 && s0 <= s1)) << "round " << round;
    }
  }
}

TEST(MultiLiteralMatcher, OverlapsCaseFoldingAndLimits) {
  const std::vector<std::string> patterns = {"he", "she", "his", "hers", ""};
  auto m = MultiLiteralMatcher::build(patterns, {.ascii_case_insensitive = true});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(matcher_hits(*m, "uSHErs"), (std::vector<Hit>{{1, 1, 4}, {0, 2, 4}, {3, 2, 6}}));
  // Case-sensitive: only exact bytes.
  auto exact = MultiLiteralMatcher::build(patterns);
  EXPECT_EQ(matcher_hits(*exact, "uSHErs he"), (std::vector<Hit>{{0, 7, 9}}));
  // No patterns, or only empty ones: nothing matches.
  auto none = MultiLiteralMatcher::build(std::vector<std::string>{""});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(matcher_hits(*none, "abc").empty());
  // A build over the state limit gives no matcher.
  EXPECT_FALSE(MultiLiteralMatcher::build(std::vector<std::string>{"abcdef"}, {.max_states = 4}).has_value());
}
