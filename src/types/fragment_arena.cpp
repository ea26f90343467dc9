#include "types/fragment_arena.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvel {

namespace {

// Chunks grow from the first size to the largest by doubling: a thread that
// makes a few fragments holds little, one that makes a million holds a few
// hundred chunks.
constexpr size_t kFirstChunk = size_t{16} << 10;
constexpr size_t kLargestChunk = size_t{1} << 20;
// A block larger than this that does not fit takes a chunk of its own (a long
// text would otherwise leave the rest of the current chunk unused).
constexpr size_t kOwnChunk = kLargestChunk / 8;

thread_local FragmentArena* t_current = nullptr;

}  // namespace

void* FragmentArena::allocate(size_t bytes, size_t align) {
  auto aligned = [&](std::byte* p) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<std::byte*>((at + align - 1) & ~(uintptr_t{align} - 1));
  };
  std::byte* p = at_ ? aligned(at_) : nullptr;
  if ((!p || p + bytes > end_) && bytes > kOwnChunk) {
    // A chunk of its own, leaving the current one's room for what follows.
    chunks_.push_back({std::make_unique_for_overwrite<std::byte[]>(bytes + align), bytes + align});
    return aligned(chunks_.back().bytes.get());
  }
  if (!p || p + bytes > end_) {
    next_chunk_ = next_chunk_ ? std::min(next_chunk_ * 2, kLargestChunk) : kFirstChunk;
    const size_t size = std::max(next_chunk_, bytes + align);
    chunks_.push_back({std::make_unique_for_overwrite<std::byte[]>(size), size});
    at_ = chunks_.back().bytes.get();
    end_ = at_ + size;
    p = aligned(at_);
  }
  at_ = p + bytes;
  return p;
}

bool FragmentArena::holds(const void* p) const {
  const auto at = reinterpret_cast<uintptr_t>(p);
  return std::any_of(chunks_.begin(), chunks_.end(), [&](const Chunk& c) {
    const auto start = reinterpret_cast<uintptr_t>(c.bytes.get());
    return at >= start && at < start + c.size;
  });
}

void FragmentArena::release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

FragmentArenaScope::FragmentArenaScope() : arena_(new FragmentArena()), previous_(t_current) {
  t_current = arena_;
}

FragmentArenaScope::~FragmentArenaScope() {
  t_current = previous_;
  arena_->release();
}

FragmentArenaPause::FragmentArenaPause() : paused_(t_current) { t_current = nullptr; }

FragmentArenaPause::~FragmentArenaPause() { t_current = paused_; }

FragmentArena* current_fragment_arena() { return t_current; }

namespace {

// A shared text wholly in this thread's arena when one is installed: the
// characters first, then the block, whose allocator holds the arena, and
// with it the characters, for as long as the text lives.
SharedText make_placed_text(std::string text) {
  FragmentArena* arena = t_current;
  if (!arena) return make_shared_text(std::move(text));
  char* chars = static_cast<char*>(arena->allocate(text.size() + 1, 1));
  std::memcpy(chars, text.data(), text.size());
  chars[text.size()] = '\0';
  return std::allocate_shared<const Text>(FragmentArenaAllocator<Text>(*arena), Text::placed, chars, text.size());
}

}  // namespace

SharedText make_fragment_path(std::string path) { return make_placed_text(std::move(path)); }

SharedText make_fragment_content(std::string text) { return make_placed_text(std::move(text)); }

}  // namespace quorvel
