#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "graph/filters.h"
#include "resource/settings.h"
#include "scoring/scorer.h"
#include "token_corpus/bm25.h"

namespace quorvel {

ScorerOutcome Bm25Scorer::score(std::span<const Fragment> fragments, const CoreSet& core,
                                std::span<const DiffHunk>, RepoRoot, const FragmentIdMap<double>&,
                                const RunPtr&) const {
  const size_t min_len = bm25_params().min_term_len;
  ScoreMap scores;

  std::unordered_set<std::string> query;
  struct Document {
    const Fragment* fragment;
    std::vector<std::string> terms;
  };
  std::vector<Document> documents;
  for (const Fragment& f : fragments) {
    std::vector<std::string> terms = identifier_terms(f.content ? std::string_view(*f.content) : "", min_len);
    if (core.count(f.id))
      for (std::string& t : terms) query.insert(std::move(t));
    else
      documents.push_back({&f, std::move(terms)});
  }

  const double n = static_cast<double>(std::max<size_t>(documents.size(), 1));
  double total_length = 0.0;
  std::unordered_map<std::string_view, uint64_t> df;
  std::vector<std::unordered_map<std::string_view, uint32_t>> tf(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    total_length += static_cast<double>(documents[i].terms.size());
    for (const std::string& t : documents[i].terms) ++tf[i][t];
    for (const auto& [term, count] : tf[i]) ++df[term];
  }
  const double avgdl = total_length / n;

  // Query terms in byte order: every document sums in the same order.
  std::vector<std::string_view> terms(query.begin(), query.end());
  std::sort(terms.begin(), terms.end());
  std::vector<double> idf(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) {
    auto it = df.find(terms[t]);
    idf[t] = bm25_idf(n, it == df.end() ? 0.0 : static_cast<double>(it->second));
  }

  if (!fragments.empty() && !core.empty())
    for (const Fragment& f : fragments)
      if (core.count(f.id)) scores.insert_or_assign(f.id, 1.0);

  for (size_t i = 0; i < documents.size(); ++i) {
    const double dl = static_cast<double>(documents[i].terms.size());
    double score = 0.0;
    for (size_t t = 0; t < terms.size(); ++t) {
      auto it = tf[i].find(terms[t]);
      if (it == tf[i].end()) continue;
      score += bm25_term_score(idf[t], static_cast<double>(it->second), dl, avgdl);
    }
    if (score > 0.0) scores.insert_or_assign(documents[i].fragment->id, score);
  }

  double m = 0.0;
  for (const auto& [id, s] : scores)
    if (!std::isnan(s)) m = std::max(m, s);
  if (!scores.empty() && m > 0.0)
    for (auto& [id, s] : scores) s /= m;

  ScorerOutcome out;
  std::vector<Fragment> candidates(fragments.begin(), fragments.end());
  out.candidates = cap_candidates_per_file(retain_known_fragments(std::move(candidates), core, scores), core, scores);
  out.scores = std::move(scores);
  return out;
}

}  // namespace quorvel
