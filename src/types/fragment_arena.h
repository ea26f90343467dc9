#pragma once
// Shared memory for the fragments that one thread makes: the blocks of their
// shared texts and identifier lists are placed side by side in chunks, and
// the chunks are freed together once the last part placed in them goes.
// A large build then frees its fragments in a few chunks instead of a block
// per text (the characters of a content or a path lie in the arena too).
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "types/shared_text.h"

namespace quorvel {

class IdentifierList;

class FragmentArena {
 public:
  FragmentArena(const FragmentArena&) = delete;
  FragmentArena& operator=(const FragmentArena&) = delete;

  // `bytes` aligned to `align`, from the thread that installed the arena.
  void* allocate(size_t bytes, size_t align);

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The last release frees every chunk.
  void release() noexcept;

  // Whether `p` lies in one of the arena's chunks (for tests, on the thread
  // that installed it).
  bool holds(const void* p) const;

  // Holds taken and not yet released (for tests).
  size_t holders() const { return refs_.load(std::memory_order_acquire); }
  // Arenas made and not yet freed, in the whole process (for tests).
  static size_t live() { return live_.load(std::memory_order_acquire); }

 private:
  friend class FragmentArenaScope;
  FragmentArena() { live_.fetch_add(1, std::memory_order_relaxed); }
  ~FragmentArena() { live_.fetch_sub(1, std::memory_order_release); }

  static inline std::atomic<size_t> live_{0};

  std::atomic<size_t> refs_{1};
  struct Chunk {
    std::unique_ptr<std::byte[]> bytes;
    size_t size;
  };
  std::vector<Chunk> chunks_;
  std::byte* at_ = nullptr;
  std::byte* end_ = nullptr;
  size_t next_chunk_ = 0;
};

// An allocator over an arena that holds the arena while it lives: a block
// that `allocate_shared` places there keeps the arena until it is destroyed.
template <class T>
class FragmentArenaAllocator {
 public:
  using value_type = T;
  explicit FragmentArenaAllocator(FragmentArena& arena) noexcept : arena_(&arena) { arena_->retain(); }
  FragmentArenaAllocator(const FragmentArenaAllocator& o) noexcept : arena_(o.arena_) { arena_->retain(); }
  template <class U>
  FragmentArenaAllocator(const FragmentArenaAllocator<U>& o) noexcept : arena_(&o.arena()) {
    arena_->retain();
  }
  FragmentArenaAllocator& operator=(const FragmentArenaAllocator&) = delete;
  ~FragmentArenaAllocator() { arena_->release(); }

  T* allocate(size_t n) { return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, size_t) noexcept {}
  FragmentArena& arena() const noexcept { return *arena_; }
  template <class U>
  bool operator==(const FragmentArenaAllocator<U>& o) const noexcept {
    return arena_ == &o.arena();
  }

 private:
  FragmentArena* arena_;
};

// Installs a new arena for the fragments made on this thread until the scope
// ends (the arena itself lives on while any of them does). Scopes nest: the
// previous arena is current again afterwards.
class FragmentArenaScope {
 public:
  FragmentArenaScope();
  ~FragmentArenaScope();
  FragmentArenaScope(const FragmentArenaScope&) = delete;
  FragmentArenaScope& operator=(const FragmentArenaScope&) = delete;

  FragmentArena& arena() const { return *arena_; }

 private:
  FragmentArena* arena_;
  FragmentArena* previous_;
};

// Takes this thread's arena out of use until the scope ends: what is made
// meanwhile takes blocks of its own, freed as soon as it goes.
class FragmentArenaPause {
 public:
  FragmentArenaPause();
  ~FragmentArenaPause();
  FragmentArenaPause(const FragmentArenaPause&) = delete;
  FragmentArenaPause& operator=(const FragmentArenaPause&) = delete;

 private:
  FragmentArena* paused_;
};

// The arena installed on this thread, or null.
FragmentArena* current_fragment_arena();

// A fragment's path: wholly in this thread's arena (block and characters)
// when one is installed, else a block of its own.
SharedText make_fragment_path(std::string path);

// A fragment's content: wholly in this thread's arena (block and characters)
// when one is installed, else a block of its own.
SharedText make_fragment_content(std::string text);

}  // namespace quorvel
