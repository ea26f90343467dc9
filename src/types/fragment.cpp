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

namespace {

constexpr size_t kWorkerGroups = size_t{Fragment::kNoWorker} + 1;

// The indices of a fragment list grouped by the worker that made their
// texts, each group in the list's order, from `start[g]` on.
struct WorkerGroups {
  std::array<size_t, kWorkerGroups + 1> start{};
  std::vector<uint32_t> order;
};

WorkerGroups group_by_worker(std::span<const Fragment> fragments) {
  WorkerGroups out;
  // The workers are read once: each fragment lies a cache line or two apart.
  std::vector<uint8_t> workers(fragments.size());
  for (size_t i = 0; i < fragments.size(); ++i) {
    workers[i] = fragments[i].worker;
    ++out.start[size_t{workers[i]} + 1];
  }
  for (size_t g = 0; g < kWorkerGroups; ++g) out.start[g + 1] += out.start[g];
  out.order.resize(fragments.size());
  std::array<size_t, kWorkerGroups> next{};
  std::copy(out.start.begin(), out.start.end() - 1, next.begin());
  for (size_t i = 0; i < workers.size(); ++i) out.order[next[workers[i]]++] = static_cast<uint32_t>(i);
  return out;
}

void drop_parts(Fragment& f) {
  f.identifiers.reset();
  f.content.reset();
  f.label.reset();
  f.id.path.reset();
}

bool holds_same_parts(const Fragment& a, const Fragment& b) {
  return a.content == b.content && a.id.path == b.id.path && a.identifiers == b.identifiers;
}

// Ranges of the two lists' grouped orders that one task lets go of.
struct DropTask {
  size_t first_from = 0, first_to = 0;
  size_t copies_from = 0, copies_to = 0;
};

}  // namespace

void drop_fragments_in_parallel(std::span<Fragment> fragments, std::span<Fragment> copies) {
  constexpr size_t kGrain = 512;
  const WorkerGroups first = group_by_worker(fragments);
  const WorkerGroups second = group_by_worker(copies);
  std::vector<DropTask> tasks;
  for (size_t g = 0; g < kWorkerGroups; ++g) {
    if (g != Fragment::kNoWorker) {
      if (first.start[g] != first.start[g + 1] || second.start[g] != second.start[g + 1])
        tasks.push_back({first.start[g], first.start[g + 1], second.start[g], second.start[g + 1]});
      continue;
    }
    // Fragments of no recorded worker go in grains, each list's apart.
    for (size_t at = first.start[g]; at < first.start[g + 1]; at += kGrain)
      tasks.push_back({at, std::min(at + kGrain, first.start[g + 1]), 0, 0});
    for (size_t at = second.start[g]; at < second.start[g + 1]; at += kGrain)
      tasks.push_back({0, 0, at, std::min(at + kGrain, second.start[g + 1])});
  }
  // Isolated, so that a thread waiting here runs only this release.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, tasks.size(), 1),
        [&](const tbb::blocked_range<size_t>& r) {
          for (size_t t = r.begin(); t != r.end(); ++t) {
            const DropTask& task = tasks[t];
            // The copies of a worker's fragments come, as a rule, in the
            // fragments' order: each copy that holds the parts of the
            // fragment at hand goes just before it, while its parts are
            // still in the cache. The others go after the walk.
            size_t j = task.copies_from;
            for (size_t k = task.first_from; k != task.first_to; ++k) {
              Fragment& f = fragments[first.order[k]];
              while (j != task.copies_to && holds_same_parts(copies[second.order[j]], f))
                drop_parts(copies[second.order[j++]]);
              drop_parts(f);
            }
            for (; j != task.copies_to; ++j) drop_parts(copies[second.order[j]]);
          }
        },
        tbb::simple_partitioner());
  });
}

}  // namespace quorvel
