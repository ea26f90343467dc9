#pragma once
// A sort that looks at its caller's run between pieces: sorting millions of
// texts takes a second or more, which a stopped run should not wait for.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

namespace sort_detail {

// Sorts each piece with `sort_piece`, then merges neighbouring runs bottom
// up, each level into the other buffer (a merge keeps the first run's items
// first among equals).
template <class T, class A, class Less, class Stopped, class SortPiece>
bool sort_in_pieces(std::vector<T, A>& items, Less less, Stopped& stopped, size_t piece, SortPiece sort_piece) {
  const size_t n = items.size();
  for (size_t at = 0; at < n; at += piece) {
    if (stopped()) return false;
    sort_piece(items.begin() + static_cast<std::ptrdiff_t>(at),
               items.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + piece)), less);
  }
  if (n <= piece) return true;
  std::vector<T, A> other(n, items.get_allocator());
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

}  // namespace sort_detail

// Sorts `items` by `less` as std::sort would (equal items keep no promised
// order), asking `stopped` before each piece of `piece` items and before each
// merge of sorted pieces. False once `stopped` answers true: the items are
// then all there, in no promised order.
template <class T, class A, class Less, class Stopped>
bool sort_unless_stopped(std::vector<T, A>& items, Less less, Stopped&& stopped, size_t piece = size_t{1} << 15) {
  return sort_detail::sort_in_pieces(items, less, stopped, piece,
                                     [](auto first, auto last, Less& by) { std::sort(first, last, by); });
}

// The same as std::stable_sort would (equal items keep their order).
template <class T, class A, class Less, class Stopped>
bool stable_sort_unless_stopped(std::vector<T, A>& items, Less less, Stopped&& stopped,
                                size_t piece = size_t{1} << 15) {
  return sort_detail::sort_in_pieces(items, less, stopped, piece,
                                     [](auto first, auto last, Less& by) { std::stable_sort(first, last, by); });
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
    if (out.size() % 4096 == 4095 && stopped()) return std::nullopt;
    out.emplace_back(text);
  }
  if (!sort_unless_stopped(out, std::less<>(), stopped)) return std::nullopt;
  return out;
}

}  // namespace quorvel
