#pragma once
// The two weight tables of the edge builders, as data: the edge-type weights
// (edge kind -> weight of the forward edge and factor of its reverse) and the
// per-language weights of the name-pattern builders and of lexical
// similarity. Both are built once per process on first use and read-only
// afterwards; lookups take no lock.
#include <span>
#include <string_view>

namespace quorvel {

struct EdgeTypeWeight {
  double weight;          // the forward edge (referring fragment -> referenced one)
  double reverse_factor;  // the reverse edge weighs weight x reverse_factor

  double reverse_weight() const { return weight * reverse_factor; }
};

struct EdgeTypeWeightRow {
  std::string_view kind;
  EdgeTypeWeight weights;
};

// The 119 rows of EDGE_TYPE_WEIGHTS.
std::span<const EdgeTypeWeightRow> edge_type_weight_rows();
// The row of `kind`, or null.
const EdgeTypeWeight* find_edge_type_weight(std::string_view kind);
// The row of `kind`. Builders look up only kinds the table holds; a missing
// kind is a programming error and throws std::logic_error.
const EdgeTypeWeight& edge_type_weight(std::string_view kind);

struct LanguageWeights {
  double call_weight;
  double import_weight;
  double type_weight;
  double lexical_weight_low;
  double lexical_weight_high;
  bool operator==(const LanguageWeights&) const = default;
};

struct LanguageWeightRow {
  std::string_view language;
  LanguageWeights weights;
};

// The 18 rows of LANGUAGE_WEIGHTS.
std::span<const LanguageWeightRow> language_weight_rows();
const LanguageWeights* find_language_weights(std::string_view language);
// The row of `language`; a missing key throws std::logic_error.
const LanguageWeights& language_weights(std::string_view language);
// The row used for a language without one (0.55, 0.6, 0.5, 0.08, 0.15).
const LanguageWeights& default_language_weights();
// The row of `language`, or the default row.
const LanguageWeights& language_weights_or_default(std::string_view language);

// The lexical pair weight of two files' rows at similarity `s` with threshold
// `t`: 0 below the threshold; otherwise the larger low and high values
// interpolated linearly from t to 1 (the high value when t is 1 or more).
double lexical_pair_weight(const LanguageWeights& a, const LanguageWeights& b, double s, double t);

}  // namespace quorvel
