#pragma once
// Sorting edge lists by their source node: a counting pass that groups the
// edges by source (keeping their order within a source), then each source's
// run handled on its own, sources in parallel. For an order that is total on
// the list this gives exactly the list a full sort by (source, order) gives,
// without comparing edges of different sources.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// Groups `items` by source_of(item) in [0, nodes), stably; returns the start
// of every source's run (nodes + 1 entries).
template <class T, class Source>
std::vector<size_t> group_by_source(std::vector<T>& items, size_t nodes, Source&& source_of) {
  std::vector<size_t> starts(nodes + 1, 0);
  for (const T& x : items) ++starts[source_of(x) + 1];
  for (size_t s = 0; s < nodes; ++s) starts[s + 1] += starts[s];
  std::vector<size_t> next(starts.begin(), starts.end() - 1);
  std::vector<T> grouped(items.size());
  for (T& x : items) grouped[next[source_of(x)]++] = std::move(x);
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
