#include "pipeline/full_road.h"

#include <algorithm>
#include <memory_resource>
#include <set>
#include <unordered_set>

#include "core/core_set.h"
#include "fragmentation/driver.h"
#include "git/call_scope.h"
#include "git/cat_file.h"
#include "git/range.h"
#include "git/runner.h"
#include "pipeline/change_classes.h"
#include "pipeline/change_inventory.h"
#include "pipeline/changed_paths.h"
#include "pipeline/repository.h"
#include "pipeline/select_render.h"
#include "sanitize/sanitize.h"
#include "scoring/scoring_stage.h"
#include "signatures/signatures.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

// The fragments whose path is one of `paths`, ordered by path, then start
// line.
static std::vector<Fragment> fragments_in_paths_sorted(const std::vector<Fragment>& fragments,
                                                const std::vector<std::string>& paths) {
  // The paths live in an arena: a change of a million files frees a few
  // large blocks, not a node and a path per file.
  Arena arena;
  auto& wanted = arena_table<std::pmr::set<std::string_view>>(arena);
  for (const std::string& p : paths)
    if (!wanted.count(p)) wanted.insert(keep_text(arena, p));
  std::vector<Fragment> kept;
  for (const Fragment& f : fragments)
    if (wanted.count(f.path())) kept.push_back(f);
  std::stable_sort(kept.begin(), kept.end(), [](const Fragment& a, const Fragment& b) {
    if (a.path() != b.path()) return a.path() < b.path();
    return a.start_line() < b.start_line();
  });
  return kept;
}

std::optional<std::string> read_commit_message(std::string_view root, std::string_view revision) {
  return commit_message(root, revision);
}

// The result for a change that has nothing to fragment: the inventory of the
// changed files (all without fragments), deletions and renames, and the
// withheld changes.
static Result<ContextResult> render_full_road_context(std::string_view root, std::optional<std::string_view> range,
                                               const std::vector<std::string>& path_filters,
                                               const std::vector<std::string>& changed_files,
                                               const std::vector<std::string>& untracked_files,
                                               const std::vector<std::string>& ignored_changes,
                                               uint64_t policy_excluded_count, uint64_t unchecked_count,
                                               const std::map<std::string, std::string>& lineless) {
  auto gone = collect_deleted_and_renamed(root, range, path_filters, nullptr);
  if (!gone) return gone.error();
  ContextResult result = ContextResult::for_root(root);
  for (const std::string& p : untracked_files) result.untracked_files.push_back(relative_to_root(root, p));
  result.deleted_files = std::move(gone->deleted);
  result.renamed_files = std::move(gone->renamed);
  result.ignored_changes = ignored_changes;
  result.policy_excluded_count = policy_excluded_count;
  result.unchecked_count = unchecked_count;
  fill_change_entries(result, describe_change_class(root, changed_files, {}, {}, {}),
                      changed_files_without_fragments(root, changed_files, FragmentedFiles{}), lineless);
  return result;
}

