/*
 * Names scoring modes, parses them back, and builds the parameters for a mode from environment
 * variables and the ppr settings. One name table, indexed by the enum's value, serves printing,
 * parsing and the list of names.
 */
#include "types/scoring_mode.h"

#include <array>

#include "resource/env.h"
#include "resource/settings.h"
#include "util/text.h"

namespace quorvel {

namespace {
// In the order of ScoringMode's enumerators: a name's index is cast straight to the mode, so both
// must change together.
constexpr std::array<std::string_view, 5> kModeNames = {"ppr", "ego", "bm25", "rrf", "pit"};
constexpr std::array<std::string_view, 3> kBoltzmannObjectives = {"boltzmann_modular", "modular_boltzmann",
                                                                  "boltzmann"};
}  // namespace

std::string_view scoring_mode_text(ScoringMode m) {
  // A value past the table reads as "ego" (index 1).
  auto i = static_cast<size_t>(m);
  return i < kModeNames.size() ? kModeNames[i] : kModeNames[1];
}

Result<ScoringMode> parse_scoring_mode(std::string_view text) {
  std::string lowered = to_lower(text);
  // "BM25" lowers to "bm25", matches at index 2 and gives ScoringMode::Bm25.
  for (size_t i = 0; i < kModeNames.size(); ++i)
    if (kModeNames[i] == lowered) return static_cast<ScoringMode>(i);
  std::string message = "unknown scoring_mode '" + lowered + "': expected one of ";
  for (size_t i = 0; i < kModeNames.size(); ++i) {
    if (i) message += '|';
    message += kModeNames[i];
  }
  return Error(std::move(message));
}

std::vector<std::string> scoring_mode_names() { return {kModeNames.begin(), kModeNames.end()}; }

ScoringParams scoring_params_for_mode(ScoringMode mode) {
  const uint64_t depth = env_usize("QUORVEL_OP_GRAPH_DEPTH", 2);
  const uint64_t top_k = env_usize("QUORVEL_BM25_DISCOVERY_TOP_K", 1);
  ScoringParams p;
  // Ppr and Bm25 fix the depth at 1, so QUORVEL_OP_GRAPH_DEPTH reaches only Ego, Rrf and Pit; Bm25
  // also turns discovery's top k to 0.
  switch (mode) {
    case ScoringMode::Ppr:
      p.graph_depth = 1;
      p.bm25_discovery_top_k = top_k;
      break;
    case ScoringMode::Bm25:
      p.graph_depth = 1;
      p.bm25_discovery_top_k = 0;
      break;
    case ScoringMode::Ego:
    case ScoringMode::Rrf:
    case ScoringMode::Pit:
      p.graph_depth = depth;
      p.bm25_discovery_top_k = top_k;
      break;
  }
  p.boltzmann_objective = false;
  if (auto objective = env_text("QUORVEL_OBJECTIVE")) {
    std::string lowered = to_lower(*objective);
    for (std::string_view name : kBoltzmannObjectives)
      if (lowered == name) p.boltzmann_objective = true;
  }
  p.alpha = ppr_settings().alpha;
  p.mode = mode;
  return p;
}

}  // namespace quorvel
