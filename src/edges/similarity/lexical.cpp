#include "edges/similarity/lexical.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory_resource>

#include "edges/helpers_names.h"
#include "edges/parallel.h"
#include "edges/similarity/lexical_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "languages/stop_words.h"
#include "types/arena_texts.h"
#include "types/identifiers.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Terms are identifiers of at least this many bytes.
constexpr size_t kMinTermLength = 3;

constexpr std::array<SV, 9> kDataExtensions = {".csv", ".yml",  ".xml",  ".ini",  ".env",
                                               ".json", ".yaml", ".toml", ".jsonl"};
constexpr std::array<SV, 2> kExtraDocExtensions = {".tex", ".markdown"};
constexpr std::array<SV, 10> kLegalStems = {"tos",     "eula",    "legal",    "terms",    "policy",
                                            "license", "licence", "privacy", "contract", "agreement"};
constexpr std::array<SV, 3> kLegalNameWords = {"license", "legal", "terms"};
constexpr std::array<SV, 4> kShellDialects = {"bash", "zsh", "fish", "powershell"};

template <size_t N>
bool one_of(const std::array<SV, N>& table, SV s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// A key whose integer order is the IEEE total order of floats.
int32_t float_total_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits < 0 ? bits ^ INT32_MAX : bits;
}

}  // namespace

std::string_view lexical_file_class_text(LexicalFileClass c) {
  switch (c) {
    case LexicalFileClass::Code: return "code";
    case LexicalFileClass::Docs: return "docs";
    case LexicalFileClass::Data: return "data";
    case LexicalFileClass::Legal: return "legal";
    case LexicalFileClass::Generic: return "generic";
  }
  return "generic";
}

// ".md", ".rst", ".txt", ".adoc".
static const WordSet& doc_extensions() {
  static const Immortal<WordSet> set{".md", ".rst", ".txt", ".adoc"};
  return *set;
}

// The stop list a class filters with (empty for data files).
static const WordSet& stop_words_for(LexicalFileClass c) {
  static const Immortal<WordSet> empty;
  switch (c) {
    case LexicalFileClass::Code:
    case LexicalFileClass::Generic: return code_stop_words();
    case LexicalFileClass::Docs:
    case LexicalFileClass::Legal: return lexical_stop_words();
    case LexicalFileClass::Data: return *empty;
  }
  return *empty;
}

LexicalFileClass lexical_file_class(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  if (is_code_extension(ext)) return LexicalFileClass::Code;
  if (doc_extensions().count(ext) || one_of(kExtraDocExtensions, ext)) return LexicalFileClass::Docs;
  if (one_of(kDataExtensions, ext)) return LexicalFileClass::Data;
  if (one_of(kLegalStems, to_lower(file_stem_string(path)))) return LexicalFileClass::Legal;
  const auto raw_name = path_file_name(path);
  const std::string name = raw_name ? to_lower(*raw_name) : std::string();
  for (SV word : kLegalNameWords) {
    if (name.find(word) != std::string::npos) return LexicalFileClass::Legal;
  }
  return LexicalFileClass::Generic;
}

// Whether an identifier is a term of a file whose class filters with `stop`:
// lower-cased, it is at least `min_len` bytes long and not a stop word.
static bool keeps_term(std::string_view id, size_t min_len, const WordSet& stop) {
  // (ASCII text without capitals lower-cases to itself.)
  const bool lower = std::none_of(id.begin(), id.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
  });
  if (lower) return id.size() >= min_len && !stop.count(id);
  const std::string lowered = to_lower(id);
  return lowered.size() >= min_len && !stop.count(lowered);
}

std::vector<std::string> filter_lexical_terms(std::vector<std::string> identifiers, size_t min_len,
                                              LexicalFileClass c) {
  const WordSet& stop = stop_words_for(c);
  std::vector<std::string> out;
  out.reserve(identifiers.size());
  for (std::string& id : identifiers) {
    if (keeps_term(id, min_len, stop)) out.push_back(std::move(id));
  }
  return out;
}

