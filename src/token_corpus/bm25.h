#pragma once
// The BM25 settings and kernel shared by lexical discovery and the BM25
// scorer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "token_corpus/corpus.h"

namespace quorvel {

struct Bm25Params {
  double k1 = 2.5;
  double b = 0.75;
  double idf_offset = 0.5;
  size_t min_term_len = 3;
};
const Bm25Params& bm25_params();

// ln(1 + (n - df + offset) / (df + offset)), as log1p.
double bm25_idf(double n, double df);

// One document's contribution of a term: idf x k1 x tf / (tf + k1 x (1 - b + b x dl / avgdl)).
double bm25_term_score(double idf, double tf, double dl, double avgdl);

// (index, score) per candidate document, in candidate order, computed in
// parallel. Terms missing from the idf map add nothing.
std::vector<std::pair<uint64_t, double>> score_bm25_candidates(
    std::span<const CorpusDoc> docs, const std::unordered_set<std::string>& query,
    const std::unordered_map<std::string, double>& idf, double avgdl, std::span<const uint64_t> candidates);

// The same for a query given as distinct terms in byte order, `idf[t]`
// being the idf of `terms[t]`.
std::vector<std::pair<uint64_t, double>> score_bm25_sorted_terms(std::span<const CorpusDoc> docs,
                                                                 std::span<const std::string_view> terms,
                                                                 std::span<const double> idf, double avgdl,
                                                                 std::span<const uint64_t> candidates);

}  // namespace quorvel
