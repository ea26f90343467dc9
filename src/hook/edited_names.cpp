#include "hook/edited_names.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

#include "fragmentation/driver.h"
#include "git/diff.h"
#include "hook/records.h"
#include "pipeline/changed_paths.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

bool counts_as_definition(FragmentKind kind) {
  switch (kind) {
    case FragmentKind::Function: case FragmentKind::Class: case FragmentKind::Struct: case FragmentKind::Impl:
    case FragmentKind::Interface: case FragmentKind::Enum: case FragmentKind::Module: case FragmentKind::Type:
    case FragmentKind::Record: case FragmentKind::Property: case FragmentKind::Declaration:
    case FragmentKind::Definition:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> edited_definition_names(std::string_view root) {
  // The tracked changes from the diff, and the untracked files that the
  // listing read. The listing also gives each withheld untracked file (a
  // secret path, or one an ignore rule holds back) a one-line stand-in hunk
  // so that an analysis can count it; such a file is never read here. Each
  // step polls the hook's time: once it is spent the result is empty.
  if (!hook_time_left()) return {};
  Result<std::vector<DiffHunk>> tracked = changed_line_hunks(root, std::string_view("HEAD"), {});
  if (!hook_time_left()) return {};
  Result<DiffHunksAndUntracked> listed = collect_diff_hunks(root, std::string_view("HEAD"), {}, true, nullptr);
  if (!tracked || !listed) return {};
  // The tables by file (views of the hunks' and the fragments' paths, or
  // texts kept in the arena) live in an arena: a call stopped on a huge
  // change frees a few large blocks, not one or two per file.
  Arena arena;
  auto& read_untracked = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (const std::string& path : listed->untracked_files) read_untracked.insert(path);
  std::vector<DiffHunk> hunks = std::move(*tracked);
  for (DiffHunk& h : listed->hunks) {
    if (read_untracked.count(*h.path)) hunks.push_back(std::move(h));
  }
  std::vector<std::string> files;
  for (const DiffHunk& h : hunks) files.push_back(*h.path);
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) { return path_components_less(a, b); });
  files.erase(std::unique(files.begin(), files.end()), files.end());

  // The files are read and fragmented a group at a time, each group with
  // its own hunks, with a poll between groups.
  auto& hunks_of = arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<const DiffHunk*>>>(arena);
  for (const DiffHunk& h : hunks) hunks_of[*h.path].push_back(&h);
  std::vector<Fragment> fragments;
  {
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    FragmentIdSet seen;
    constexpr size_t kFilesPerGroup = 64;
    for (size_t begin = 0; begin < files.size(); begin += kFilesPerGroup) {
      if (!hook_time_left()) return {};
      const auto first = files.begin() + static_cast<std::ptrdiff_t>(begin);
      const std::vector<std::string> group(first, first + static_cast<std::ptrdiff_t>(
                                                              std::min(kFilesPerGroup, files.size() - begin)));
      std::vector<DiffHunk> group_hunks;
      for (const std::string& file : group) {
        if (auto of_file = hunks_of.find(file); of_file != hunks_of.end()) {
          for (const DiffHunk* h : of_file->second) group_hunks.push_back(*h);
        }
      }
      for (Fragment& f : load_and_fragment_files(group, root, {}, seen, nullptr, true, *run, group_hunks)) {
        fragments.push_back(std::move(f));
      }
    }
  }

  // The labelled definitions of each file, in fragment order: a hunk looks
  // at its own file's only.
  auto& definitions =
      arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<const Fragment*>>>(arena);
  for (const Fragment& f : fragments) {
    if (counts_as_definition(f.kind) && f.label) definitions[f.id.path_str()].push_back(&f);
  }
  std::vector<std::string> names;
  std::vector<const Fragment*> candidates;
  uint64_t steps = 0;
  for (const DiffHunk& h : hunks) {
    if (run_should_stop_at(++steps, 256, 0)) return {};
    const uint32_t start = h.new_start;
    const uint32_t end = h.new_count == 0 ? start : start + h.new_count - 1;
    candidates.clear();
    auto in_file = definitions.find(*h.path);
    if (in_file == definitions.end()) continue;
    for (const Fragment* f : in_file->second) {
      if (f->id.start_line <= end && f->id.end_line >= start) candidates.push_back(f);
    }
    for (const Fragment* c : candidates) {
      const bool holds_another = std::any_of(candidates.begin(), candidates.end(), [&](const Fragment* o) {
        return !(o->id == c->id) && o->id.start_line >= c->id.start_line && o->id.end_line <= c->id.end_line;
      });
      if (!holds_another) names.push_back(*c->label);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace quorvel::hook
