#include "pipeline/change_classes.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "change_class/layout.h"
#include "fragmentation/generated.h"
#include "resource/run_state.h"
#include "types/fragment_id.h"
#include "util/fetch_ahead.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

// Files described between two polls of the run.
constexpr size_t kFilesPerPoll = kStopPeriods.fragments;

// Entries keyed by path views in one vector sorted by path, those of one path
// in their input order (a change of a million files makes no node per path).
// Git lists the hunks in path order, and the changed files in the same order
// are looked up from where the last lookup ended first.
template <class V>
class PathIndex {
 public:
  using Entry = std::pair<std::string_view, V>;

  explicit PathIndex(std::vector<Entry> entries) : entries_(std::move(entries)) {
    if (!std::is_sorted(entries_.begin(), entries_.end(), by_path))
      std::stable_sort(entries_.begin(), entries_.end(), by_path);
  }

  // The entries of `path`, in their input order; empty when it has none.
  std::span<const Entry> find(std::string_view path) const {
    fetch_text_ahead(entries_, next_, [](const Entry& e) { return e.first; });
    size_t at = next_;
    if (at >= entries_.size() || entries_[at].first != path) {
      at = static_cast<size_t>(std::lower_bound(entries_.begin(), entries_.end(), path,
                                                [](const Entry& e, std::string_view p) { return e.first < p; }) -
                               entries_.begin());
      if (at == entries_.size() || entries_[at].first != path) return {};
    }
    size_t end = at + 1;
    while (end < entries_.size() && entries_[end].first == path) ++end;
    next_ = end;
    return {entries_.data() + at, end - at};
  }

 private:
  static bool by_path(const Entry& a, const Entry& b) { return a.first < b.first; }

  std::vector<Entry> entries_;
  mutable size_t next_ = 0;
};

// Per hunk path: whether a hunk spans more than one line, once per run of
// the path's hunks.
PathIndex<bool> hunk_line_spans(const std::vector<DiffHunk>& hunks) {
  std::vector<PathIndex<bool>::Entry> entries;
  for (size_t i = 0; i < hunks.size(); ++i) {
    fetch_shared_text_ahead(hunks, i, hunk_path_of);
    const DiffHunk& h = hunks[i];
    const bool multi = h.new_count > 1 || h.old_count > 1;
    if (!entries.empty() && entries.back().first == *h.path)
      entries.back().second = entries.back().second || multi;
    else
      entries.emplace_back(*h.path, multi);
  }
  return PathIndex<bool>(std::move(entries));
}

// Whether some hunk of the path spans more than one line; none without a hunk.
std::optional<bool> multi_line_hunks(const PathIndex<bool>& spans, std::string_view path) {
  const auto found = spans.find(path);
  if (found.empty()) return std::nullopt;
  return std::any_of(found.begin(), found.end(), [](const auto& e) { return e.second; });
}

// Per fragment path: the first of each run of its fragments of least start
// line (the fragments of a file come together as a rule).
PathIndex<const Fragment*> first_fragments(std::span<const Fragment> fragments) {
  std::vector<PathIndex<const Fragment*>::Entry> entries;
  for (size_t i = 0; i < fragments.size(); ++i) {
    fetch_shared_text_ahead(fragments, i, fragment_path_of);
    const Fragment& f = fragments[i];
    if (!entries.empty() && same_text(*entries.back().second->id.path, f.path())) {
      if (f.start_line() < entries.back().second->start_line()) entries.back().second = &f;
    } else {
      entries.emplace_back(f.path(), &f);
    }
  }
  return PathIndex<const Fragment*>(std::move(entries));
}

// The fragment of least start line among those found (the first of them on
// a tie), or null.
const Fragment* first_of(std::span<const PathIndex<const Fragment*>::Entry> found) {
  const Fragment* first = nullptr;
  for (const auto& [path, f] : found)
    if (!first || f->start_line() < first->start_line()) first = f;
  return first;
}

}  // namespace

bool is_lockfile(std::string_view path) {
  // Grouped by length; the name is compared only with names of its length.
  static constexpr std::array<std::string_view, 21> kNames = {
      "go.sum",        "uv.lock",         "bun.lock",          "pdm.lock",           "mix.lock",
      "yarn.lock",     "bun.lockb",       "deno.lock",         "Cargo.lock",         "flake.lock",
      "poetry.lock",   "Pipfile.lock",    "Gemfile.lock",      "composer.lock",      "pnpm-lock.yaml",
      "gradle.lockfile", "Package.resolved", "package-lock.json", "packages.lock.json", "npm-shrinkwrap.json",
      "cabal.project.freeze"};
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view n : kNames)
    if (n.size() == name.size() && n == name) return true;
  return false;
}