// Each lexical term of a fragment, in text order with repeats (each view
// lasts for its call only): the terms are read where they are used, never
// kept as a list per fragment.
static void for_each_lexical_term(const Fragment& f, const std::function<void(std::string_view)>& use) {
  const WordSet& stop = stop_words_for(lexical_file_class(f.path()));
  const std::string_view content = f.content ? std::string_view(*f.content) : std::string_view();
  for_each_identifier_term(content, kMinTermLength, [&](std::string_view id) {
    if (keeps_term(id, kMinTermLength, stop)) use(id);
  });
}

std::vector<std::vector<std::string>> lexical_terms_per_fragment(std::span<const Fragment> fragments) {
  std::vector<std::vector<std::string>> out(fragments.size());
  parallel_each(fragments.size(), [&](size_t i) {
    for_each_lexical_term(fragments[i], [&](std::string_view term) { out[i].emplace_back(term); });
  });
  return out;
}

LexicalProfile lexical_profile(std::string_view path) {
  LexicalProfile fallback;
  const LanguageWeights& d = default_language_weights();
  fallback.floor = d.lexical_weight_low;
  fallback.ceiling = d.lexical_weight_high;
  // By the extension alone: the file name plays no part here.
  auto lang = language_for_extension(lowercase_extension(path));
  if (!lang) return fallback;
  SV key = one_of(kShellDialects, *lang) ? SV("shell") : *lang;
  const LanguageWeights* row = find_language_weights(key);
  if (!row) return fallback;
  return LexicalProfile{row->lexical_weight_low, row->lexical_weight_high};
}

// The same from the two files' profiles.
static double lexical_weight_for_profiles(const LexicalProfile& pa, const LexicalProfile& pb, double similarity) {
  // The larger of two values, a value that is not a number giving way.
  auto larger = [](double x, double y) { return std::isnan(x) ? y : std::isnan(y) ? x : std::max(x, y); };
  const double floor = larger(pa.floor, pb.floor);
  const double ceiling = larger(pa.ceiling, pb.ceiling);
  const double t = lexical_settings().similarity_threshold;
  if (similarity < t) return 0.0;
  if (1.0 - t <= 0.0) return ceiling;
  return floor + (ceiling - floor) * (similarity - t) / (1.0 - t);
}

double lexical_weight_for_pair(std::string_view a, std::string_view b, double similarity) {
  return lexical_weight_for_profiles(lexical_profile(a), lexical_profile(b), similarity);
}

const LexicalSettings& lexical_settings() {
  static const LexicalSettings settings;
  return settings;
}

namespace {

// The terms of a run, numbered in order of first appearance (fragments in
// list order, terms in text order), with the number of fragments that hold
// each. Each distinct term's text is kept once.
class LexicalVocabulary {
 public:
  // The number of `term`, or NameNumbers::kNone.
  uint32_t find(std::string_view term) const { return numbers_.find(term); }
  // Counts one more fragment for `term`, numbering it when new.
  void count(std::string_view term) {
    const uint64_t hash = short_text_hash(term);
    uint32_t id = numbers_.find(term, hash);
    if (id == NameNumbers::kNone) {
      char* copy = static_cast<char*>(texts_.allocate(term.size(), 1));
      std::memcpy(copy, term.data(), term.size());
      id = numbers_.insert(std::string_view(copy, term.size()), hash).first;
      document_frequency_.push_back(0);
    }
    ++document_frequency_[id];
  }
  const std::vector<uint32_t>& document_frequency() const { return document_frequency_; }

