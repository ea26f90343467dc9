#include "core/core_set.h"

#include <algorithm>
#include <functional>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/arena_texts.h"
#include "util/fetch_ahead.h"
#include "util/node_pool.h"
#include "util/stop_poll.h"

namespace quorvel {
namespace {

bool is_structural(FragmentKind k) { return k < FragmentKind::Chunk; }
bool is_container(FragmentKind k) {
  return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
}

using Group = std::span<const Fragment* const>;

// The fragments by path, each path's in input order, held in a few flat
// tables (a table or list per path would be two blocks for each of a million
// changed files, freed one by one once the run stops).
class Groups {
 public:
  // False, part-made, once `stop` answers true. Only the fragments that
  // `keep` takes are grouped.
  template <class Stop, class Keep>
  bool build(std::span<const Fragment> fragments, Stop&& stop, Keep&& keep) {
    constexpr uint32_t kLeftOut = UINT32_MAX;
    size_t capacity = 16;
    while (capacity < 2 * fragments.size()) capacity *= 2;
    slots_.assign(capacity, 0);
    std::vector<uint32_t> group_of(fragments.size());
    const Text* last = nullptr;
    uint32_t last_group = 0;
    size_t kept = 0;
    for (size_t i = 0; i < fragments.size(); ++i) {
      if (stop()) return false;
      if (!keep(fragments[i])) {
        group_of[i] = kLeftOut;
        continue;
      }
      ++kept;
      // A file's fragments come together and share their path's text.
      const Text* path = fragments[i].id.path.get();
      if (path != last) {
        last = path;
        last_group = group_index(*path);
      }
      group_of[i] = last_group;
    }
    begin_.assign(paths_.size() + 1, 0);
    for (uint32_t g : group_of)
      if (g != kLeftOut) ++begin_[g + 1];
    for (size_t g = 1; g < begin_.size(); ++g) begin_[g] += begin_[g - 1];
    members_.resize(kept);
    std::vector<uint32_t> at(begin_.begin(), begin_.end() - 1);
    for (size_t i = 0; i < fragments.size(); ++i) {
      if (stop()) return false;
      if (group_of[i] != kLeftOut) members_[at[group_of[i]]++] = &fragments[i];
    }
    return true;
  }
  template <class Stop>
  bool build(std::span<const Fragment> fragments, Stop&& stop) {
    return build(fragments, stop, [](const Fragment&) { return true; });
  }

  // The fragments of `path` (none when it has none), and its group's path
  // text (the first fragment's).
  Group of(std::string_view path) const {
    const uint32_t g = slots_.empty() ? 0 : find(path);
    if (g == 0) return {};
    return Group(members_.data() + begin_[g - 1], begin_[g] - begin_[g - 1]);
  }
  std::string_view path_of(Group group) const { return group.empty() ? std::string_view() : group.front()->path(); }

 private:
  size_t slot_of(std::string_view path) const {
    const size_t mask = slots_.size() - 1;
    size_t at = std::hash<std::string_view>()(path) & mask;
    while (slots_[at] != 0 && paths_[slots_[at] - 1] != path) at = (at + 1) & mask;
    return at;
  }
  // Group number + 1, 0 for none.
  uint32_t find(std::string_view path) const { return slots_[slot_of(path)]; }
  // The group of `path`, added when new.
  uint32_t group_index(std::string_view path) {
    const size_t at = slot_of(path);
    if (slots_[at] == 0) {
      paths_.push_back(path);
      slots_[at] = static_cast<uint32_t>(paths_.size());
    }
    return slots_[at] - 1;
  }

