#pragma once
// Node memory for hash containers that can hold an entry per fragment: a
// container's nodes sit side by side in chunks of its own, an erased node is
// kept for the container's next insert, and the chunks go with the
// container. A million-entry set then frees in a few dozen blocks instead of
// a block per entry (freeing those blocks one by one cost a stopped run on a
// large change most of a second). Other requests (bucket arrays) take
// blocks of their own.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace quorvel {

// The nodes of one container. Not shared between containers (the allocator
// below gives a copied container a pool of its own and takes the pool along
// when a container moves), so it needs no lock: a container is changed by
// one thread at a time.
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // Whether a request of `bytes` for one object is served here: the first
  // such request fixes the node size, and later ones of that size are. The
  // answer for a size never changes afterwards, so that a block goes back
  // the way it came.
  bool serves(size_t bytes) noexcept {
    if (node_bytes_ == 0) node_bytes_ = bytes;
    return bytes == node_bytes_;
  }
  // A node of the pool's size.
  void* allocate();
  void deallocate(void* p) noexcept;

  // Nodes placed so far, free or in use (for tests).
  size_t placed() const { return placed_; }

 private:
  struct FreeNode {
    FreeNode* next;
  };
  size_t node_bytes_ = 0;
  FreeNode* free_ = nullptr;
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::byte* at_ = nullptr;
  size_t left_ = 0;  // nodes left in the last chunk
  size_t placed_ = 0;
};

// The allocator of those containers. Default-made and copy-selected
// allocators make their pool on the first node; moving one takes its pool
// along.
template <class T>
class NodePoolAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;

  NodePoolAllocator() noexcept = default;
  NodePoolAllocator(const NodePoolAllocator&) noexcept = default;
  NodePoolAllocator(NodePoolAllocator&&) noexcept = default;
  NodePoolAllocator& operator=(const NodePoolAllocator&) noexcept = default;
  NodePoolAllocator& operator=(NodePoolAllocator&&) noexcept = default;
  template <class U>
  NodePoolAllocator(const NodePoolAllocator<U>& o) noexcept : pool_(o.pool()) {}

  // A copied container starts a pool of its own.
  NodePoolAllocator select_on_container_copy_construction() const noexcept { return {}; }

  T* allocate(size_t n) {
    if (pooled(n)) {
      if (!pool_) pool_ = std::make_shared<NodePool>();
      if (pool_->serves(sizeof(T))) return static_cast<T*>(pool_->allocate());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (pooled(n) && pool_ && pool_->serves(sizeof(T))) return pool_->deallocate(p);
    std::allocator<T>().deallocate(p, n);
  }

  const std::shared_ptr<NodePool>& pool() const noexcept { return pool_; }
  template <class U>
  bool operator==(const NodePoolAllocator<U>& o) const noexcept {
    return pool_ == o.pool();
  }

 private:
  static constexpr bool pooled(size_t n) {
    return n == 1 && sizeof(T) >= sizeof(void*) && alignof(T) <= alignof(std::max_align_t);
  }
  std::shared_ptr<NodePool> pool_;
};

}  // namespace quorvel