 private:
  Arena texts_;
  NameNumbers numbers_;  // views into texts_
  std::vector<uint32_t> document_frequency_;
};

// One fragment's distinct terms in order of first appearance, side by side.
struct DistinctTerms {
  std::string chars;
  std::vector<size_t> ends;
};

DistinctTerms distinct_terms(const Fragment& f) {
  Arena copies;
  NameNumbers seen;  // views into copies
  size_t bytes = 0;
  for_each_lexical_term(f, [&](std::string_view term) {
    const uint64_t hash = short_text_hash(term);
    if (seen.find(term, hash) != NameNumbers::kNone) return;
    char* copy = static_cast<char*>(copies.allocate(term.size(), 1));
    std::memcpy(copy, term.data(), term.size());
    seen.insert(std::string_view(copy, term.size()), hash);
    bytes += term.size();
  });
  DistinctTerms out;
  out.chars.reserve(bytes);
  out.ends.reserve(seen.size());
  for (uint32_t k = 0; k < seen.size(); ++k) {
    out.chars += seen.name(k);
    out.ends.push_back(out.chars.size());
  }
  return out;
}

// The fragments' terms read in parallel, a batch of at most this much
// content (or one fragment) at a time, and counted in order: what waits to be
// counted is the distinct terms of one batch, not the terms of the run.
constexpr size_t kTermBatchBytes = size_t{32} << 20;

void count_lexical_terms(std::span<const Fragment> fragments, LexicalVocabulary& vocabulary) {
  std::vector<DistinctTerms> batch;
  for (size_t first = 0; first < fragments.size();) {
    size_t end = first, bytes = 0;
    while (end < fragments.size() && (end == first || bytes < kTermBatchBytes)) {
      bytes += fragments[end].content ? fragments[end].content->size() : 0;
      ++end;
    }
    batch.assign(end - first, DistinctTerms{});
    parallel_each(end - first, [&](size_t k) { batch[k] = distinct_terms(fragments[first + k]); });
    for (const DistinctTerms& terms : batch) {
      size_t start = 0;
      for (const size_t stop : terms.ends) {
        vocabulary.count(std::string_view(terms.chars).substr(start, stop - start));
        start = stop;
      }
    }
    first = end;
  }
}

// One vector per fragment, in input order (computed in parallel): each
// fragment's terms are read again and only those the vector keeps are
// counted.
std::vector<LexicalVector> lexical_tfidf_vectors(std::span<const Fragment> fragments,
                                                 const LexicalVocabulary& vocabulary, uint32_t max_df,
                                                 const std::vector<float>& idf) {
  const double min_idf = lexical_settings().min_idf;
  const std::vector<uint32_t>& document_frequency = vocabulary.document_frequency();
  std::vector<LexicalVector> out(fragments.size());
  parallel_each(fragments.size(), [&](size_t i) {
    std::vector<uint32_t> ids;  // the kept ones, with repeats
    for_each_lexical_term(fragments[i], [&](std::string_view term) {
      const uint32_t id = vocabulary.find(term);
      if (id == NameNumbers::kNone) return;
      const uint32_t df = document_frequency[id];
      if (df < 1 || df > max_df || static_cast<double>(idf[id]) < min_idf) return;
      ids.push_back(id);
    });
    std::sort(ids.begin(), ids.end());
    // One entry per distinct id, in id order, weighted idf x occurrences.
    LexicalVector v;
    for (size_t k = 0; k < ids.size();) {
      const uint32_t id = ids[k];
      size_t run = k;
      while (run < ids.size() && ids[run] == id) ++run;
      v.emplace_back(id, idf[id] * static_cast<float>(run - k));
      k = run;
    }
    float sum = 0.0f;
    for (const auto& [id, w] : v) sum += w * w;
    if (sum > 0.0f) {
      const float norm = std::sqrt(sum);
      for (auto& entry : v) entry.second /= norm;
    }
    out[i] = std::move(v);
  });
  return out;
}

}  // namespace

std::string LexicalEdgeBuilder::name() const { return builder_name_from_type("LexicalEdgeBuilder"); }

