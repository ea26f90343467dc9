/*
 * Builds a linear-probing table from the score map and looks ids up along the same probe path;
 * slots point into the map, which must outlive the index.
 */
#include "interval/score_index.h"

namespace quorvel {

ScoreIndex::ScoreIndex(const ScoreMap& scores, const std::function<bool(uint64_t)>& stops_at) : size_(0) {
  // Keeps at least one slot free so that probing ends: 12 entries fit 16 slots, 13 need 17 and get
  // 32.
  size_t capacity = 16;
  while (capacity < scores.size() + scores.size() / 4 + 1) capacity *= 2;
  slots_.resize(capacity);
  mask_ = capacity - 1;
  // The map's keys are distinct, so each takes the first free slot.
  for (const auto& [id, score] : scores) {
    if (stops_at && stops_at(size_ + 1)) break;
    ++size_;
    size_t p = static_cast<size_t>(id.hash) & mask_;
    while (slots_[p].id) p = (p + 1) & mask_;
    slots_[p] = Slot{id.hash, &id, id.path.get(), id.start_line, id.end_line, score};
  }
}

std::optional<double> ScoreIndex::find(const FragmentId& id) const {
  for (size_t p = static_cast<size_t>(id.hash) & mask_;; p = (p + 1) & mask_) {
    const Slot& s = slots_[p];
    // Entries are never removed, so a free slot ends the search.
    if (!s.id) return std::nullopt;
    if (s.hash == id.hash && s.start == id.start_line && s.end == id.end_line &&
        (s.path == id.path.get() || *s.path == *id.path))
      return s.score;
  }
}

}  // namespace quorvel