  std::vector<uint32_t> slots_;          // open addressing: group number + 1, 0 empty
  std::vector<std::string_view> paths_;  // by group
  std::vector<uint32_t> begin_;          // by group: where its members start; then the end
  std::vector<const Fragment*> members_;
};

// The containing fragment that wins: structural first, then the smaller
// span, start line, end line; the earlier one on a complete tie.
bool better_container(const Fragment& a, const Fragment& b) {
  const bool sa = is_structural(a.kind), sb = is_structural(b.kind);
  if (sa != sb) return sa;
  const uint32_t span_a = a.end_line() - a.start_line() + 1, span_b = b.end_line() - b.start_line() + 1;
  if (span_a != span_b) return span_a < span_b;
  if (a.start_line() != b.start_line()) return a.start_line() < b.start_line();
  return a.end_line() < b.end_line();
}

// The fragments one hunk selects from its file's group.
void select_for_hunk(Group group, uint32_t s, uint32_t e, std::vector<const Fragment*>& chosen) {
  const Fragment* best = nullptr;
  for (const Fragment* f : group)
    if (f->start_line() <= s && f->end_line() >= e && (!best || better_container(*f, *best))) best = f;
  if (best) {
    chosen.push_back(best);
    return;
  }
  bool overlapped = false;
  for (const Fragment* f : group) {
    if (f->start_line() <= e && f->end_line() >= s) {
      chosen.push_back(f);
      overlapped = true;
    }
  }
  if (overlapped) return;
  const Fragment* before = nullptr;
  const Fragment* after = nullptr;
  for (const Fragment* f : group) {
    if (f->end_line() < s) {
      // Largest end, then largest start; the later one on a tie.
      if (!before || f->end_line() > before->end_line() ||
          (f->end_line() == before->end_line() && f->start_line() >= before->start_line()))
        before = f;
    }
    if (f->start_line() > e) {
      if (!after || f->start_line() < after->start_line() ||
          (f->start_line() == after->start_line() && f->end_line() < after->end_line()))
        after = f;
    }
  }
  if (before) chosen.push_back(before);
  if (after) chosen.push_back(after);
}

}  // namespace

std::pair<uint32_t, uint32_t> changed_range(const DiffHunk& hunk) {
  if (hunk.new_count > 0) return {hunk.new_start, hunk.new_start + hunk.new_count - 1};
  uint32_t line = hunk.new_start;
  if (line == 0 && hunk.old_count > 0) line = 1;
  return {line, line};
}

CoreSet compute_core_set(std::span<const DiffHunk> hunks, std::span<const Fragment> fragments) {
  return *compute_core_set_unless_stopped(hunks, fragments, {});
}

std::optional<CoreSet> compute_core_set_unless_stopped(std::span<const DiffHunk> hunks,
                                                       std::span<const Fragment> fragments,
                                                       const std::function<bool()>& stopped) {
  uint64_t steps = 0;
  const auto stop = [&] { return stopped && step_due(++steps, kStopPeriods.items) && stopped(); };
  CoreSet core;
  if (hunks.empty() || fragments.empty()) return core;
  Groups groups;
  if (!groups.build(fragments, stop)) return std::nullopt;
  std::vector<const Fragment*> chosen;
  for (const DiffHunk& h : hunks) {
    if (stop()) return std::nullopt;
    if (!h.path) continue;
    const Group group = groups.of(*h.path);
    if (group.empty()) continue;
    const auto [s, e] = changed_range(h);
    select_for_hunk(group, s, e, chosen);
  }
  // Whether each fragment is chosen, by its place: the set is made last, so
  // that a stop before leaves no set to free.
  std::vector<uint8_t> is_chosen(fragments.size(), 0);
  for (const Fragment* f : chosen) is_chosen[static_cast<size_t>(f - fragments.data())] = 1;

  // Containers around a chosen fragment join after the scan, so that the test
  // only ever looks at the fragments chosen above (one whose id is chosen
  // through another fragment is added again, which changes nothing). The
  // table lives in an arena: a stop on a huge change frees a few large
  // blocks, not a node and a list per file.
  Arena arena;
  auto& chosen_by_path =
      arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<const Fragment*>>>(arena);
  for (const Fragment* f : chosen) {
    if (stop()) return std::nullopt;
    chosen_by_path[f->path()].push_back(f);
  }
  std::vector<FragmentId> containers;
  for (const auto& [path, picked] : chosen_by_path) {
    if (stop()) return std::nullopt;
    for (const Fragment* c : groups.of(path)) {
      if (!is_container(c->kind) || is_chosen[static_cast<size_t>(c - fragments.data())]) continue;
      const bool encloses = std::any_of(picked.begin(), picked.end(), [&](const Fragment* f) {
        return f->start_line() >= c->start_line() && f->end_line() <= c->end_line();
      });
      if (encloses) containers.push_back(c->id);
    }
  }
  core.reserve(chosen.size());
  for (const Fragment* f : chosen) {
    if (stop()) return std::nullopt;
    core.insert(f->id);
  }
  for (FragmentId& id : containers) core.insert(std::move(id));
  return core;
}

CoreSet first_core_fragments(std::span<const DiffHunk> hunks, std::span<const Fragment> fragments) {
  CoreSet first;
  if (hunks.empty() || fragments.empty()) return first;
  size_t files = 0, end = 0;
  for (; end < fragments.size(); ++end)
    if ((end == 0 || fragments[end].path() != fragments[end - 1].path()) && ++files > kStoppedRunFiles) break;
  Groups groups;
  groups.build(fragments.first(end), [] { return false; });
  std::unordered_map<std::string_view, std::vector<const Fragment*>> chosen_by_path;
  for (size_t i = 0; i < hunks.size(); ++i) {
    fetch_shared_text_ahead(hunks, i, hunk_path_of);
    const DiffHunk& h = hunks[i];
    if (!h.path) continue;
    const Group group = groups.of(*h.path);
    if (group.empty()) continue;
    const auto [s, e] = changed_range(h);
    std::vector<const Fragment*> chosen;
    select_for_hunk(group, s, e, chosen);
    std::vector<const Fragment*>& picked = chosen_by_path[groups.path_of(group)];
    picked.insert(picked.end(), chosen.begin(), chosen.end());
  }
  // The fragments lie in one list: the earliest of a file's chosen
  // fragments and enclosing containers is the one of least address.
  for (const auto& [path, picked] : chosen_by_path) {
    const Fragment* earliest = *std::min_element(picked.begin(), picked.end(), std::less<const Fragment*>());
    for (const Fragment* c : groups.of(path)) {
      if (c >= earliest || !is_container(c->kind)) continue;
      const bool encloses = std::any_of(picked.begin(), picked.end(), [&](const Fragment* f) {
        return f->start_line() >= c->start_line() && f->end_line() <= c->end_line();
      });
      if (encloses) earliest = c;
    }
    first.insert(earliest->id);
  }
  return first;
}

FlatFragmentIdMap<double> core_changed_line_mass(std::span<const DiffHunk> hunks, const CoreSet& core,
                                                 std::span<const Fragment> fragments, bool clip_to_fragment,
                                                 const std::function<bool()>& stop) {
  FlatFragmentIdMap<double> mass;
  if (core.empty()) return mass;
  uint64_t steps = 0;
  auto stopped = [&] { return stop && step_due(++steps, kStopPeriods.items) && stop(); };
  // The core fragments of each file, in input order.
  Groups core_by_path;
  if (!core_by_path.build(fragments, stopped, [&](const Fragment& f) { return core.count(f.id) > 0; })) return {};
  for (const DiffHunk& h : hunks) {
    if (!h.path) continue;
    const Group group = core_by_path.of(*h.path);
    if (group.empty()) continue;
    const auto [s, e] = changed_range(h);
    for (const Fragment* fp : group) {
      if (stopped()) return {};
      const Fragment& f = *fp;
      if (!(f.start_line() <= e && f.end_line() >= s)) continue;
      const uint32_t lines = clip_to_fragment ? std::min(f.end_line(), e) - std::max(f.start_line(), s) + 1 : e - s + 1;
      mass[f.id] += static_cast<double>(lines);
    }
  }
  if (mass.empty()) return mass;
  // Pooled: a node per changed file, freed in a few blocks.
  std::unordered_map<std::string_view, uint32_t, std::hash<std::string_view>, std::equal_to<std::string_view>,
                     NodePoolAllocator<std::pair<const std::string_view, uint32_t>>>
      largest;
  for (const DiffHunk& h : hunks) {
    if (stopped()) return {};
    if (!h.path) continue;
    const auto [s, e] = changed_range(h);
    const uint32_t lines = e < s ? 1 : e - s + 1;
    uint32_t& best = largest[*h.path];
    best = std::max(best, lines);
  }
  for (const FragmentId& id : core) {
    if (stopped()) return {};
    if (mass.count(id)) continue;
    auto it = largest.find(id.path_str());
    if (it != largest.end()) mass.emplace(id, static_cast<double>(it->second));
  }
  return mass;
}

}  // namespace quorvel
