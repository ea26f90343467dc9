#include "discovery/file_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory_resource>
#include <set>
#include <unordered_set>

#include "candidate_files/candidate_files.h"
#include "git/checks.h"
#include "git/diff.h"
#include "git/git_error.h"
#include "git/ignore.h"
#include "git/withheld.h"
#include "languages/languages.h"
#include "resource/settings.h"
#include "sanitize/sanitize.h"
#include "source/listings.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/stop_poll.h"
#include "util/stoppable_sort.h"
#include "util/text.h"

namespace quorvel {

namespace {

constexpr size_t kSniffBytes = 128;
// Paths filtered (or keyed as excluded) between two looks at the run.
constexpr size_t kFilterPollPaths = kStopPeriods.items;

// The listing's own checks of the run; they take nothing from a test countdown.
bool poll_run(const RunPtr& run) { return !run || !run_stop_requested(*run); }

// The filters that name a path inside the repository; anything else (an
// absolute path, a climb above the root, option-like or control text) is
// dropped so that no road ever lists or walks outside the repository.
std::vector<std::string> contained_filters(const std::vector<std::string>& filters) {
  std::vector<std::string> kept;
  for (const std::string& f : filters)
    if (validate_pathspecs({f}).ok()) kept.push_back(f);
  return kept;
}

bool has_extension(std::string_view path) {
  const auto name = path_file_name(path);
  return name && file_name_extension(*name).has_value();
}

// The order-preserving parallel filter of the listing roads; stops admitting
// (the rest is left out) once the run has expired.
template <class Keep>
std::vector<std::string> parallel_keep(std::vector<std::string> paths, const RunPtr& run, Keep&& keep) {
  std::vector<uint8_t> kept(paths.size(), 0);
  std::atomic<bool> stopped{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
    if (stopped.load(std::memory_order_relaxed) || !poll_run(run)) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    for (size_t i = r.begin(); i != r.end(); ++i) kept[i] = keep(paths[i]) ? 1 : 0;
  });
  if (stopped.load() && run) run->note_limit(LimitReason::DiscoveryTruncated);
  std::vector<std::string> out;
  for (size_t i = 0; i < paths.size(); ++i)
    if (kept[i]) out.push_back(std::move(paths[i]));
  return out;
}

template <class Filter>
std::vector<std::string> revision_road(std::string_view root, const TreeListing& entries,
                                       const PathExclusions& excluded, SourceStore* store, const RunPtr& run,
                                       Filter&& filter) {
  std::vector<std::string> kept;
  const uint64_t cap = default_limits().max_file_bytes;
  // The listed chart files, for .tpl templates that no language claims; in
  // an arena, so that a stopped road frees a few blocks, not one or two per
  // file.
  Arena arena;
  auto& chart_files = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (const TreeEntry& e : entries)
    if (const auto name = path_file_name(e.path); name && (*name == "Chart.yaml" || *name == "chart.yaml"))
      if (auto rel = path_below_root(root, e.path, LeadingDot::Dropped); rel && !chart_files.count(*rel))
        chart_files.insert(keep_text(arena, *rel));
  auto chart_template = [&](std::string_view path) {
    const std::optional<std::string> rel = path_below_root(root, path, LeadingDot::Dropped);
    return rel && is_chart_template_text(*rel, [&](const std::string& f) { return chart_files.count(f) > 0; });
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (step_due(i, kStopPeriods.fragments) && !poll_run(run)) {
      run->note_limit(LimitReason::DiscoveryTruncated);
      break;
    }
    const TreeEntry& e = entries[i];
    if (excluded.contains(e.path)) continue;
    const std::string text = utf8_lossy(e.path);
    if (!language_for_path(text) && !chart_template(e.path)) {
      if (has_extension(text)) continue;
      auto bytes = read_bytes(store, e.path);
      if (!bytes) continue;
      const std::string head = utf8_lossy(std::string_view(*bytes).substr(0, std::min(bytes->size(), kSniffBytes)));
      if (!detect_language(text, head)) continue;
    }
    if (e.size > cap) {
      if (run) run->note_limited_file(LimitReason::FileTooLarge, relative_to_root(root, e.path));
      continue;
    }
    kept.emplace_back(e.path);
  }
  return filter(std::move(kept));
}

// Directories that a walk below its root does not enter.
bool skipped_directory(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  return name.starts_with(".") || name == "__pycache__" || name == "node_modules";
}

// Sorted entries of one directory: (name, is directory, is regular file),
// symbolic links neither.
struct DirEntry {
  std::string name;
  bool dir;
  bool file;
};
// The walk's look at the run, every kWalkPollEntries entries listed or
// walked: one directory can hold a million files.
constexpr uint64_t kWalkPollEntries = kStopPeriods.items;
// None when the directory cannot be read or `stop` says stop.
std::optional<std::vector<DirEntry>> list_directory(const std::string& path, StopPoll& stop) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<DirEntry> entries;
  while (dirent* e = ::readdir(dir)) {
    if (stop.should_stop()) {
      ::closedir(dir);
      return std::nullopt;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({std::string(name), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)});
  }
  ::closedir(dir);
  if (!sort_unless_stopped(
          entries, [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; },
          [&] { return stop.should_stop_now(); }))
    return std::nullopt;
  return entries;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::vector<std::string> walk_road(std::string_view root, const std::vector<std::string>& filters,
                                   const PathExclusions& excluded, const RunPtr& run) {
  namespace fs = std::filesystem;
  const size_t limit = shared_settings().project_file_list_limit;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(fs::path(std::string(root)), ec);
  if (ec) return {};
  std::vector<std::string> walk_roots;
  if (filters.empty()) {
    walk_roots.emplace_back(root);
  } else {
    for (const std::string& f : filters) {
      // A walk root is followed even when it is a link, but never out of the
      // repository.
      const std::string joined = join_root(root, pathspec_path(f));
      const fs::path target = fs::canonical(fs::path(joined), ec);
      if (ec || !path_inside_root(canonical_root.string(), target.string())) continue;
      walk_roots.push_back(joined);
    }
  }

  std::vector<std::string> found;
  RunState* state = run.get();
  RunPtr scratch;
  if (!state) {
    scratch = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    state = scratch.get();
  }
  for (const std::string& walk_root : walk_roots) {
    struct stat st;
    if (::stat(walk_root.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (admit_candidate_file(walk_root, root, excluded, *state)) found.push_back(walk_root);
      if (found.size() >= limit) return found;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // Depth-first, each directory before its contents, names in byte order;
    // an explicit stack, so that no depth of nesting can exhaust the thread's.
    std::vector<std::vector<DirEntry>> stack_entries;
    std::vector<std::string> stack_dirs;
    std::vector<size_t> stack_pos;
    const std::function<bool()> stopped = [&run] { return !poll_run(run); };
    StopPoll stop(stopped, kWalkPollEntries);
    // False once the run has stopped; a directory that cannot be read is
    // passed over.
    auto push_dir = [&](const std::string& dir) {
      if (!poll_run(run)) return false;
      auto entries = list_directory(dir, stop);
      if (!entries) return !stop.should_stop_now();
      stack_dirs.push_back(dir);
      stack_entries.push_back(std::move(*entries));
      stack_pos.push_back(0);
      return true;
    };
    if (!push_dir(walk_root)) {
      run->note_limit(LimitReason::DiscoveryTruncated);
      return found;
    }
    while (!stack_dirs.empty()) {
      size_t& pos = stack_pos.back();
      if (pos >= stack_entries.back().size()) {
        stack_dirs.pop_back();
        stack_entries.pop_back();
        stack_pos.pop_back();
        continue;
      }
      if (stop.should_stop()) {
        run->note_limit(LimitReason::DiscoveryTruncated);
        return found;
      }
      const DirEntry entry = stack_entries.back()[pos++];
      const std::string path = join_path(stack_dirs.back(), entry.name);
      if (entry.dir) {
        if (skipped_directory(entry.name)) continue;
        if (!push_dir(path)) {
          run->note_limit(LimitReason::DiscoveryTruncated);
          return found;
        }
        continue;
      }
      if (!entry.file) continue;
      if (admit_candidate_file(path, root, excluded, *state)) {
        found.push_back(path);
        if (found.size() >= limit) return found;
      }
    }
  }
  return found;
}

// filter_listed_candidates with the ignore check of the paths below the root
// given: `check(rels)`. A check that cannot be made also goes to
// `ignore_failure`, when given.
template <class Check>
std::vector<std::string> filter_checked_candidates(std::string_view root, std::vector<std::string> paths,
                                                   const RunPtr& run, Check&& check,
                                                   std::optional<Error>* ignore_failure = nullptr) {
  // A run that stops, before the filter or while it runs, keeps no path: the
  // ignore check of a large listing, or of the part listed before the stop,
  // costs seconds, and no path may pass unchecked. (The run has recorded
  // its limit.)
  auto stopped_at = [&](size_t i) { return step_due(i, kFilterPollPaths) && !poll_run(run); };
  std::vector<std::string> inside;
  std::vector<std::string> rels;
  inside.reserve(paths.size());
  rels.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (stopped_at(i)) return {};
    auto rel = path_below_root(root, paths[i], LeadingDot::Dropped);
    if (!rel) continue;
    rels.push_back(std::move(*rel));
    inside.push_back(std::move(paths[i]));
  }
  if (stopped_at(0)) return {};
  // When the ignore files cannot be evaluated (one is not UTF-8 text or too
  // large, git fails or is stopped), nothing can be said about what they
  // withhold: no path is kept, and the run records why.
  auto checked = check(rels);
  if (!checked) {
    if (run) run->note_limit(listing_failure_reason(checked.error()));
    if (ignore_failure) *ignore_failure = checked.error();
    return {};
  }
  if (stopped_at(0)) return {};
  // Views of the check's paths, in an arena: a listing with a million
  // ignored files frees a few large blocks, not a node and a path per file.
  Arena arena;
  auto& ignored = arena_table<std::pmr::set<std::string_view>>(arena);
  for (auto& [path, flag] : *checked) ignored.insert(path);
  std::vector<uint8_t> keep(inside.size(), 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, inside.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i)
      keep[i] = !is_secret_rel_path(inside[i]) && !has_git_component(rels[i]) && !ignored.count(rels[i]);
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < inside.size(); ++i)
    if (keep[i]) out.push_back(std::move(inside[i]));
  return out;
}

}  // namespace

