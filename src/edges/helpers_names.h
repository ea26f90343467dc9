#pragma once
// Texts numbered in the order they were first seen, for builders that look
// up many short names (each use of each name of each fragment): one flat
// table of eight-byte slots (a tag from the hash and the number), where a
// missing name costs one hash and usually one slot, and the texts are
// compared only when the tags agree. No text is copied (the views must
// outlive the table).
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// A quick hash of a short text, eight bytes at a time.
inline uint64_t short_text_hash(std::string_view text) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ (text.size() * 0xC2B2AE3D27D4EB4FULL);
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBULL;
    h ^= h >> 29;
  }
  h *= 0xFF51AFD7ED558CCDULL;
  return h ^ (h >> 32);
}

class NameNumbers {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The number of `name`, or kNone.
  uint32_t find(std::string_view name) const { return find(name, short_text_hash(name)); }
  // The same with the name's `short_text_hash` worked out by the caller.
  uint32_t find(std::string_view name, uint64_t hash) const {
    if (slots_.empty()) return kNone;
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& s = slots_[at];
      if (s.number == kNone) return kNone;
      if (s.tag == tag && names_[s.number] == name) return s.number;
    }
  }

  // The number of `name` (the next one when it is new) and whether it is new.
  std::pair<uint32_t, bool> insert(std::string_view name) { return insert(name, short_text_hash(name)); }
  std::pair<uint32_t, bool> insert(std::string_view name, uint64_t hash) {
    if (2 * (names_.size() + 1) > slots_.size()) grow();
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& s = slots_[at];
      if (s.number == kNone) {
        s = {tag, static_cast<uint32_t>(names_.size())};
        names_.push_back(name);
        hashes_.push_back(hash);
        return {s.number, true};
      }
      if (s.tag == tag && names_[s.number] == name) return {s.number, false};
    }
  }

  size_t size() const { return names_.size(); }
  std::string_view name(uint32_t number) const { return names_[number]; }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t number = kNone;
  };

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.number == kNone) continue;
      size_t at = hashes_[s.number] & mask;
      while (slots_[at].number != kNone) at = (at + 1) & mask;
      slots_[at] = s;
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half in use
  std::vector<std::string_view> names_;
  std::vector<uint64_t> hashes_;  // of each name, for growing
};

}  // namespace quorvel