Result<ContextResult> build_full_road_context(std::string_view root_dir, std::optional<std::string> range,
                                              const std::vector<std::string>& paths, bool no_content,
                                              uint64_t timeout_secs) {
  set_thread_child_timeout_secs(timeout_secs);
  // One bound for the whole road, counted from its start: every git child,
  // the listings before the run below included, sees the caller's token and
  // what is left of the timeout, not a fresh timeout of its own. The run's
  // deadline counts from the start as well. After a cancel a listing still
  // gets a moment to answer (the run then stops the work at its next poll,
  // as when the token was set before the call); one that waits on git
  // reading a FIFO ends.
  GitCallScope call(std::nullopt);
  ScopedCancelGrace grace(kRepositoryCheckCancelGrace);
  RunPtr run = RunState::from_env(timeout_secs);
  auto opened = open_repository(root_dir, paths);
  if (!opened) return opened.error();
  const std::string& root = opened->root;
  const std::vector<std::string>& filters = opened->git_pathspecs;
  std::optional<std::string_view> range_view;
  if (range) range_view = *range;
  auto resolved = resolve_range(root, range_view);
  if (!resolved) return resolved.error();
  std::optional<std::string_view> spec;
  if (resolved->spec) spec = *resolved->spec;
  const bool include_untracked =
      !spec || resolved->tree_range.has_value() || spec->find("..") == std::string_view::npos;

  auto collected = collect_diff_hunks(root, spec, filters, include_untracked, nullptr);
  if (!collected) return collected.error();
  std::vector<DiffHunk>& hunks = collected->hunks;
  // Why each withheld change is withheld, decided as the scored road decides it.
  auto listed = list_range_changes(root, spec, filters, run.get());
  if (!listed) return listed.error();
  auto account = withhold_changes(root, *listed, hunks, run.get());
  if (!account) return account.error();
  const std::map<std::string, std::string> lineless = lineless_changes(root, *listed, hunks, collected->hunks_whole, *account);
  const uint64_t policy_excluded = account->secret.size() + account->by_rules.size();
  const std::vector<std::string>& ignored_changes = account->listed;
  const IgnoreMap& ignored = account->ignore_map;
  // A change without hunks fragments nothing: its changed files are listed,
  // and each that could not be read (one over the byte cap, say: git shows
  // no hunk of a file past its big-file threshold) is named with its reason.
  auto without_changes = [&]() -> Result<ContextResult> {
    auto changed = list_changed_files(root, spec, filters, collected->untracked_files, run.get());
    if (!changed) return changed.error();
    if (auto store = RevisionReader::for_range(root, spec)) {
      // A review of staged changes reads its untracked files from the working tree.
      if (resolved->tree_range) store->read_from_work_tree(collected->untracked_files);
      run->attach_source_store(store);
    }
    {
      CurrentRunGuard installed(run);
      CatFileSession session(root);
      note_unread_files(*changed, root, range_revisions(spec), &session, true, *run);
    }
    auto result = render_full_road_context(root, spec, filters, *changed, collected->untracked_files,
                                           ignored_changes, policy_excluded, account->unchecked, lineless);
    if (!result) return result;
    // In an arena: a stopped run of a million files frees a few large
    // blocks, not a node and a path per file.
    Arena arena;
    auto& relevant = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
    for (const std::string& p : *changed) {
      const std::string rel = relative_to_root(root, p);
      if (!relevant.count(rel)) relevant.insert(keep_text(arena, rel));
    }
    result->coverage =
        build_coverage(*run, {}, [&relevant](const std::string& path) { return relevant.count(path) > 0; });
    return result;
  };
  if (hunks.empty()) return without_changes();

  // The changed paths are the account's listing's.
  ListedPaths listed_names = listed_paths(root, *listed);
  std::vector<std::string>* names = &listed_names.changed;
  names->insert(names->end(), collected->untracked_files.begin(), collected->untracked_files.end());
  std::erase_if(*names, [&](const std::string& p) {
    return contains_canonical_path(listed_names.gone, p) || is_secret_rel_path(p) ||
           contains_relative_path(root, p, account->secret) || contains_relative_path(root, p, ignored);
  });
  if (names->empty()) return without_changes();

  const TreeRange* staged = resolved->tree_range ? &*resolved->tree_range : nullptr;
  CommitInfo commits = commit_information(root, spec, staged);

  if (auto store = RevisionReader::for_range(root, spec)) {
    // A review of staged changes reads its untracked files from the working tree.
    if (resolved->tree_range) store->read_from_work_tree(collected->untracked_files);
    run->attach_source_store(store);
  }
  std::vector<Fragment> kept;
  CoreSet core;
  {
    CurrentRunGuard installed(run);
    CatFileSession session(root);
    FragmentIdSet seen;
    std::vector<Fragment> fragments =
        load_and_fragment_files(*names, root, commits.range_revisions, seen, &session, true, *run, hunks);
    count_fragment_tokens_parallel(fragments, run.get());
    // A run that has stopped makes no signatures, and its core set is the
    // first fragments of the changed files, as the scored road's.
    const auto stopped = [&] { return run_stop_requested(*run); };
    std::vector<Fragment> signatures = add_signature_fragments(fragments, stopped);
    count_fragment_tokens_parallel(signatures, run.get());
    fragments.insert(fragments.end(), std::make_move_iterator(signatures.begin()),
                     std::make_move_iterator(signatures.end()));
    std::optional<CoreSet> made = compute_core_set_unless_stopped(hunks, fragments, stopped);
    core = made ? std::move(*made) : first_core_fragments(hunks, fragments);
    kept = fragments_in_paths_sorted(fragments, *names);
    session.close();
  }

  auto deleted_renamed = collect_deleted_and_renamed(root, spec, filters, nullptr);
  if (!deleted_renamed) return deleted_renamed.error();
  ContextInventory inventory;
  inventory.commit_messages = std::move(commits.commit_messages);
  // The full road classifies no hunk lines: every file is described without
  // hunks, classifications or fragments (class unknown, "no hunks"), so that
  // a whitespace- or comment-only change is never taken for content.
  inventory.changes = describe_change_class(root, *names, {}, {}, {});
  for (const std::string& p : *names) inventory.changed_files.push_back(relative_to_root(root, p));
  for (const std::string& p : collected->untracked_files)
    inventory.untracked_files.push_back(relative_to_root(root, p));
  inventory.deleted_files = std::move(deleted_renamed->deleted);
  inventory.renamed_files = std::move(deleted_renamed->renamed);
  inventory.ignored_changes = ignored_changes;
  inventory.commit_message = std::move(commits.commit_message);
  inventory.no_fragment_files = changed_files_without_fragments(root, *names, kept);
  inventory.lineless_changes = lineless;
  inventory.commit_count = commits.commit_count;
  inventory.policy_excluded_count = policy_excluded;
  inventory.unchecked_count = account->unchecked;

  // In an arena, the paths kept there (the inventory moves on): a stopped run
  // of a million files frees a few large blocks, not a node and a path per
  // file.
  Arena arena;
  auto& relevant = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (const std::string& p : inventory.changed_files)
    if (!relevant.count(p)) relevant.insert(keep_text(arena, p));
  ContextResult result = build_context_result(root, kept, no_content, core, {}, {}, std::move(inventory),
                                              fragment_file_text_reader(root, commits.range_revisions), run);
  std::vector<LimitReason> reasons;
  if (result.redactions) reasons.push_back(LimitReason::SanitizationRedaction);
  result.coverage = build_coverage(*run, reasons, [&relevant](const std::string& path) { return relevant.count(path) > 0; });
  return result;
}

}  // namespace quorvel
