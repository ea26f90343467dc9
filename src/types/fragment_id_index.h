#pragma once
// Flat tables by fragment id: the entries in one array, in the order they
// were added, and open-addressing probe slots in another. Building, copying
// and freeing one take a few large blocks whatever its size, and freeing
// walks the entries in order, where a node-based table chased one node per
// entry (on a million-fragment change, most of the time a stopped call spent
// letting go of its tables). Lookups read as a map's or a set's: find / end,
// count, contains, and for a map at and operator[]. Entries are never
// removed one by one.
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "types/fragment_id.h"

namespace quorvel {

namespace flat_ids {

// The probe slots of a flat table: 0 marks an empty slot; else the id's hash
// (low 32 bits) over its entry position + 1.
class Slots {
 public:
  void clear();
  // Whether `count` entries fit at a load of at most one half.
  bool fits(size_t count) const { return slots_for(count) <= slots_.size(); }

  // The position of the entry with this hash for which `same(position)`
  // holds, or npos.
  template <class Same>
  size_t find(uint64_t hash, Same same) const {
    if (slots_.empty()) return npos;
    const size_t mask = slots_.size() - 1;
    for (size_t at = home(hash);; at = (at + 1) & mask) {
      const uint64_t word = slots_[at];
      if (word == 0) return npos;
      if ((word >> 32) == (hash & 0xFFFFFFFFull) && same(entry_of(word))) return entry_of(word);
    }
  }
  // Places an entry known to be absent; the slots must fit it.
  void place(uint64_t hash, size_t position);
  // Slots for `count` entries, placed anew from `hash_at(position)`.
  template <class HashAt>
  void rebuild(size_t count, size_t entries, HashAt hash_at) {
    reset(slots_for(count));
    for (size_t e = 0; e < entries; ++e) place(hash_at(e), e);
  }
  // Throws std::length_error when a table of `count` entries cannot be
  // numbered in the slots' low half.
  static void check_size(size_t count);

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  static size_t slots_for(size_t count);
  size_t home(uint64_t hash) const { return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_); }
  static size_t entry_of(uint64_t word) { return static_cast<size_t>(word & 0xFFFFFFFFull) - 1; }
  void reset(size_t slot_count);

  std::vector<uint64_t> slots_;
  unsigned shift_ = 64;
};

[[noreturn]] void throw_absent();

// A map's entries hold an id and its value; a set's the id alone.
template <class V>
struct Entry {
  using type = std::pair<FragmentId, V>;
  static const FragmentId& id(const type& e) { return e.first; }
};
template <>
struct Entry<void> {
  using type = FragmentId;
  static const FragmentId& id(const type& e) { return e; }
};

}  // namespace flat_ids

// The table itself: a map from ids to V, or with V = void a set of ids.
template <class V>
class FlatFragmentIdTable {
  using E = flat_ids::Entry<V>;
  static constexpr bool kIsSet = std::is_void_v<V>;

 public:
  using value_type = typename E::type;
  using const_iterator = const value_type*;
  // A set's entries are its keys: read-only as in a std::unordered_set.
  using iterator = std::conditional_t<kIsSet, const value_type*, value_type*>;

  FlatFragmentIdTable() = default;
  FlatFragmentIdTable(std::initializer_list<value_type> entries) { insert(entries.begin(), entries.end()); }
  template <class It>
  FlatFragmentIdTable(It first, It last) {
    insert(first, last);
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entries in the order they were added.
  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + entries_.size(); }
  iterator begin() { return entries_.data(); }
  iterator end() { return entries_.data() + entries_.size(); }

  // Room for `count` entries without growing.
  void reserve(size_t count) {
    flat_ids::Slots::check_size(count);
    entries_.reserve(count);
    if (!slots_.fits(count)) rehash_for(count);
  }
  // Drops every entry and lets go of both arrays.
  void clear() {
    std::vector<value_type>().swap(entries_);
    slots_.clear();
  }

