// The BM25 scorer spreads its work over the worker pool; its scores must be
// those of one sequential pass to the bit, whatever the number of threads.
#include <tbb/task_arena.h>

#include <bit>
#include <map>
#include <random>
#include <set>

#include "rank_test_support.h"
#include "scoring/scorer.h"
#include "token_corpus/bm25.h"

namespace quorvel {
namespace {

using namespace rank_test;

// Thousands of fragments over a vocabulary written in mixed case, with a
// few words common to most fragments and many rare ones; the core is the
// fragments of three files.
struct Corpus {
  std::vector<Fragment> fragments;
  CoreSet core;
};

Corpus make_corpus() {
  std::mt19937 rng(28);
  std::vector<std::string> words;
  for (int i = 0; i < 600; ++i) words.push_back((i % 3 ? "term_" : "Word") + std::to_string(i));
  for (const char* w : {"value", "result", "Config", "data"}) words.push_back(w);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(words.size()) - 1);
  std::geometric_distribution<int> skew(0.02);
  Corpus c;
  for (int file = 0; file < 300; ++file) {
    const std::string path = "pkg" + std::to_string(file % 17) + "/mod" + std::to_string(file) + ".py";
    for (uint32_t k = 0; k < 20; ++k) {
      std::string text;
      const int length = 1 + static_cast<int>(rng() % 60);
      for (int w = 0; w < length; ++w) {
        const int idx = rng() % 4 == 0 ? std::min(skew(rng), static_cast<int>(words.size()) - 1) : pick(rng);
        text += words[static_cast<size_t>(idx)] + (w % 7 == 6 ? "\n" : " ");
      }
      text += "id db";  // too short to be terms
      c.fragments.push_back(frag(path, k * 10 + 1, k * 10 + 9, FragmentKind::Function, text));
      if (file == 3 || file == 150 || file == 299) c.core.insert(c.fragments.back().id);
    }
  }
  return c;
}

// The scorer's figures by a plain sequential pass: ordered maps, query terms
// summed in byte order, normalised by the best score.
std::map<std::string, double> sequential_scores(const Corpus& c) {
  const size_t min_len = bm25_params().min_term_len;
  std::set<std::string> query;
  std::vector<std::pair<std::string, std::map<std::string, uint32_t>>> docs;
  std::vector<uint64_t> lengths;
  for (const Fragment& f : c.fragments) {
    const std::vector<std::string> terms = identifier_terms(*f.content, min_len);
    if (c.core.count(f.id)) {
      query.insert(terms.begin(), terms.end());
      continue;
    }
    std::map<std::string, uint32_t> tf;
    for (const std::string& t : terms) ++tf[t];
    docs.emplace_back(label(f.id), std::move(tf));
    lengths.push_back(terms.size());
  }
  const double n = static_cast<double>(std::max<size_t>(docs.size(), 1));
  double total = 0.0;
  for (uint64_t l : lengths) total += static_cast<double>(l);
  const double avgdl = total / n;
  std::map<std::string, uint64_t> df;
  for (const auto& [id, tf] : docs)
    for (const auto& [t, count] : tf) ++df[t];
  std::map<std::string, double> idf;
  for (const std::string& q : query) idf[q] = bm25_idf(n, static_cast<double>(df[q]));
  std::map<std::string, double> scores;
  for (const Fragment& f : c.fragments)
    if (c.core.count(f.id)) scores[label(f.id)] = 1.0;
  for (size_t d = 0; d < docs.size(); ++d) {
    double s = 0.0;
    for (const std::string& q : query) {
      auto it = docs[d].second.find(q);
      if (it != docs[d].second.end())
        s += bm25_term_score(idf[q], static_cast<double>(it->second), static_cast<double>(lengths[d]), avgdl);
    }
    if (s > 0.0) scores[docs[d].first] = s;
  }
  double m = 0.0;
  for (const auto& [id, s] : scores) m = std::max(m, s);
  for (auto& [id, s] : scores) s /= m;
  return scores;
}

TEST(Bm25Scorer, SameBitsOnAnyNumberOfThreads) {
  const Corpus c = make_corpus();
  const std::map<std::string, double> want = sequential_scores(c);
  ASSERT_GT(want.size(), 1000u);
  std::vector<std::pair<std::string, uint64_t>> first_order;
  std::vector<std::string> first_candidates;
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    ScorerOutcome out;
    tbb::task_arena(threads).execute([&] { out = Bm25Scorer().score(c.fragments, c.core, {}, std::nullopt, {}, nullptr); });
    std::vector<std::pair<std::string, uint64_t>> order;  // the map as it iterates, scores as bits
    std::map<std::string, double> got;
    for (const auto& [id, s] : out.scores) {
      order.emplace_back(label(id), std::bit_cast<uint64_t>(s));
      got[label(id)] = s;
    }
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [id, s] : want) {
      ASSERT_TRUE(got.count(id)) << id;
      EXPECT_EQ(std::bit_cast<uint64_t>(got.at(id)), std::bit_cast<uint64_t>(s)) << id;
    }
    std::vector<std::string> candidates;
    for (const Fragment& f : out.candidates) candidates.push_back(label(f.id));
    if (threads == 1) {
      first_order = order;
      first_candidates = candidates;
    } else {
      EXPECT_EQ(order, first_order);
      EXPECT_EQ(candidates, first_candidates);
    }
  }
}

}  // namespace
}  // namespace quorvel
