#include "pipeline/change_inventory.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "git/checks.h"
#include "git/runner.h"
#include "pipeline/change_classes.h"
#include "pipeline/change_inventory_internal.h"
#include "pipeline/changed_paths.h"
#include "pipeline/raw_diff.h"
#include "pipeline/repository.h"
#include "resource/settings.h"
#include "sanitize/sanitize.h"
#include "scoring/graph_frame.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

constexpr uint32_t kMaxRangeMessages = 20;
constexpr size_t kMaxMessageChars = 2000;

// The most bytes of one side's text that a section shows (context lines
// belong to both sides): a lower bound of that side's file size.
uint64_t largest_side_shown(std::string_view text, const DiffSection& section) {
  uint64_t old_side = 0, new_side = 0;
  bool in_hunks = false;
  for (size_t pos = section.begin; pos < section.end;) {
    size_t nl = text.find('\n', pos);
    const size_t stop = nl == std::string_view::npos || nl >= section.end ? section.end : nl + 1;
    std::string_view line = text.substr(pos, stop - pos);
    pos = stop;
    if (line.starts_with("@@")) {
      in_hunks = true;
      continue;
    }
    if (!in_hunks || line.empty()) continue;
    const uint64_t bytes = line.size() - 1;
    if (line[0] == '+' || line[0] == ' ') new_side += bytes;
    if (line[0] == '-' || line[0] == ' ') old_side += bytes;
  }
  return std::max(old_side, new_side);
}

// The diff text that the analysis reads (its terms, change classes,
// discovery and needs): the range's diff without the sections of the files
// that the inventory keeps out of the change, so that a lock file's hashes
// or a withheld file's lines never stand for the change (a section goes when
// any path it names is kept out); and without the sections that show more of
// one side than a changed file may hold (a minified bundle on one line),
// whose files are recorded as too large while the rest of the change is
// analysed.
std::string analysed_diff_text(std::string text, std::string_view root,
                               const std::function<bool(const std::string&)>& kept_out, RunState* run) {
  const uint64_t cap = run ? run->limits().max_changed_file_bytes : default_limits().max_changed_file_bytes;
  // Each section is decided as it is split off, and only the dropped ones'
  // bounds are kept: a diff of many files holds a section, with its paths,
  // per file.
  std::vector<std::pair<size_t, size_t>> dropped;
  std::vector<std::string> too_large;
  const bool whole = for_each_diff_section(text, root, run, [&](const DiffSection& s) {
    if ((s.paths.path && kept_out(*s.paths.path)) ||
        std::any_of(s.paths.sides.begin(), s.paths.sides.end(), kept_out)) {
      dropped.emplace_back(s.begin, s.end);
    } else if (s.end - s.begin > cap && largest_side_shown(text, s) > cap) {
      dropped.emplace_back(s.begin, s.end);
      if (s.paths.path) too_large.push_back(relative_to_root(root, *s.paths.path));
    }
  });
  // A stopped run reads no diff text (it discovers and scores nothing);
  // splitting a diff of many files into sections, which resolves every
  // path, ends with the run.
  if (!whole || (run && run_stop_requested(*run))) return {};
  if (run)
    for (std::string& path : too_large) run->note_limited_file(LimitReason::FileTooLarge, std::move(path));
  if (dropped.empty()) return text;
  std::string kept;
  size_t from = 0;
  for (const auto& [begin, end] : dropped) {
    kept.append(text, from, begin - from);
    from = end;
  }
  kept.append(text, from);
  return kept;
}

}  // namespace

std::vector<std::string> range_revisions(std::optional<std::string_view> range) {
  std::vector<std::string> revisions;
  RangeSides sides = range ? range_sides(*range) : RangeSides{};
  if (sides.head) revisions.push_back(*sides.head);
  if (sides.base && (!sides.head || *sides.base != *sides.head)) revisions.push_back(*sides.base);
  return revisions;
}

CommitInfo commit_information(std::string_view root, std::optional<std::string_view> range, const TreeRange* staged) {
  CommitInfo info;
  RangeSides sides = range ? range_sides(*range) : RangeSides{};
  info.range_revisions = range_revisions(range);

  std::optional<SplitRange> commit_range;
  if (staged) {
    info.message_revision = staged->base_commit;
  } else if (sides.head) {
    info.message_revision = *sides.head;
    info.commit_message = first_message_line(commit_message(root, *sides.head));
    if (sides.base) commit_range = SplitRange{*sides.base, *sides.head};
  } else if (!sides.base && range) {
    commit_range = SplitRange{std::string(*range), "HEAD"};
  }
  info.commit_count = rev_list_count(commit_range, root);
  if (commit_range) info.commit_messages = range_commit_messages(root, commit_range->left, commit_range->right);

  if (sides.base)
    info.history_revision = *sides.base;
  else if (!staged && range && !sides.head)
    info.history_revision = std::string(*range);
  else
    info.history_revision = info.message_revision;
  return info;
}

