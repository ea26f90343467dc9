#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/filters.h"
#include "resource/settings.h"
#include "scoring/graph_frame.h"
#include "scoring/scorer.h"
#include "token_corpus/bm25.h"
#include "types/arena_texts.h"
#include "types/identifiers.h"
#include "util/stop_poll.h"
#include "util/stoppable_sort.h"

namespace quorvel {

namespace {

// What scoring needs of one document: its length in terms (repeats counted)
// and, for each query term it holds, the term's index in the query (byte
// order) with its count, in index order.
struct DocumentTerms {
  uint64_t length = 0;
  std::vector<std::pair<uint32_t, uint32_t>> hits;
};

// The serial passes ask the stop once every so many steps.
constexpr uint64_t kStepsPerPoll = kStopPeriods.items;

}  // namespace

// The work is spread over the worker pool, but every figure is what a
// sequential pass computes, to the bit: lengths and document frequencies are
// integer sums, each document sums its term scores alone in query order, and
// the score map is filled on the calling thread in fragment order. Each block
// of the parallel passes (blocks of their grain size, not split as the pool
// sees fit, so that the stop is asked every few hundred items) and every so
// many steps of the serial ones ask the stop; once it has said stop, the
// blocks left skip their work.
std::optional<ScorerOutcome> bm25_outcome(std::span<const Fragment> fragments, const CoreSet& core,
                                          const std::function<bool()>& stopped) {
  const size_t min_len = bm25_params().min_term_len;
  auto content_of = [&](const Fragment& f) { return f.content ? std::string_view(*f.content) : std::string_view(); };
  std::atomic<bool> gave_up{false};
  // For the parallel blocks: asked from several threads at once.
  auto block_stopped = [&] {
    if (gave_up.load(std::memory_order_relaxed)) return true;
    if (!stopped || !stopped()) return false;
    gave_up.store(true, std::memory_order_relaxed);
    return true;
  };
  StopPoll stop(stopped, kStepsPerPoll);

  // Which fragments are core, and the terms of those.
  std::vector<uint8_t> is_core(fragments.size(), 0);
  std::vector<std::vector<std::string>> core_terms(fragments.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, fragments.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
    if (block_stopped()) return;
    for (size_t i = r.begin(); i != r.end(); ++i) {
      if (!core.count(fragments[i].id)) continue;
      is_core[i] = 1;
      core_terms[i] = identifier_terms(content_of(fragments[i]), min_len);
    }
  }, tbb::simple_partitioner());
  if (gave_up.load()) return std::nullopt;

  // The query in byte order: every document sums in the same order.
  std::vector<std::string> terms;
  for (std::vector<std::string>& list : core_terms) {
    if (stop.should_stop()) return std::nullopt;
    for (std::string& t : list) terms.push_back(std::move(t));
  }
  core_terms = {};
  if (!sort_unless_stopped(terms, std::less<>(), [&] { return stop.should_stop_now(); })) return std::nullopt;
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  // In an arena: a scorer stopped on a huge query frees a few large blocks,
  // not a node per term.
  Arena arena;
  auto& query_index = arena_table<std::pmr::unordered_map<std::string_view, uint32_t>>(arena);
  query_index.reserve(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) {
    if (stop.should_stop()) return std::nullopt;
    query_index.emplace(terms[t], static_cast<uint32_t>(t));
  }

