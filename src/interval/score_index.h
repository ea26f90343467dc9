#pragma once
// A flat, read-only copy of a score map for the selection's many lookups:
// one open-addressing table probed by the ids' stored hashes, instead of a
// node-based map per lookup.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "scoring/scored_state.h"

namespace quorvel {

class ScoreIndex {
 public:
  // A table of every entry of `scores`; or, once `stops_at` (asked at each
  // entry's count) answers true, of the entries so far (a run stopped on
  // its way looks no score up after that).
  explicit ScoreIndex(const ScoreMap& scores, const std::function<bool(uint64_t)>& stops_at = nullptr);

  std::optional<double> find(const FragmentId& id) const;
  // The score, 0.0 when there is none.
  double score_of(const FragmentId& id) const {
    const std::optional<double> s = find(id);
    return s ? *s : 0.0;
  }
  // Every (id, score) entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.id) f(*s.id, s.score);
  }
  size_t size() const { return size_; }

 private:
  // An id is matched by its hash, lines and path pointer without leaving the
  // table; only different path objects need their texts compared.
  struct Slot {
    uint64_t hash = 0;
    const FragmentId* id = nullptr;  // borrowed from the score map; null: free
    const Text* path = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    double score = 0.0;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace quorvel
