#pragma once
// Sorting edge lists by their source node: a counting pass that groups the
// edges by source (keeping their order within a source), then each source's
// run handled on its own, sources in parallel. For an order that is total on
// the list this gives exactly the list a full sort by (source, order) gives,
// without comparing edges of different sources.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorvel {

// Groups items by source into `out`, stably: walk(begin, end, f) calls f(item)
// for the items of the positions [begin, end) of some sequence of `count`
// positions, in order (at most two items per position), and make(item) gives
// what goes to `out`. Returns the start of every source's run (nodes + 1
// entries). A long sequence is cut into consecutive parts that count and then
// place their items side by side, each part's items of a source after the
// earlier parts' ones, so that the result is the same.
template <class Out, class Walk, class Source, class Make>
std::vector<size_t> group_walk_by_source(size_t count, size_t nodes, Walk&& walk, Source&& source_of, Make&& make,
                                         std::vector<Out>& out) {
  constexpr size_t kItemsPerPart = size_t{1} << 17;
  constexpr size_t kMaxParts = 16;
  // (Places fit in 32 bits wherever parts are used.)
  const size_t parts =
      count < std::numeric_limits<uint32_t>::max() / 2 ? std::min(kMaxParts, count / kItemsPerPart) : 0;
  std::vector<size_t> starts(nodes + 1, 0);
  if (parts < 2) {
    walk(0, count, [&](auto&& x) { ++starts[source_of(x) + 1]; });
    for (size_t s = 0; s < nodes; ++s) starts[s + 1] += starts[s];
    out.resize(starts[nodes]);
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    walk(0, count, [&](auto&& x) { out[next[source_of(x)]++] = make(x); });
    return starts;
  }
  auto part_begin = [&](size_t p) { return count * p / parts; };
  // Per part, the count of each source; then the place of each part's first
  // item of each source.
  std::vector<std::vector<uint32_t>> next(parts, std::vector<uint32_t>(nodes, 0));
  tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
    std::vector<uint32_t>& counts = next[p];
    walk(part_begin(p), part_begin(p + 1), [&](auto&& x) { ++counts[source_of(x)]; });
  });
  for (size_t s = 0; s < nodes; ++s) {
    size_t at = starts[s];
    for (size_t p = 0; p < parts; ++p) {
      const size_t n = next[p][s];
      next[p][s] = static_cast<uint32_t>(at);
      at += n;
    }
    starts[s + 1] = at;
  }
  out.resize(starts[nodes]);
  tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
    std::vector<uint32_t>& place = next[p];
    walk(part_begin(p), part_begin(p + 1), [&](auto&& x) { out[place[source_of(x)]++] = make(x); });
  });
  return starts;
}

// Groups `items` by source_of(item) in [0, nodes), stably (in place); returns
// the start of every source's run (nodes + 1 entries).
template <class T, class Source>
std::vector<size_t> group_by_source(std::vector<T>& items, size_t nodes, Source&& source_of) {
  std::vector<T> grouped;
  auto walk = [&](size_t begin, size_t end, auto&& f) {
    for (size_t i = begin; i < end; ++i) f(items[i]);
  };
  const std::vector<size_t> starts = group_walk_by_source(
      items.size(), nodes, walk, source_of, [](T& x) { return std::move(x); }, grouped);
  items.swap(grouped);
  return starts;
}

// Calls f(source, begin, end) for every source's run [begin, end), sources
// in parallel.
template <class F>
void each_source_run(const std::vector<size_t>& starts, F&& f) {
  const size_t nodes = starts.size() - 1;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes, 256), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t s = r.begin(); s != r.end(); ++s)
      if (starts[s] != starts[s + 1]) f(s, starts[s], starts[s + 1]);
  });
}

// Keeps the first kept[s] items of every source's run (in order), dropping
// the rest; `starts` are the runs' starts before.
template <class T>
void keep_run_prefixes(std::vector<T>& items, const std::vector<size_t>& starts, const std::vector<size_t>& kept) {
  const size_t nodes = starts.size() - 1;
  std::vector<size_t> to(nodes + 1, 0);
  for (size_t s = 0; s < nodes; ++s) to[s + 1] = to[s] + kept[s];
  std::vector<T> out(to[nodes]);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes, 256), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t s = r.begin(); s != r.end(); ++s)
      for (size_t k = 0; k < kept[s]; ++k) out[to[s] + k] = std::move(items[starts[s] + k]);
  });
  items.swap(out);
}

}  // namespace quorvel
