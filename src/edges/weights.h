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

const LanguageWeights* find_language_weights(std::string_view language);
// The row of `language`; a missing key throws std::logic_error.
const LanguageWeights& language_weights(std::string_view language);
// The row used for a language without one (0.55, 0.6, 0.5, 0.08, 0.15).
const LanguageWeights& default_language_weights();

}  // namespace quorvel
