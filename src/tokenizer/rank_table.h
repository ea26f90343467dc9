#pragma once
// The o200k_base vocabulary as a lookup from byte sequence to rank: an
// open-addressing index of 32-bit slots (an entry's number and some bits of
// its key's hash, so that most probes that miss end in the index) over
// entries that hold the first eight bytes of their key inline (short keys,
// most of them, compare without touching the byte arena), plus direct
// tables for single bytes and byte pairs.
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
  size_t size() const { return entries_.size(); }
  // Length of the longest ranked byte sequence: a text of n bytes is at
  // least n / longest() tokens.
  size_t longest() const { return longest_; }

 private:
  // A key's length and rank share a word (length in the top byte), so that
  // the offset of a long key's tail fits in the entry beside them.
  static constexpr unsigned kRankBits = 24;
  static constexpr uint32_t kRankMask = (uint32_t{1} << kRankBits) - 1;
  static constexpr size_t kMaxKey = 255;
  struct Entry {
    uint64_t head;      // first min(8, len) bytes, little-endian, zero-padded
    uint32_t len_rank;  // len << kRankBits | rank
    uint32_t tail;      // offset of key bytes 8.. in arena_
    uint32_t len() const { return len_rank >> kRankBits; }
  };

  RankTable() = default;
  // False when the key is already present.
  bool insert(std::string_view key, uint32_t rank);
  // The entry of the key, or nullptr with `*free_slot` set to the index slot
  // where it would go.
  const Entry* lookup(const uint8_t* bytes, size_t len, uint64_t head, size_t* free_slot) const;

  // Slot: 0 when free, else tag << number_bits_ | (entry number + 1), where
  // tag is the hash's low bits; a slot's position comes from its high bits.
  std::vector<uint32_t> index_;
  std::vector<Entry> entries_;
  std::string arena_;
  uint64_t mask_ = 0;
  unsigned shift_ = 0;
  unsigned number_bits_ = 0;
  uint32_t number_mask_ = 0;
  size_t longest_ = 0;
  std::vector<uint32_t> byte_;  // 256 entries
  std::vector<uint32_t> pair_;  // 65536 entries
};

}  // namespace quorvel
