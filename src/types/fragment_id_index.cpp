/*
 * Sizes, fills and frees the probe slots of the flat id tables; an insertion calls check_size,
 * rebuilds if the slots no longer fit, then places the entry.
 */
#include "types/fragment_id_index.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace quorvel::flat_ids {

namespace {

constexpr size_t kMinSlots = 8;

}  // namespace

// At least twice the count, so a probe meets an empty slot and ends: 5 entries give bit_ceil(10) =
// 16.
size_t Slots::slots_for(size_t count) { return std::max(kMinSlots, std::bit_ceil(count * 2)); }

void Slots::clear() {
  std::vector<uint64_t>().swap(slots_);
  shift_ = 64;
}

void Slots::reset(size_t slot_count) {
  slots_.assign(slot_count, 0);
  // home() keeps the product's top bits: 16 slots give shift 60, so indexes 0 to 15.
  shift_ = 64u - static_cast<unsigned>(std::countr_zero(slot_count));
}

void Slots::place(uint64_t hash, size_t position) {
  const size_t mask = slots_.size() - 1;
  size_t at = home(hash);
  while (slots_[at] != 0) at = (at + 1) & mask;
  // The shift drops the hash's high half, so find() must confirm a match with same().
  slots_[at] = (hash << 32) | (static_cast<uint64_t>(position) + 1);
}

void Slots::check_size(size_t count) {
  // Entry positions live in the slots' low half, beside the empty mark.
  if (count >= std::numeric_limits<uint32_t>::max())
    throw std::length_error("too many fragment ids for one table");
}

void throw_absent() { throw std::out_of_range("fragment id not in the table"); }

}  // namespace quorvel::flat_ids
