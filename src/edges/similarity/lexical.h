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

// The weight floor and ceiling of a file's language.
struct LexicalProfile {
  double floor = 0.08;
  double ceiling = 0.15;
};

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

class LexicalEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::string name() const override;
};

std::unique_ptr<EdgeBuilder> make_lexical_edge_builder();

}  // namespace quorvel
