#include "pipeline/change_classes.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_map>

#include "change_class/layout.h"
#include "fragmentation/generated.h"
#include "resource/run_state.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Files described between two polls of the run.
constexpr size_t kFilesPerPoll = 256;

// Per hunk path: whether some hunk of it spans more than one line, in one
// vector sorted by path (a change of a million files makes no node per
// path). Git lists the hunks in path order, and the changed files in the
// same order are looked up from the last one found first.
class HunkPathFacts {
 public:
  explicit HunkPathFacts(const std::vector<DiffHunk>& hunks) {
    for (const DiffHunk& h : hunks) {
      const bool multi = h.new_count > 1 || h.old_count > 1;
      if (!paths_.empty() && paths_.back().first == *h.path)
        paths_.back().second = paths_.back().second || multi;
      else
        paths_.emplace_back(*h.path, multi);
    }
    if (std::is_sorted(paths_.begin(), paths_.end(), by_path)) return;
    std::stable_sort(paths_.begin(), paths_.end(), by_path);
    // A path whose hunks came apart: one entry, multi-line if any is.
    size_t kept = 0;
    for (size_t i = 0; i < paths_.size(); ++i) {
      if (kept > 0 && paths_[kept - 1].first == paths_[i].first)
        paths_[kept - 1].second = paths_[kept - 1].second || paths_[i].second;
      else
        paths_[kept++] = paths_[i];
    }
    paths_.resize(kept);
  }

  // Whether some hunk of `path` spans more than one line; none without a hunk.
  std::optional<bool> multi_line(std::string_view path) const {
    if (next_ < paths_.size() && paths_[next_].first == path) return paths_[next_++].second;
    auto it = std::lower_bound(paths_.begin(), paths_.end(), path,
                               [](const Entry& e, std::string_view p) { return e.first < p; });
    if (it == paths_.end() || it->first != path) return std::nullopt;
    next_ = static_cast<size_t>(it - paths_.begin()) + 1;
    return it->second;
  }

 private:
  using Entry = std::pair<std::string_view, bool>;
  static bool by_path(const Entry& a, const Entry& b) { return a.first < b.first; }

  std::vector<Entry> paths_;
  mutable size_t next_ = 0;
};

struct FileLines {
  std::vector<std::string_view> removed;
  std::vector<std::string_view> added;
  bool all_mechanical = true;
};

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
                                                     const std::vector<ChangeRun>& classifications,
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
  // line and fragment tables below are not built for it.
  const bool stopped_before = run && run_stop_requested(*run);
  std::unordered_map<std::string_view, FileLines> lines_by_path;
  for (size_t i = 0; i < (stopped_before ? 0 : classifications.size()); ++i) {
    const ChangeRun& change = classifications[i];
    FileLines& entry = lines_by_path[change.path];
    entry.removed.insert(entry.removed.end(), change.removed.begin(), change.removed.end());
    entry.added.insert(entry.added.end(), change.added.begin(), change.added.end());
    entry.all_mechanical = entry.all_mechanical && layout_only[i];
  }
  const HunkPathFacts hunk_facts_by_path(hunks);
  std::unordered_map<std::string_view, const Fragment*> first_fragment;
  for (const Fragment& f : stopped_before ? std::span<const Fragment>() : std::span<const Fragment>(fragments)) {
    auto [it, inserted] = first_fragment.try_emplace(f.path(), &f);
    if (!inserted && f.start_line() < it->second->start_line()) it->second = &f;
  }
  const Regex& mechanical = mechanical_line_regex();

  std::vector<ChangeDescription> out;
  out.reserve(changed_files.size());
  // Once the run stops, the files left are described from their hunks alone
  // (no header or line pattern is read): "content" or "unknown", never a
  // class that would play a file down.
  bool stopped = stopped_before;
  for (size_t n = 0; n < changed_files.size(); ++n) {
    const std::string& file = changed_files[n];
    if (run && !stopped && n % kFilesPerPoll == 0) stopped = run_stop_requested(*run);
    ChangeDescription d;
    d.path = relative_to_root(root, file);
    // Hunk paths are text: a path is looked up as it is, without a copy, and
    // its text form only when that finds none and it is not valid UTF-8 (no
    // hunk path holds such bytes).
    std::optional<bool> hunk_facts = hunk_facts_by_path.multi_line(file);
    if (!hunk_facts && !is_valid_utf8(file)) hunk_facts = hunk_facts_by_path.multi_line(utf8_lossy(file));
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
    auto frag = first_fragment.find(file);
    const bool generated = frag != first_fragment.end() && is_generated_file(file, *frag->second->content);
    std::vector<std::string_view> lines;
    bool mechanical_flag = false;
    if (auto it = lines_by_path.find(d.path); it != lines_by_path.end()) {
      lines = it->second.removed;
      lines.insert(lines.end(), it->second.added.begin(), it->second.added.end());
      mechanical_flag = it->second.all_mechanical;
    }
    if (generated) {
      set(ChangeClass::Generated, kReasonGenerated);
    } else if (!has_hunks) {
      set(ChangeClass::Unknown, kReasonNoHunks);
    } else if (!lines.empty() && mechanical_flag) {
      set(ChangeClass::Layout, kReasonLayout);
    } else if (multi_line) {
      set(ChangeClass::Content, kReasonMultiLineHunks);
    } else if (lines.empty()) {
      set(ChangeClass::Unknown, kReasonSingleLineNoText);
    } else {
      bool all = true;
      for (std::string_view line : lines)
        if (!mechanical.find(line)) {
          all = false;
          break;
        }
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
