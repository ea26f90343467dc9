#pragma once
// A sort that looks at its caller's run between pieces: sorting millions of
// texts takes a second or more, which a stopped run should not wait for.
// This is the one way to sort under a stop: a comparator must never answer
// from the stop (an order that changes while a sort runs is undefined
// behaviour for every standard and TBB sort).
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/stop_poll.h"

namespace quorvel {

inline constexpr size_t kSortPiece = size_t{1} << 15;

namespace sort_detail {

// Asks `stopped` before a piece or a merge of `items` items: with that count
// when it counts steps (takes a size_t), else without.
template <class Stopped>
bool ask(Stopped& stopped, size_t items) {
  if constexpr (std::is_invocable_r_v<bool, Stopped&, size_t>)
    return stopped(items);
  else
    return stopped();
}

// Runs `task(k)` for k in [0, count), in order on this thread.
struct InOrder {
  template <class Task>
  void operator()(size_t count, Task&& task) const {
    for (size_t k = 0; k < count; ++k) task(k);
  }
};

// Sorts each piece with `sort_piece`, then merges neighbouring runs bottom
// up, each level into the other buffer (a merge keeps the first run's items
// first among equals). `each` runs a level's tasks (in order, or side by
// side); a task that finds the stop does nothing, and a level with such a
// task moves its merged runs back, so that a stopped sort leaves every item
// in `items`.
template <class T, class A, class Less, class Stopped, class SortPiece, class Each>
bool sort_in_pieces(std::vector<T, A>& items, Less less, Stopped& stopped, size_t piece, SortPiece sort_piece,
                    Each each) {
  const size_t n = items.size();
  piece = std::max<size_t>(piece, 1);
  const auto at = [&](std::vector<T, A>& v, size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(std::min(n, i)); };
  std::atomic<bool> stop{false};
  const auto asks_stop = [&](size_t count) {
    if (stop.load(std::memory_order_relaxed)) return true;
    if (!ask(stopped, count)) return false;
    stop.store(true, std::memory_order_relaxed);
    return true;
  };
  const size_t pieces = (n + piece - 1) / piece;
  each(pieces, [&](size_t k) {
    const size_t from = k * piece;
    if (asks_stop(std::min(n, from + piece) - from)) return;
    Less by = less;
    sort_piece(at(items, from), at(items, from + piece), by);
  });
  if (stop.load()) return false;
  if (n <= piece) return true;
  std::vector<T, A> other(n, items.get_allocator());
  for (size_t width = piece; width < n; width *= 2) {
    const size_t pairs = (n + 2 * width - 1) / (2 * width);
    std::vector<char> merged(pairs, 0);
    each(pairs, [&](size_t k) {
      const size_t from = k * 2 * width;
      if (asks_stop(std::min(n, from + 2 * width) - from)) return;
      std::merge(std::make_move_iterator(at(items, from)), std::make_move_iterator(at(items, from + width)),
                 std::make_move_iterator(at(items, from + width)), std::make_move_iterator(at(items, from + 2 * width)),
                 at(other, from), less);
      merged[k] = 1;
    });
    if (stop.load()) {
      for (size_t k = 0; k < pairs; ++k)
        if (merged[k])
          std::move(at(other, k * 2 * width), at(other, (k + 1) * 2 * width), at(items, k * 2 * width));
      return false;
    }
    items.swap(other);
  }
  return true;
}

}  // namespace sort_detail

// Sorts `items` by `less` as std::sort would (equal items keep no promised
// order), asking `stopped` before each piece of `piece` items and before each
// merge of sorted pieces. False once `stopped` answers true: the items are
// then all there, in no promised order. `stopped` is `bool()`, or
// `bool(size_t)` to be told how many items the next piece or merge covers
// (a stop that counts steps).
template <class T, class A, class Less, class Stopped>
bool sort_unless_stopped(std::vector<T, A>& items, Less less, Stopped&& stopped, size_t piece = kSortPiece) {
  return sort_detail::sort_in_pieces(
      items, less, stopped, piece, [](auto first, auto last, Less& by) { std::sort(first, last, by); },
      sort_detail::InOrder());
}

// The same as std::stable_sort would (equal items keep their order).
template <class T, class A, class Less, class Stopped>
bool stable_sort_unless_stopped(std::vector<T, A>& items, Less less, Stopped&& stopped, size_t piece = kSortPiece) {
  return sort_detail::sort_in_pieces(
      items, less, stopped, piece, [](auto first, auto last, Less& by) { std::stable_sort(first, last, by); },
      sort_detail::InOrder());
}

// The same as sort_unless_stopped, the pieces sorted and each level's merges
// made side by side on the thread's task arena; `stopped` is then asked from
// several threads at once.
template <class T, class A, class Less, class Stopped>
bool parallel_sort_unless_stopped(std::vector<T, A>& items, Less less, Stopped&& stopped, size_t piece = kSortPiece) {
  const auto side_by_side = [](size_t count, auto&& task) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t k = r.begin(); k != r.end(); ++k) task(k);
    });
  };
  return sort_detail::sort_in_pieces(
      items, less, stopped, piece, [](auto first, auto last, Less& by) { std::sort(first, last, by); },
      side_by_side);
}

// The texts of a hash table (any range of texts) as views in byte order;
// none once `stopped` answers true. It is asked every few thousand texts
// taken from the table (a table of millions of terms is a cache miss per
// text), then between the pieces of the sort.
template <class Texts, class Stopped>
std::optional<std::vector<std::string_view>> sorted_views_unless_stopped(const Texts& texts, Stopped&& stopped) {
  std::vector<std::string_view> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    if (step_due(out.size() + 1, kStopPeriods.items) && stopped()) return std::nullopt;
    out.emplace_back(text);
  }
  if (!sort_unless_stopped(out, std::less<>(), stopped)) return std::nullopt;
  return out;
}

}  // namespace quorvel