std::vector<ChangeDescription> describe_change_class(std::string_view root, const std::vector<std::string>& changed_files,
                                                     const std::vector<DiffHunk>& hunks,
                                                     const ChangeRuns& classifications,
                                                     const std::vector<Fragment>& fragments, RunState* run) {
  // Whether each run is a layout change only: a run's lines are normalized
  // as a whole, so the runs (each file's, on a change of many new files) are
  // classified side by side.
  std::vector<uint8_t> layout_only(classifications.size(), 0);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, classifications.size(),
                      [&](size_t i) {
                        if (run && run_stop_requested(*run)) return;
                        layout_only[i] = classify_hunk_lines(classifications[i], run) ? 1 : 0;
                      });
  });
  // A run stopped already describes every file from its hunks alone: the
  // line and fragment indexes below are not built for it.
  const bool stopped_before = run && run_stop_requested(*run);
  std::vector<PathIndex<uint32_t>::Entry> runs_of_paths;
  runs_of_paths.reserve(stopped_before ? 0 : classifications.size());
  for (size_t i = 0; i < (stopped_before ? 0 : classifications.size()); ++i)
    runs_of_paths.emplace_back(classifications[i].path, static_cast<uint32_t>(i));
  const PathIndex<uint32_t> runs_by_path(std::move(runs_of_paths));
  const PathIndex<bool> hunk_spans = hunk_line_spans(hunks);
  const PathIndex<const Fragment*> first_fragment =
      first_fragments(stopped_before ? std::span<const Fragment>() : std::span<const Fragment>(fragments));
  const Regex& mechanical = mechanical_line_regex();

  std::vector<ChangeDescription> out;
  out.reserve(changed_files.size());
  // Once the run stops, the files left are described from their hunks alone
  // (no header or line pattern is read): "content" or "unknown", never a
  // class that would play a file down.
  bool stopped = stopped_before;
  for (size_t n = 0; n < changed_files.size(); ++n) {
    fetch_text_ahead(changed_files, n);
    const std::string& file = changed_files[n];
    if (run && !stopped && step_due(n, kFilesPerPoll)) stopped = run_stop_requested(*run);
    ChangeDescription d;
    d.path = relative_to_root(root, file);
    // Hunk paths are the listed bytes: a path is looked up as it is.
    const std::optional<bool> hunk_facts = multi_line_hunks(hunk_spans, file);
    const bool has_hunks = hunk_facts.has_value();
    const bool multi_line = has_hunks && *hunk_facts;
    auto set = [&](ChangeClass c, std::string_view reason) {
      d.change_class = c;
      d.reason = reason;
    };
    if (stopped) {
      if (!has_hunks) {
        set(ChangeClass::Unknown, kReasonNoHunks);
      } else if (multi_line) {
        set(ChangeClass::Content, kReasonMultiLineHunks);
      } else {
        set(ChangeClass::Unknown, kReasonSingleLineHunks);
      }
      out.push_back(std::move(d));
      continue;
    }
    const Fragment* first = first_of(first_fragment.find(file));
    const bool generated = first && is_generated_file(file, *first->content);
    // The file's changed lines are those of its runs, removed and added;
    // the file is a layout change when every run of it is one.
    const auto file_runs = runs_by_path.find(d.path);
    bool any_line = false;
    bool layout = true;
    for (const auto& [path, i] : file_runs) {
      any_line = any_line || !classifications[i].removed.empty() || !classifications[i].added.empty();
      layout = layout && layout_only[i];
    }
    if (generated) {
      set(ChangeClass::Generated, kReasonGenerated);
    } else if (!has_hunks) {
      set(ChangeClass::Unknown, kReasonNoHunks);
    } else if (any_line && layout) {
      set(ChangeClass::Layout, kReasonLayout);
    } else if (multi_line) {
      set(ChangeClass::Content, kReasonMultiLineHunks);
    } else if (!any_line) {
      set(ChangeClass::Unknown, kReasonSingleLineNoText);
    } else {
      auto all_mechanical = [&](std::span<const std::string_view> lines) {
        return std::all_of(lines.begin(), lines.end(),
                           [&](std::string_view line) { return mechanical.find(line).has_value(); });
      };
      bool all = true;
      for (const auto& [path, i] : file_runs) all = all && all_mechanical(classifications[i].removed);
      for (const auto& [path, i] : file_runs) all = all && all_mechanical(classifications[i].added);
      if (all)
        set(ChangeClass::Mechanical, kReasonMechanical);
      else
        set(ChangeClass::Unknown, kReasonSingleLineHunks);
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace quorvel
