#pragma once
// Lexical similarity: the terms of a fragment, the stop lists and file
// classes that choose which terms count, the per-language weight profile, and
// the builder that links fragments sharing uncommon identifiers through the
// cosine of their TF-IDF vectors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "languages/stop_words.h"
#include "types/fragment.h"

namespace quorvel {

// ---- Terms and profiles ----

enum class LexicalFileClass : uint8_t { Code, Docs, Data, Legal, Generic };
std::string_view lexical_file_class_text(LexicalFileClass c);

// ".md", ".rst", ".txt", ".adoc".
const WordSet& doc_extensions();
// The stop list a class filters with (empty for data files).
const WordSet& stop_words_for(LexicalFileClass c);

LexicalFileClass lexical_file_class(std::string_view path);

// The identifiers, in order and with repeats, that are at least `min_len`
// bytes once lower-cased and not in the class's stop list.
std::vector<std::string> filter_lexical_terms(std::vector<std::string> identifiers, size_t min_len,
                                              LexicalFileClass c);

// For each fragment, in input order, its lexical terms (computed in parallel).
std::vector<std::vector<std::string>> lexical_terms_per_fragment(std::span<const Fragment> fragments);

// The weight floor and ceiling of a file's language.
struct LexicalProfile {
  double floor = 0.08;
  double ceiling = 0.15;
};
LexicalProfile lexical_profile(std::string_view path);

// The weight of a lexical edge between fragments of two files at similarity
// `similarity`; 0.0 below the threshold. Symmetric in the two paths.
double lexical_weight_for_pair(std::string_view a, std::string_view b, double similarity);
// The same from the two files' profiles.
double lexical_weight_for_profiles(const LexicalProfile& a, const LexicalProfile& b, double similarity);

// ---- Similarity edges ----

struct LexicalSettings {
  double similarity_threshold = 0.3;
  uint32_t neighbours_per_fragment = 5;
  double max_df_fraction = 0.15;
  double min_idf = 2.0;
  uint32_t max_postings_per_term = 100;
  double second_direction_factor = 0.5;
};
const LexicalSettings& lexical_settings();

// One fragment's vector: (term id, weight) sorted by term id, L2-normalised.
using LexicalVector = std::vector<std::pair<uint32_t, float>>;

// One vector per fragment, in input order (computed in parallel).
std::vector<LexicalVector> lexical_tfidf_vectors(const std::vector<std::vector<uint32_t>>& term_ids,
                                                 const std::vector<uint32_t>& document_frequency,
                                                 uint32_t max_df, const std::vector<float>& idf);

class LexicalEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::string name() const override;
};

std::unique_ptr<EdgeBuilder> make_lexical_edge_builder();

}  // namespace quorvel
