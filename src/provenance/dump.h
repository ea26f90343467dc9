#pragma once
// The per-fragment provenance dump (one JSON object per scored candidate, as
// JSON Lines) and the two graph analyses it shares with the locate document:
// the score mass each fragment receives per edge category, and the graph
// distance of each fragment from the change.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/scored_state.h"
#include "util/error.h"

namespace quorvel {

struct IncomingMass {
  FragmentId top_source;  // the source with the largest single contribution
  double total = 0.0;
  double top_mass = 0.0;
};

// Target -> category name -> mass, over the graph's edges whose source has a
// positive score and whose weight is positive. Categories are ordered by
// name.
using IncomingMassTable = FragmentIdMap<std::map<std::string, IncomingMass>>;
IncomingMassTable incoming_mass_table(const ScoredState& state);

// Edges on a shortest path from any core fragment, edge direction ignored.
// Worked out over the graph's nodes; the core fragments are read from the
// state's core set when asked (a stopped run of a million changed files
// has a core fragment per file and no graph).
class SeedHops {
 public:
  explicit SeedHops(const ScoredState& state) : state_(state) {}
  // Core fragments 0; unreachable fragments none. The state must outlive
  // the lookups, which are for one thread at a time.
  std::optional<uint32_t> of(const FragmentId& id) const;

 private:
  // The walk from every core node, made on the first asking of a fragment
  // outside the core: a change of a million files whose asked fragments are
  // all changed ones (a stopped run's, as a rule) makes none.
  void walk() const;

  const ScoredState& state_;
  mutable bool walked_ = false;
  mutable std::vector<uint32_t> node_hops_;  // by graph node; kUnreached when not reached
  static constexpr uint32_t kUnreached = UINT32_MAX;
};

// The kind's name lower-cased without separators ("functionsignature"), as
// the locate document and the dump write it.
std::string fragment_kind_plain_text(FragmentKind kind);

// Writes one record per candidate, sorted by path, start and end, creating
// the file's missing parent directories. An I/O failure is returned.
Result<void> dump_fragment_provenance(const ScoredState& state, const std::vector<Fragment>& selected,
                                      const std::string& path);

}  // namespace quorvel
