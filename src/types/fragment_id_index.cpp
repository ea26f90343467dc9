#include "types/fragment_id_index.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace quorvel {

namespace {

constexpr size_t kMinSlots = 8;

// A slot's word: the hash's low half over the entry position + 1.
uint64_t slot_word(uint64_t hash, size_t entry) { return (hash << 32) | (static_cast<uint64_t>(entry) + 1); }
size_t slot_entry(uint64_t word) { return static_cast<size_t>(word & 0xFFFFFFFFull) - 1; }
bool slot_tag_matches(uint64_t word, uint64_t hash) { return (word >> 32) == (hash & 0xFFFFFFFFull); }

// Slots for `count` ids at a load of at most one half.
size_t slots_for(size_t count) { return std::max(kMinSlots, std::bit_ceil(count * 2)); }

}  // namespace

void FragmentIdIndex::grow_to(size_t slot_count) {
  slots_.assign(slot_count, 0);
  shift_ = 64u - static_cast<unsigned>(std::countr_zero(slot_count));
  const size_t mask = slot_count - 1;
  for (size_t e = 0; e < entries_.size(); ++e) {
    const uint64_t hash = entries_[e].first.hash;
    size_t at = home(hash);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot_word(hash, e);
  }
}

void FragmentIdIndex::reserve(size_t count) {
  entries_.reserve(count);
  if (slots_for(count) > slots_.size()) grow_to(slots_for(count));
}

void FragmentIdIndex::clear() {
  std::vector<value_type>().swap(entries_);
  std::vector<uint64_t>().swap(slots_);
  shift_ = 64;
}

std::pair<size_t, bool> FragmentIdIndex::place(const FragmentId& id, uint32_t number) {
  if (const_iterator found = find(id); found != end()) return {static_cast<size_t>(found - begin()), false};
  // Entry positions live in the slots' low half, beside the empty mark.
  if (entries_.size() >= std::numeric_limits<uint32_t>::max() - 1)
    throw std::length_error("too many fragment ids for one index");
  if (slots_for(entries_.size() + 1) > slots_.size()) grow_to(slots_for(entries_.size() + 1));
  const size_t mask = slots_.size() - 1;
  size_t at = home(id.hash);
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = slot_word(id.hash, entries_.size());
  entries_.emplace_back(id, number);
  return {entries_.size() - 1, true};
}

std::pair<FragmentIdIndex::const_iterator, bool> FragmentIdIndex::emplace(const FragmentId& id, uint32_t number) {
  const auto [position, added] = place(id, number);
  return {begin() + position, added};
}

uint32_t& FragmentIdIndex::operator[](const FragmentId& id) { return entries_[place(id, 0).first].second; }

FragmentIdIndex::const_iterator FragmentIdIndex::find(const FragmentId& id) const {
  if (slots_.empty()) return end();
  const size_t mask = slots_.size() - 1;
  for (size_t at = home(id.hash);; at = (at + 1) & mask) {
    const uint64_t word = slots_[at];
    if (word == 0) return end();
    if (slot_tag_matches(word, id.hash)) {
      const value_type& entry = entries_[slot_entry(word)];
      if (entry.first == id) return &entry;
    }
  }
}

uint32_t FragmentIdIndex::at(const FragmentId& id) const {
  const_iterator found = find(id);
  if (found == end()) throw std::out_of_range("fragment id not in the index");
  return found->second;
}

bool FragmentIdIndex::operator==(const FragmentIdIndex& o) const {
  if (size() != o.size()) return false;
  for (const value_type& entry : entries_) {
    const_iterator other = o.find(entry.first);
    if (other == o.end() || other->second != entry.second) return false;
  }
  return true;
}

}  // namespace quorvel
