#pragma once
// The o200k_base vocabulary as a lookup from byte sequence to rank: an
// open-addressing table whose slots hold the first eight bytes of their key
// inline, so that short keys (most of them) compare without touching the
// byte arena, plus direct tables for single bytes and byte pairs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvel {

class RankTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Reads the vocabulary JSON ("pat_str", "special_tokens", "bpe_ranks");
  // `expected_pattern` must equal its "pat_str", `expected_count` the number
  // of ranked byte sequences.
  static Result<RankTable> from_json(std::string_view json_text, std::string_view expected_pattern,
                                     size_t expected_count);

  // Rank of the byte sequence, or kNone.
  uint32_t find(const uint8_t* bytes, size_t len) const;
  uint32_t byte_rank(uint8_t b) const { return byte_[b]; }
  uint32_t pair_rank(uint8_t a, uint8_t b) const { return pair_[(size_t(a) << 8) | b]; }
  size_t size() const { return count_; }

 private:
  struct Slot {
    uint64_t head;  // first min(8, len) bytes, little-endian, zero-padded
    uint32_t len;   // 0: empty slot
    uint32_t rank;
  };

  RankTable() = default;
  // False when the key is already present.
  bool insert(std::string_view key, uint32_t rank);
  size_t slot_of(const uint8_t* bytes, size_t len, uint64_t head) const;

  std::vector<Slot> slots_;
  std::vector<uint32_t> tail_offset_;  // per slot: offset of key bytes 8.. in arena_
  std::string arena_;
  uint64_t mask_ = 0;
  unsigned shift_ = 0;
  size_t count_ = 0;
  std::vector<uint32_t> byte_;  // 256 entries
  std::vector<uint32_t> pair_;  // 65536 entries
};

}  // namespace quorvel