std::optional<std::string> first_message_line(std::string_view text) {
  for (std::string_view line : split_every(text, '\n')) {
    std::string_view t = trim_whitespace(line);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::vector<std::string> range_commit_messages(std::string_view root, std::string_view base, std::string_view head) {
  if (!validate_revision(base) || !validate_revision(head)) return {};
  auto out = run_git(root, {"log", "--no-show-signature", "--format=%B%x1e",
                            "--max-count=" + std::to_string(kMaxRangeMessages), "--end-of-options",
                            std::string(base) + ".." + std::string(head), "--"});
  if (!out) return {};
  std::vector<std::string> messages;
  for (std::string_view piece : split_every(*out, '\x1e')) {
    std::string_view t = trim_whitespace(piece);
    if (t.empty()) continue;
    if (count_code_points(t) > kMaxMessageChars) {
      std::string cut = truncate_chars(t, kMaxMessageChars);
      std::string kept(trim_trailing_whitespace(cut));
      kept += "\xE2\x80\xA6";
      messages.push_back(std::move(kept));
    } else {
      messages.emplace_back(t);
    }
  }
  return messages;
}

Result<ChangeOutcome> collect_change_set(std::string_view root, std::optional<std::string_view> range,
                                         const TreeRange* staged, const std::vector<std::string>& path_filters,
                                         bool include_untracked, RunState* run,
                                         std::chrono::steady_clock::time_point start) {
  auto collected = collect_diff_hunks(root, range, path_filters, include_untracked, run);
  if (!collected) return collected.error();
  std::vector<DiffHunk> hunks = std::move(collected->hunks);
  std::vector<std::string> untracked = std::move(collected->untracked_files);
  // Why each withheld change is withheld, decided once from git's listing.
  auto listed = list_range_changes(root, range, path_filters, run);
  if (!listed) return listed.error();
  auto account = withhold_changes(root, *listed, hunks, run);
  if (!account) return account.error();
  std::map<std::string, std::string> lineless = lineless_changes(root, *listed, hunks, collected->hunks_whole, *account);
  const std::set<std::string>& secret = account->secret;
  const IgnoreMap& ignore_map = account->ignore_map;
  std::vector<std::string> ignored_changes = std::move(account->listed);
  const uint64_t policy_excluded = secret.size() + account->by_rules.size();
  const uint64_t unchecked = account->unchecked;
  auto withheld = [&](std::vector<std::string> lockfiles, std::vector<std::string> changed,
                      std::vector<std::string> untracked_files) {
    NoHunkChanges record{std::move(changed),         std::move(untracked_files), std::move(lockfiles),
                         std::move(ignored_changes), std::move(lineless),        policy_excluded,
                         secret.size(),              unchecked};
    return ChangeOutcome(std::move(record));
  };
  auto no_hunks = [&](std::vector<std::string> lockfiles) -> Result<ChangeOutcome> {
    auto changed = list_changed_files(root, range, path_filters, untracked, run);
    if (!changed) return changed.error();
    return withheld(std::move(lockfiles), std::move(*changed), std::move(untracked));
  };
  if (hunks.empty()) return no_hunks({});

  std::vector<std::string> lockfiles;
  for (const DiffHunk& h : hunks)
    if (is_lockfile(*h.path))
      if (auto rel = relative_form(root, *h.path)) lockfiles.push_back(std::move(*rel));
  std::sort(lockfiles.begin(), lockfiles.end());
  lockfiles.erase(std::unique(lockfiles.begin(), lockfiles.end()), lockfiles.end());
  std::erase_if(hunks, [](const DiffHunk& h) { return is_lockfile(*h.path); });
  if (hunks.empty()) return no_hunks(std::move(lockfiles));

  // The changed paths are the account's listing's. The listing is let go
  // here, before the diff text is read: it holds some 300 bytes per change.
  ListedPaths names = listed_paths(root, *listed);
  std::vector<ListedChange>().swap(*listed);

  // The range's diff text and commits are independent git children that
  // record nothing on the run: they run side by side, and their failures are
  // taken in this order.
  std::optional<Result<std::string>> diff_text;
  std::optional<CommitInfo> info;
  {
    const ThreadRunContext caller = ThreadRunContext::capture();
    auto on_any_thread = [&](auto work) {
      return [&, work] {
        ThreadRunContextGuard installed(caller);
        work();
      };
    };
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke(
          on_any_thread([&] { diff_text.emplace(analysed_unified_diff_text(root, range, path_filters)); }),
          on_any_thread([&] { info.emplace(commit_information(root, range, staged)); }));
    });
  }
  if (!*diff_text) return diff_text->error();
  names.changed.insert(names.changed.end(), untracked.begin(), untracked.end());
  if (names.changed.empty()) return withheld(std::move(lockfiles), {}, {});
  auto deleted_renamed = collect_deleted_and_renamed(root, range, path_filters, run);
  if (!deleted_renamed) return deleted_renamed.error();

  auto set = std::make_unique<ChangeSet>();
  for (std::string& p : names.changed) {
    if (contains_canonical_path(names.gone, p) || is_lockfile(p) || is_secret_rel_path(p) ||
        contains_relative_path(root, p, secret) || contains_relative_path(root, p, ignore_map))
      continue;
    set->changed_files.push_back(std::move(p));
  }
  set->hunks = std::move(hunks);
  set->diff_text = analysed_diff_text(std::move(diff_text->value()), root, [&](const std::string& path) {
    return is_lockfile(path) || is_secret_rel_path(path) || contains_relative_path(root, path, ignore_map);
  }, run);
  set->untracked_files = std::move(untracked);
  set->deleted_files = std::move(deleted_renamed->deleted);
  set->renamed_files = std::move(deleted_renamed->renamed);
  set->lockfile_changes = std::move(lockfiles);
  set->ignored_changes = std::move(ignored_changes);
  set->lineless_changes = std::move(lineless);
  set->range_revisions = std::move(info->range_revisions);
  set->commit_messages = std::move(info->commit_messages);
  set->commit_message = std::move(info->commit_message);
  set->message_revision = std::move(info->message_revision);
  set->history_revision = std::move(info->history_revision);
  set->policy_excluded_count = policy_excluded;
  set->secret_excluded_count = secret.size();
  set->unchecked_count = unchecked;
  set->commit_count = info->commit_count;
  set->pre_phase_ms = elapsed_ms(start);
  return ChangeOutcome(std::move(set));
}

}  // namespace quorvel