  const_iterator find(const FragmentId& id) const { return at_position(position_of(id)); }
  iterator find(const FragmentId& id) { return at_position(position_of(id)); }
  size_t count(const FragmentId& id) const { return position_of(id) == flat_ids::Slots::npos ? 0 : 1; }
  bool contains(const FragmentId& id) const { return count(id) != 0; }

  // Adds the entry unless its id is present; the id's entry and whether it
  // was added.
  std::pair<iterator, bool> insert(const value_type& entry) {
    return added_at(add(E::id(entry), [&] { return entry; }));
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(const FragmentId& id, Args&&... args) {
    if constexpr (kIsSet) {
      static_assert(sizeof...(Args) == 0, "a set's entry is its id");
      return added_at(add(id, [&] { return id; }));
    } else {
      return added_at(add(id, [&] { return value_type(id, V(std::forward<Args>(args)...)); }));
    }
  }
  // Sets the id's value, adding the id when absent.
  template <class W = V>
  std::pair<iterator, bool> insert_or_assign(const FragmentId& id, W value) requires(!kIsSet) {
    const auto [position, added] = add(id, [&] { return value_type(id, value); });
    if (!added) entries_[position].second = std::move(value);
    return {begin() + position, added};
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  // The id's value, added as V() when the id is absent.
  template <class W = V>
  W& operator[](const FragmentId& id) requires(!kIsSet) {
    return entries_[add(id, [&] { return value_type(id, W()); }).first].second;
  }
  // The id's value; std::out_of_range when it has none.
  template <class W = V>
  const W& at(const FragmentId& id) const requires(!kIsSet) {
    const size_t p = position_of(id);
    if (p == flat_ids::Slots::npos) flat_ids::throw_absent();
    return entries_[p].second;
  }
  template <class W = V>
  W& at(const FragmentId& id) requires(!kIsSet) {
    const size_t p = position_of(id);
    if (p == flat_ids::Slots::npos) flat_ids::throw_absent();
    return entries_[p].second;
  }

  // The same entries, whatever the order they were added.
  bool operator==(const FlatFragmentIdTable& o) const {
    if (size() != o.size()) return false;
    for (const value_type& entry : entries_) {
      const_iterator other = o.find(E::id(entry));
      if (other == o.end()) return false;
      if constexpr (!kIsSet)
        if (!(other->second == entry.second)) return false;
    }
    return true;
  }

 private:
  size_t position_of(const FragmentId& id) const {
    return slots_.find(id.hash, [&](size_t p) { return E::id(entries_[p]) == id; });
  }
  const_iterator at_position(size_t p) const { return p == flat_ids::Slots::npos ? end() : begin() + p; }
  iterator at_position(size_t p) { return p == flat_ids::Slots::npos ? end() : begin() + p; }
  std::pair<iterator, bool> added_at(std::pair<size_t, bool> placed) { return {begin() + placed.first, placed.second}; }

  void rehash_for(size_t count) {
    slots_.rebuild(count, entries_.size(), [&](size_t e) { return E::id(entries_[e]).hash; });
  }
  // The position of the id's entry, made by `make()` when absent, and
  // whether it was added.
  template <class Make>
  std::pair<size_t, bool> add(const FragmentId& id, Make make) {
    if (const size_t p = position_of(id); p != flat_ids::Slots::npos) return {p, false};
    const size_t grown = entries_.size() + 1;
    flat_ids::Slots::check_size(grown);
    if (!slots_.fits(grown)) rehash_for(grown);
    entries_.push_back(make());
    slots_.place(id.hash, entries_.size() - 1);
    return {entries_.size() - 1, true};
  }

  std::vector<value_type> entries_;
  flat_ids::Slots slots_;
};

template <class V>
using FlatFragmentIdMap = FlatFragmentIdTable<V>;
using FlatFragmentIdSet = FlatFragmentIdTable<void>;
using FragmentIdSet = FlatFragmentIdSet;

// The graph's node numbers by fragment id.
using FragmentIdIndex = FlatFragmentIdMap<uint32_t>;

}  // namespace quorvel