  std::vector<size_t> document_of;  // document -> fragment index, in fragment order
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (stop.should_stop()) return std::nullopt;
    if (!is_core[i]) document_of.push_back(i);
  }

  std::vector<DocumentTerms> documents(document_of.size());
  // Per-thread counts by query index, all zero between documents.
  tbb::enumerable_thread_specific<std::vector<uint32_t>> scratch(
      [&] { return std::vector<uint32_t>(terms.size(), 0); });
  tbb::parallel_for(tbb::blocked_range<size_t>(0, documents.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
    if (block_stopped()) return;
    std::vector<uint32_t>& counts = scratch.local();
    std::vector<uint32_t> touched;
    for (size_t d = r.begin(); d != r.end(); ++d) {
      const std::vector<std::string> words = identifier_terms(content_of(fragments[document_of[d]]), min_len);
      DocumentTerms& doc = documents[d];
      doc.length = words.size();
      if (terms.empty()) continue;
      touched.clear();
      for (const std::string& w : words) {
        auto it = query_index.find(w);
        if (it == query_index.end()) continue;
        if (counts[it->second]++ == 0) touched.push_back(it->second);
      }
      std::sort(touched.begin(), touched.end());
      doc.hits.reserve(touched.size());
      for (uint32_t q : touched) {
        doc.hits.emplace_back(q, counts[q]);
        counts[q] = 0;
      }
    }
  }, tbb::simple_partitioner());
  if (gave_up.load()) return std::nullopt;

  const double n = static_cast<double>(std::max<size_t>(documents.size(), 1));
  uint64_t total_length = 0;
  std::vector<uint64_t> df(terms.size(), 0);
  for (const DocumentTerms& doc : documents) {
    if (stop.should_stop()) return std::nullopt;
    total_length += doc.length;
    for (const auto& [q, count] : doc.hits) ++df[q];
  }
  const double avgdl = static_cast<double>(total_length) / n;
  std::vector<double> idf(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) {
    if (stop.should_stop()) return std::nullopt;
    idf[t] = bm25_idf(n, static_cast<double>(df[t]));
  }

  std::vector<double> raw(documents.size(), 0.0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, documents.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
    if (block_stopped()) return;
    for (size_t d = r.begin(); d != r.end(); ++d) {
      const double dl = static_cast<double>(documents[d].length);
      double score = 0.0;
      for (const auto& [q, count] : documents[d].hits)
        score += bm25_term_score(idf[q], static_cast<double>(count), dl, avgdl);
      raw[d] = score;
    }
  }, tbb::simple_partitioner());
  if (gave_up.load()) return std::nullopt;

  ScoreMap scores;
  if (!fragments.empty() && !core.empty())
    for (size_t i = 0; i < fragments.size(); ++i) {
      if (stop.should_stop()) return std::nullopt;
      if (is_core[i]) scores.insert_or_assign(fragments[i].id, 1.0);
    }
  for (size_t d = 0; d < documents.size(); ++d) {
    if (stop.should_stop()) return std::nullopt;
    if (raw[d] > 0.0) scores.insert_or_assign(fragments[document_of[d]].id, raw[d]);
  }

  double m = 0.0;
  for (const auto& [id, s] : scores) {
    if (stop.should_stop()) return std::nullopt;
    if (!std::isnan(s)) m = std::max(m, s);
  }
  if (!scores.empty() && m > 0.0)
    for (auto& [id, s] : scores) {
      if (stop.should_stop()) return std::nullopt;
      s /= m;
    }

  ScorerOutcome out;
  const auto asked = [&] { return stop.should_stop_now(); };
  out.candidates = retain_scored_fragments(fragments, core, scores, asked);
  if (stop.should_stop_now()) return std::nullopt;
  out.candidates = cap_fragments_per_file(std::move(out.candidates), core, scores, asked);
  if (stop.should_stop_now()) return std::nullopt;
  out.scores = std::move(scores);
  return out;
}

// A run that stops while BM25 scores answers as one stopped before its
// scorer.
ScorerOutcome Bm25Scorer::score(std::span<const Fragment> fragments, const CoreSet& core,
                                std::span<const DiffHunk>, RepoRoot, const FlatFragmentIdMap<double>&,
                                const RunPtr& run) const {
  const std::function<bool()> stopped = [&run] { return run && run_stop_requested(*run); };
  if (std::optional<ScorerOutcome> out = bm25_outcome(fragments, core, stopped)) return std::move(*out);
  return stopped_run_outcome(fragments, core, ScoreMap());
}

}  // namespace quorvel
