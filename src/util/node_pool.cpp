#include "util/node_pool.h"

#include <algorithm>

namespace quorvel {

namespace {

// Chunks grow by doubling, from room for a few nodes (most containers are
// small) to about a megabyte.
constexpr size_t kFirstChunkNodes = 16;
constexpr size_t kLargestChunkBytes = size_t{1} << 20;

}  // namespace

void* NodePool::allocate() {
  if (free_) {
    FreeNode* node = free_;
    free_ = node->next;
    return node;
  }
  if (left_ == 0) {
    const size_t largest = std::max<size_t>(1, kLargestChunkBytes / node_bytes_);
    const size_t nodes = std::min(std::max(kFirstChunkNodes, placed_), largest);
    chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(nodes * node_bytes_));
    at_ = chunks_.back().get();
    left_ = nodes;
  }
  void* node = at_;
  at_ += node_bytes_;
  --left_;
  ++placed_;
  return node;
}

void NodePool::deallocate(void* p) noexcept {
  free_ = ::new (p) FreeNode{free_};
}

}  // namespace quorvel