std::vector<std::string> filter_listed_candidates(std::string_view root, std::vector<std::string> paths,
                                                  bool after_git_listing, const RunPtr& run) {
  return filter_checked_candidates(root, std::move(paths), run, [&](const std::vector<std::string>& rels) {
    return check_ignored_paths(root, rels, after_git_listing);
  });
}

namespace {

// The ignore check (git's state, the ".quorvel/ignore" rules) prepared on a
// worker, in the caller's run context, while the caller lists the files.
class IgnoreCheckBeside {
 public:
  explicit IgnoreCheckBeside(std::string_view root) : root_(root) {
    const ThreadRunContext caller = ThreadRunContext::capture();
    beside_.run([this, caller] {
      const ThreadRunContextGuard on_worker(caller);
      prepared_.emplace(prepare_ignore_check(root_));
    });
  }
  IgnoreCheckBeside(const IgnoreCheckBeside&) = delete;
  IgnoreCheckBeside& operator=(const IgnoreCheckBeside&) = delete;
  ~IgnoreCheckBeside() {
    try {
      beside_.wait();
    } catch (...) {
      // Only an unwinding caller leaves the check unused.
    }
  }

  // filter_checked_candidates through the prepared check, once it is ready.
  std::vector<std::string> filter(std::vector<std::string> paths, bool after_git_listing, const RunPtr& run,
                                  std::optional<Error>* ignore_failure) {
    beside_.wait();
    return filter_checked_candidates(
        root_, std::move(paths), run,
        [&](const std::vector<std::string>& rels) {
          using Checked = Result<std::map<std::string, bool>>;
          if (rels.empty()) return Checked(std::map<std::string, bool>());
          if (!*prepared_) return Checked(prepared_->error());
          return check_ignored_paths(**prepared_, rels, after_git_listing);
        },
        ignore_failure);
  }

