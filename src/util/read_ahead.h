#pragma once
// Reading ahead in walks over records that point to blocks elsewhere (a
// million fragments, each path and text a block of its own): a walk that
// reads or frees each record's blocks in turn waits on memory for every one
// of them. Asking for the blocks of the records a few places ahead lets the
// loads overlap. A hint only: nothing the walk answers depends on it.
#include <cstddef>

namespace quorvel {

// How far ahead a walk asks: the objects that hold the pointers first, then,
// once those have come, the blocks they point to.
constexpr size_t kReadAheadFar = 16;
constexpr size_t kReadAheadNear = 8;

inline void read_ahead(const void* p) { __builtin_prefetch(p); }

// At record `at` of a walk over `count` records, calls `far` with the
// record kReadAheadFar places on and `near` with the one kReadAheadNear
// places on, each only when there is such a record.
template <class Far, class Near>
inline void read_ahead_of(size_t at, size_t count, Far&& far, Near&& near) {
  if (at + kReadAheadFar < count) far(at + kReadAheadFar);
  if (at + kReadAheadNear < count) near(at + kReadAheadNear);
}

}  // namespace quorvel
