#include "types/fragment.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace quorvel {

namespace {
constexpr std::array<std::string_view, kFragmentKindCount> kKindNames = {
    "function",           "class",           "struct",           "impl",
    "interface",          "enum",            "module",           "type",
    "variable",           "record",          "property",         "declaration",
    "definition",         "section",         "chunk",            "excerpt",
    "function_signature", "class_signature", "method_signature", "struct_signature",
    "interface_signature", "enum_signature",
};
}  // namespace

std::string_view fragment_kind_text(FragmentKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("chunk");
}

std::optional<FragmentKind> fragment_kind_from_text(std::string_view text) {
  for (size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == text) return static_cast<FragmentKind>(i);
  return std::nullopt;
}

bool is_changed_or_selected(const Fragment& f, const FragmentIdSet& first, const FragmentIdSet& second) {
  if (first.count(f.id)) return true;
  if (f.kind == FragmentKind::Excerpt) return true;
  return second.count(f.id) > 0;
}

void drop_fragments_in_parallel(std::span<Fragment> fragments) {
  // The fragments grouped by worker; those of no recorded worker in grains.
  constexpr size_t kGroups = size_t{Fragment::kNoWorker} + 1;
  constexpr size_t kGrain = 512;
  std::array<size_t, kGroups + 1> start{};
  for (const Fragment& f : fragments) ++start[f.worker + 1];
  for (size_t g = 0; g < kGroups; ++g) start[g + 1] += start[g];
  std::vector<uint32_t> order(fragments.size());
  {
    std::array<size_t, kGroups> next{};
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (size_t i = 0; i < fragments.size(); ++i) order[next[fragments[i].worker]++] = static_cast<uint32_t>(i);
  }
  std::vector<std::pair<size_t, size_t>> tasks;  // ranges of `order`
  for (size_t g = 0; g < kGroups; ++g) {
    const size_t grain = g == Fragment::kNoWorker ? kGrain : start[g + 1] - start[g];
    for (size_t at = start[g]; at < start[g + 1]; at += grain) tasks.emplace_back(at, std::min(at + grain, start[g + 1]));
  }
  // Isolated, so that a thread waiting here runs only this release.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, tasks.size(), 1),
        [&](const tbb::blocked_range<size_t>& r) {
          for (size_t t = r.begin(); t != r.end(); ++t)
            for (size_t k = tasks[t].first; k != tasks[t].second; ++k) {
              Fragment& f = fragments[order[k]];
              f.identifiers.reset();
              f.content.reset();
              f.label.reset();
              f.id.path.reset();
            }
        },
        tbb::simple_partitioner());
  });
}

}  // namespace quorvel
