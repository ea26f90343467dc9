#pragma once
// The fan-out bound of "every member of a group links to every other" rules
// (fragments of one package or namespace, parts of one partial type), so that
// they grow with a group's size rather than with its square: a small group
// links all its pairs; in a larger one each member links to a window of its
// neighbours in list order. (Definition look-ups have their own bound: a name
// defined in too many files links nowhere, `drop_ambiguous_names`.)
#include <algorithm>
#include <cstddef>

namespace quorvel {

// The most other members one member of a group links to.
inline constexpr size_t kGroupFanOut = 32;

// Calls f(j) for every position j != position linked from `position` in a
// group of `count` members: all of them when count <= kGroupFanOut + 1, else
// the kGroupFanOut members of the window of kGroupFanOut + 1 positions
// centred on `position` (shifted inwards at the ends of the list).
template <class F>
void for_each_group_neighbour(size_t count, size_t position, F&& f) {
  size_t begin = 0, end = count;
  if (count > kGroupFanOut + 1) {
    const size_t half = kGroupFanOut / 2;
    begin = std::min(position > half ? position - half : 0, count - (kGroupFanOut + 1));
    end = begin + kGroupFanOut + 1;
  }
  for (size_t j = begin; j < end; ++j)
    if (j != position) f(j);
}

}  // namespace quorvel
