/*
 * Merges the edge offers of parallel work, one open-addressed table per shard, and writes the
 * result as a single entry list. `note` must see an offer before `apply`, since it overwrites the
 * offer's key with the entry index that `apply` uses.
 */
#include "edges/parallel.h"

#include "edges/helpers_semantic.h"

namespace quorvel::detail {

// Linear probing; slots hold the entry index plus one, 0 meaning free. It needs a power-of-two
// table with a free slot, or the probe might not end; `note` grows the table first to ensure this.
size_t ShardTable::slot_of(uint64_t key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t slot = edge_key_hash(key) & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = slots_[slot];
    if (at == 0 || entries_[at - 1].key == key) return slot;
  }
}

// Only slots are rebuilt: entries keep their positions, so indexes already written into offers
// stay valid.
void ShardTable::grow() {
  slots_.assign(slots_.empty() ? 64 : 2 * slots_.size(), 0);
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t slot = edge_key_hash(entries_[i].key) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

size_t ShardTable::note(std::vector<EdgeOffers::Offer>& offers) {
  size_t fresh = 0;
  for (EdgeOffers::Offer& o : offers) {
    // At most half the slots in use, so that probes stay short.
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    const size_t slot = slot_of(o.key);
    if (slots_[slot] == 0) {
      entries_.push_back({o.key, 0.0});
      slots_[slot] = static_cast<uint32_t>(entries_.size());
      ++fresh;
    }
    o.key = slots_[slot] - 1;
  }
  return fresh;
}

void ShardTable::apply(const std::vector<EdgeOffers::Offer>& offers) {
  for (const EdgeOffers::Offer& o : offers) {
    double& stored = entries_[o.key].weight;
    if (o.weight > stored) stored = o.weight;
  }
}

size_t ShardTable::stored() const {
  size_t n = 0;
  // Pairs noted but never applied, as after a stop, still weigh 0; `emit` skips the same ones.
  for (const EdgeOffers::Offer& e : entries_) n += e.weight > 0.0;
  return n;
}

void ShardTable::emit(EdgeMap::Entry* out) const {
  for (const EdgeOffers::Offer& e : entries_)
    if (e.weight > 0.0) *out++ = {static_cast<uint32_t>(e.key >> 32), static_cast<uint32_t>(e.key), e.weight};
}

bool should_stop_gathered(FragmentPoller& poller, size_t position, size_t entries, uint64_t period) {
  return poller.should_stop_at(position, entries, period);
}

void assign_gathered(EdgeMap& edges, std::vector<ShardTable>& tables) {
  // Shard by shard, each at its place in the one list.
  std::vector<size_t> starts(tables.size() + 1, 0);
  parallel_each(tables.size(), [&](size_t s) { starts[s + 1] = tables[s].stored(); });
  // Counts 3, 0, 2 become starts 0, 3, 3, 5, giving each shard a disjoint range to write in
  // parallel.
  for (size_t s = 0; s < tables.size(); ++s) starts[s + 1] += starts[s];
  std::vector<EdgeMap::Entry> out(starts.back());
  parallel_each(tables.size(), [&](size_t s) {
    tables[s].emit(out.data() + starts[s]);
    tables[s] = ShardTable();
  });
  std::vector<ShardTable>().swap(tables);
  edges.assign_distinct(std::move(out));
}

}  // namespace quorvel::detail
