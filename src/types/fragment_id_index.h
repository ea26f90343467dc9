#pragma once
// A flat index from fragment id to a 32-bit number (a graph's node numbers):
// the ids with their numbers in one array, in the order they were added, and
// open-addressing probe slots in another. Building, copying and freeing it
// take a few large blocks whatever its size, where a node-based map took one
// block per id. Lookups read as a map's: find / end, at, count.
#include <cstdint>
#include <utility>
#include <vector>

#include "types/fragment_id.h"

namespace quorvel {

class FragmentIdIndex {
 public:
  using value_type = std::pair<FragmentId, uint32_t>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;

  FragmentIdIndex() = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entries in the order they were added.
  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + entries_.size(); }

  // Room for `count` ids without growing.
  void reserve(size_t count);
  // Drops every id and lets go of both arrays.
  void clear();
  // Adds id -> number unless the id is present; the entry of the id and
  // whether it was added.
  std::pair<const_iterator, bool> emplace(const FragmentId& id, uint32_t number);
  // The id's number, added as 0 when the id is absent.
  uint32_t& operator[](const FragmentId& id);

  const_iterator find(const FragmentId& id) const;
  size_t count(const FragmentId& id) const { return find(id) == end() ? 0 : 1; }
  // The id's number; std::out_of_range when it has none.
  uint32_t at(const FragmentId& id) const;

  // The same ids with the same numbers, whatever the order they were added.
  bool operator==(const FragmentIdIndex& o) const;

 private:
  // The slot where the probe for `hash` starts.
  size_t home(uint64_t hash) const { return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_); }
  void grow_to(size_t slot_count);
  // The position of the id's entry, added with `number` when absent, and
  // whether it was added.
  std::pair<size_t, bool> place(const FragmentId& id, uint32_t number);

  std::vector<value_type> entries_;
  // 0: empty; else the id's hash (low 32 bits) over its entry position + 1.
  std::vector<uint64_t> slots_;
  unsigned shift_ = 64;
};

}  // namespace quorvel
