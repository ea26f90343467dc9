/*
 * Scores documents against a query with BM25. A query held in hash tables is first laid out as
 * sorted terms with a matching array of idf values, then each candidate document is merged with
 * that array in parallel, and the weights of the shared terms are summed.
 */
#include "token_corpus/bm25.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace quorvel {

const Bm25Params& bm25_params() {
  static const Bm25Params params{};
  return params;
}

double bm25_idf(double n, double df) {
  const double offset = bm25_params().idf_offset;
  // With n = 10 and df = 2 this is ln(1 + 8.5 / 2.5), about 1.48. A term found in all 10 documents
  // still gets about 0.05, so the idf stays positive while df does not exceed n.
  return std::log1p((n - df + offset) / (df + offset));
}

double bm25_term_score(double idf, double tf, double dl, double avgdl) {
  const Bm25Params& p = bm25_params();
  // For a document of average length, tf = 1 gives 2.5 / 3.5, about 0.71 of the idf, and tf = 2
  // about 1.11; the factor stays below k1 however often the term occurs. avgdl is a divisor and
  // must not be zero.
  return idf * (p.k1 * tf) / (tf + p.k1 * ((1.0 - p.b) + p.b * dl / avgdl));
}

std::vector<std::pair<uint64_t, double>> score_bm25_candidates(
    std::span<const CorpusDoc> docs, const std::unordered_set<std::string>& query,
    const std::unordered_map<std::string, double>& idf, double avgdl, std::span<const uint64_t> candidates) {
  // The query in byte order: every document meets it in one merge and sums
  // its terms in the same order whatever the hash tables hold.
  std::vector<std::string_view> terms(query.begin(), query.end());
  std::sort(terms.begin(), terms.end());
  // Filled after the sort, so that term_idf[i] belongs to terms[i].
  std::vector<double> term_idf(terms.size(), 0.0);
  for (size_t i = 0; i < terms.size(); ++i) {
    auto it = idf.find(std::string(terms[i]));
    term_idf[i] = it == idf.end() ? 0.0 : it->second;
  }
  return score_bm25_sorted_terms(docs, terms, term_idf, avgdl, candidates);
}

std::vector<std::pair<uint64_t, double>> score_bm25_sorted_terms(std::span<const CorpusDoc> docs,
                                                                 std::span<const std::string_view> terms,
                                                                 std::span<const double> idf, double avgdl,
                                                                 std::span<const uint64_t> candidates) {
  // Sized up front so that each task writes only its own slots: no lock is needed, and the order
  // is that of the candidates.
  std::vector<std::pair<uint64_t, double>> out(candidates.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, candidates.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t c = r.begin(); c != r.end(); ++c) {
      const CorpusDoc& d = docs[candidates[c]];
      const double dl = static_cast<double>(d.length);
      double score = 0.0;
      d.terms.intersect(terms, [&](size_t t, uint32_t tf) {
        if (tf != 0) score += bm25_term_score(idf[t], static_cast<double>(tf), dl, avgdl);
      });
      out[c] = {candidates[c], score};
    }
  });
  return out;
}

}  // namespace quorvel
