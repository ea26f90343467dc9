#pragma once
// A sort that looks at its caller's run between pieces: sorting millions of
// texts takes a second or more, which a stopped run should not wait for.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace quorvel {

// Sorts `items` by `less` as std::sort would (equal items keep no promised
// order), asking `stopped` before each piece of `piece` items and before each
// merge of sorted pieces. False once `stopped` answers true: the items are
// then all there, in no promised order.
template <class T, class Less, class Stopped>
bool sort_unless_stopped(std::vector<T>& items, Less less, Stopped&& stopped, size_t piece = size_t{1} << 15) {
  const size_t n = items.size();
  for (size_t at = 0; at < n; at += piece) {
    if (stopped()) return false;
    std::sort(items.begin() + static_cast<std::ptrdiff_t>(at),
              items.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + piece)), less);
  }
  if (n <= piece) return true;
  // Bottom-up merges of neighbouring runs, each level into the other buffer.
  std::vector<T> other(n);
  for (size_t width = piece; width < n; width *= 2) {
    for (size_t at = 0; at < n; at += 2 * width) {
      if (stopped()) return false;
      const auto first = items.begin() + static_cast<std::ptrdiff_t>(at);
      const auto mid = items.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + width));
      const auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + 2 * width));
      std::merge(std::make_move_iterator(first), std::make_move_iterator(mid), std::make_move_iterator(mid),
                 std::make_move_iterator(last), other.begin() + static_cast<std::ptrdiff_t>(at), less);
    }
    items.swap(other);
  }
  return true;
}

}  // namespace quorvel