 private:
  std::string_view root_;
  std::optional<Result<IgnoreCheck>> prepared_;
  tbb::task_group beside_;
};

// The road of a revision: its listing, each entry admitted, then the filter.
std::vector<std::string> listing_road(std::string_view root, const std::vector<std::string>& filters,
                                      const PathExclusions& excluded, SourceStore& store, const RunPtr& run,
                                      std::optional<Error>* ignore_failure) {
  // The ignore check is prepared while git lists the revision's files.
  IgnoreCheckBeside ignore_check(root);
  std::optional<Result<SharedTreeListing>> listing = run_git_listing(&store, filters);
  if (!listing->ok()) {
    if (run) run->note_limit(listing_failure_reason(listing->error()));
    return {};
  }
  return revision_road(root, *listing->value(), excluded, &store, run,
                       [&](std::vector<std::string> kept) {
                         return ignore_check.filter(std::move(kept), true, run, ignore_failure);
                       });
}

// The road of a working tree in a repository: git's listing of the index,
// each file admitted, then the filter.
std::vector<std::string> index_road(std::string_view root, const std::vector<std::string>& filters,
                                    const PathExclusions& excluded, const RunPtr& run,
                                    std::optional<Error>* ignore_failure) {
  // The ignore check is prepared while git lists the files and they are
  // admitted.
  IgnoreCheckBeside ignore_check(root);
  auto filter = [&](std::vector<std::string> paths, bool after_git_listing) {
    return ignore_check.filter(std::move(paths), after_git_listing, run, ignore_failure);
  };

  std::vector<std::string> args{"ls-files", "-z"};
  if (!filters.empty()) {
    args.push_back("--");
    args.insert(args.end(), filters.begin(), filters.end());
  }
  auto listed = run_git_nul_list(root, args);
  if (!listed.ok()) {
    // A listing stopped by the run is a limit of this run, never a reason to
    // walk the whole tree instead.
    const GitError* g = listed.error().payload_as<GitError>();
    const bool stopped = g && (g->kind() == GitError::Kind::Timeout || g->kind() == GitError::Kind::Cancelled);
    if (stopped || (run && run->is_expired())) {
      if (run) run->note_limit(listing_failure_reason(listed.error()));
      return {};
    }
    return filter(walk_road(root, filters, excluded, run), false);
  }
  std::vector<std::string> joined;
  joined.reserve(listed->size());
  for (const std::string& rel : *listed) joined.push_back(join_root(root, rel));
  RunPtr scratch = run ? run : RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  std::vector<std::string> admitted = parallel_keep(
      std::move(joined), run, [&](const std::string& p) { return admit_candidate_file(p, root, excluded, *scratch); });
  return filter(std::move(admitted), true);
}

}  // namespace

std::vector<std::string> discover_files(std::string_view root, std::span<const std::string> excluded_paths,
                                        const std::vector<std::string>& path_filters, const RunPtr& run,
                                        std::optional<Error>* ignore_failure) {
  const std::vector<std::string> filters = contained_filters(path_filters);
  if (!path_filters.empty() && filters.empty()) return {};
  // The excluded paths are keyed one by one (every changed file of a large
  // change): a run that stops meanwhile lists nothing.
  PathExclusions excluded(root);
  for (size_t i = 0; i < excluded_paths.size(); ++i) {
    if (step_due(i, kFilterPollPaths) && !poll_run(run)) return {};
    excluded.add(excluded_paths[i]);
  }
  const std::shared_ptr<SourceStore> store = current_source_store();

  // Isolated: the thread that waits for the ignore check's preparation runs
  // nothing else meanwhile.
  return tbb::this_task_arena::isolate([&] {
    return store ? listing_road(root, filters, excluded, *store, run, ignore_failure)
                 : index_road(root, filters, excluded, run, ignore_failure);
  });
}

}  // namespace quorvel
