#pragma once
// The order in which the core selection considers candidates (tier, changed
// lines per token, position), and what stands for a fragment: its
// representative when that is small enough, and a smaller alternative.
#include <cstdint>

#include "scoring/scored_state.h"

namespace quorvel {

// The maps the candidate order reads; a null map behaves like an empty one.
struct ComparisonContext {
  const ChangedFileTiers* tiers = nullptr;
  const FlatFragmentIdMap<double>* changed_line_mass = nullptr;
};

// The tier of a path: its entry, 0 without one or without a map.
uint8_t tier_of(const ChangedFileTiers* tiers, std::string_view path);

// Negative when a comes before b, 0 when equal, positive otherwise.
int compare_candidates(const ComparisonContext& context, const Fragment& a, uint32_t tokens_a, const Fragment& b,
                       uint32_t tokens_b);

// A candidate with the map entries its order reads looked up once: sorting
// many candidates by their keys costs no lookup per comparison.
struct CandidateKey {
  const Fragment* fragment = nullptr;
  uint8_t tier = 0;
  double density = 0.0;  // changed-line mass per token
};
CandidateKey candidate_key(const ComparisonContext& context, const Fragment& f, uint32_t tokens);
// The order of compare_candidates.
int compare_candidate_keys(const CandidateKey& a, const CandidateKey& b);

// The fragment's entry in the mass map, 0.0 when absent.
double candidate_score(const FlatFragmentIdMap<double>* mass, const Fragment& f);

struct Representation {
  const Fragment* chosen = nullptr;       // the fragment itself or its representative
  const Fragment* alternative = nullptr;  // a smaller substitute, or null
};

// chosen: the excerpt of f when it covers at most half of f's lines, else f;
// alternative: the entry for f's id when it has fewer tokens than chosen.
Representation representative_of(const Fragment& f, const FragmentIdMap<Fragment>& alternatives,
                                  const FragmentIdMap<Fragment>* excerpts);

inline uint32_t span_of(const FragmentId& id) { return id.end_line - id.start_line + 1; }

}  // namespace quorvel