// Weights come from the two files' language profiles, not from the edge-type
// table, so the builder lists no edge kinds.
EdgeMap LexicalEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  EdgeMap edges;
  const size_t n = fragments.size();
  // Fragment indices and term ids are 32-bit; a run never comes near that.
  if (n == 0 || n > UINT32_MAX) return edges;
  const LexicalSettings& s = lexical_settings();
  const uint32_t max_df = static_cast<uint32_t>(std::max(s.max_df_fraction * static_cast<double>(n), 1.0));

  // Vocabulary and document frequencies, in fragment and text order.
  LexicalVocabulary vocabulary;
  count_lexical_terms(fragments, vocabulary);
  const std::vector<uint32_t>& df = vocabulary.document_frequency();
  std::vector<float> idf(df.size());
  for (size_t id = 0; id < df.size(); ++id) {
    idf[id] = static_cast<float>(std::log((static_cast<double>(n) + 1.0) / (static_cast<double>(df[id]) + 1.0)) + 1.0);
  }
  const std::vector<LexicalVector> vectors = lexical_tfidf_vectors(fragments, vocabulary, max_df, idf);

  // Postings, in fragment order.
  std::vector<std::vector<std::pair<uint32_t, float>>> postings(df.size());
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [id, w] : vectors[i]) postings[id].emplace_back(static_cast<uint32_t>(i), w);
  }

  // Similarities row by row: for fragment a, the products with every later
  // fragment b sharing a term, summed in ascending term order (the order of
  // a's vector), which is the order a sort of all contributions by pair would
  // give. Only terms held by 2 to max_postings fragments contribute.
  struct Candidate {
    float weight;
    uint32_t other;
  };
  std::vector<std::vector<Candidate>> candidates(n);
  std::vector<LexicalProfile> profiles(n);
  parallel_each(n, [&](size_t i) { profiles[i] = lexical_profile(fragments[i].path()); });
  std::vector<float> row(n, 0.0f);
  std::vector<uint8_t> is_touched(n, 0);
  std::vector<uint32_t> touched;
  const float threshold = static_cast<float>(s.similarity_threshold);
  for (uint32_t a = 0; a < n; ++a) {
    touched.clear();
    for (const auto& [id, wa] : vectors[a]) {
      const auto& plist = postings[id];
      if (plist.size() < 2 || plist.size() > s.max_postings_per_term) continue;
      // Entries are in fragment order: those after a follow a's own entry.
      auto self = std::lower_bound(plist.begin(), plist.end(), a,
                                   [](const std::pair<uint32_t, float>& e, uint32_t v) { return e.first < v; });
      for (auto it = self + 1; it != plist.end(); ++it) {
        if (!is_touched[it->first]) {
          is_touched[it->first] = 1;
          touched.push_back(it->first);
        }
        row[it->first] += wa * it->second;
      }
    }
    std::sort(touched.begin(), touched.end());
    for (uint32_t b : touched) {
      const float sim = row[b];
      row[b] = 0.0f;
      is_touched[b] = 0;
      if (!(sim >= threshold)) continue;
      const float w = static_cast<float>(lexical_weight_for_profiles(profiles[a], profiles[b], static_cast<double>(sim)));
      candidates[a].push_back({w, b});
      candidates[b].push_back({w * static_cast<float>(s.second_direction_factor), a});
    }
  }

  for (size_t from = 0; from < n; ++from) {
    std::vector<Candidate>& list = candidates[from];
    std::sort(list.begin(), list.end(), [](const Candidate& x, const Candidate& y) {
      const int32_t kx = float_total_key(x.weight), ky = float_total_key(y.weight);
      if (kx != ky) return kx > ky;
      return x.other < y.other;
    });
    const size_t keep = std::min<size_t>(s.neighbours_per_fragment, list.size());
    for (size_t k = 0; k < keep; ++k) {
      if (list[k].weight > 0.0f) {
        add_edge_keep_max(edges, fragments[from].id, fragments[list[k].other].id, static_cast<double>(list[k].weight));
      }
    }
  }
  return edges;
}

std::unique_ptr<EdgeBuilder> make_lexical_edge_builder() { return std::make_unique<LexicalEdgeBuilder>(); }

}  // namespace quorvel
