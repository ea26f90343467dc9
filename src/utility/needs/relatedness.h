#pragma once
// The need weights of a change: the minimum name lengths and the weight of
// each kind of need. The relatedness weights with which selection scores a
// fragment against a need belong to selection's utility; the two relatedness
// tunables are read with the other settings (resource/settings.h).
#include <cstddef>

namespace quorvel {

struct NeedWeights {
  size_t min_name_len = 3;
  size_t min_config_identifier_len = 5;
  double local_import_weight = 0.9;
  double call_weight = 1.0;
  double signature_weight = 0.7;
  double impact_weight = 0.8;
  double invariant_weight = 0.85;
  double test_weight = 0.6;
  double config_background_weight = 0.2;
  double background_weight = 0.3;
  double fallback_definition_weight = 0.5;
};
inline constexpr NeedWeights kNeedWeights{};

}  // namespace quorvel
