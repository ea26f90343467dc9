#include "fragmentation/driver.h"

#include <sys/stat.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>

#include "fragmentation/generated.h"
#include "fragmentation/path_key.h"
#include "parsers/mod.h"
#include "parsers/registry.h"
#include "resource/settings.h"
#include "source/file_text.h"
#include "source/source_store.h"
#include "tokenizer/o200k.h"
#include "util/text.h"

namespace quorvel {
namespace {

// Lines of a text as `first_lines` counts them: a final newline does not
// start another line.
uint64_t text_line_count(std::string_view text) {
  uint64_t n = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// A short fragment of a generated file that opens a Kubernetes-style object:
// it stays beside the capped fragments so that the object's identity is kept.
bool is_manifest_head(const Fragment& f) {
  std::string_view content = *f.content;
  if (text_line_count(content) > 2) return false;
  std::vector<std::string_view> first = first_lines(content, 1);
  if (first.empty()) return false;
  std::string_view line = first.front();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_leading_whitespace(line);
  return line.starts_with("apiVersion:") || line.starts_with("kind:") || line.starts_with("metadata:");
}

uint64_t line_span(const Fragment& f) {
  return static_cast<uint64_t>(f.end_line()) - static_cast<uint64_t>(f.start_line()) + 1;
}

}  // namespace

std::vector<Fragment> cap_file_fragments(std::vector<Fragment> fragments, uint64_t cap, bool generated,
                                         const HunkIndex& hunks, std::string_view path_key) {
  std::vector<Fragment> priority;
  std::vector<Fragment> rest;
  for (Fragment& f : fragments) {
    bool keep = (generated && is_manifest_head(f)) ||
                (!hunks.empty() && hunks.overlaps(path_key, f.start_line(), f.end_line()));
    (keep ? priority : rest).push_back(std::move(f));
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Fragment& a, const Fragment& b) { return line_span(a) > line_span(b); });
  if (rest.size() > cap) rest.resize(static_cast<size_t>(cap));
  rest.insert(rest.end(), std::make_move_iterator(priority.begin()), std::make_move_iterator(priority.end()));
  std::stable_sort(rest.begin(), rest.end(), [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
  return rest;
}

Fragment shorten_generated_fragment(Fragment f, uint64_t limit) {
  const uint64_t lines = text_line_count(*f.content);
  if (line_span(f) <= limit || lines <= limit) return f;
  std::string content;
  for (std::string_view line : first_lines(*f.content, static_cast<size_t>(limit))) {
    if (!content.empty()) content += '\n';
    content.append(line);
  }
  content += "\n# ... [";
  content += std::to_string(lines - limit);
  content += " more lines]";
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(f.start_line()) + limit - 1,
                                          std::numeric_limits<uint32_t>::max());
  Fragment out = make_fragment(f.id.path, f.start_line(), static_cast<uint32_t>(end), std::move(content), f.kind,
                               std::move(f.label));
  out.token_count = fragment_token_count(*out.content);
  return out;
}

namespace {

std::vector<Fragment> fragment_file_impl(const BatchItem& item, std::string_view root, bool changed,
                                         const HunkIndex& hunks, RunState& run) {
  SharedStr path = make_shared_str(utf8_lossy(item.path));
  std::vector<Fragment> fragments = parse_with_registry(path, item.text);

  const DefaultLimits& limits = default_limits();
  const uint64_t max_fragments = limits.max_fragments_per_file;
  // The generated test looks at the path below the root: the directories
  // above the repository say nothing about its files.
  const std::string rel = relative_to_root(root, item.path);
  std::optional<uint64_t> cap;
  bool generated = false;
  if (changed) {
    if (max_fragments <= std::numeric_limits<uint64_t>::max() / 10) cap = max_fragments * 10;
  } else if (is_generated_file(rel, item.text)) {
    cap = limits.generated_fragment_cap;
    generated = true;
  } else {
    cap = max_fragments;
  }

  if (cap && fragments.size() > *cap) {
    const std::string key = hunks.empty() ? std::string() : repo_path_key(root, item.path);
    fragments = cap_file_fragments(std::move(fragments), *cap, generated, hunks, key);
    if (!generated) run.note_limited_file(LimitReason::FragmentLimit, rel);
  }
  if (generated) {
    for (Fragment& f : fragments) f = shorten_generated_fragment(std::move(f), limits.excerpt_line_limit);
  }
  return fragments;
}

}  // namespace

// ---- HunkIndex ----

HunkIndex::HunkIndex(std::string_view root, const std::vector<DiffHunk>& hunks) {
  for (const DiffHunk& h : hunks) {
    if (!h.path) continue;
    uint64_t first = h.new_start;
    uint64_t last = first + h.new_count - 1;
    if (h.new_count == 0) {
      // A pure deletion touches the line where it happened; one at the very
      // top of the file touches line 1.
      first = (h.new_start == 0 && h.old_count != 0) ? 1 : h.new_start;
      last = first;
    }
    ranges_[repo_path_key(root, *h.path)].emplace_back(first, last);
  }
}

bool HunkIndex::overlaps(std::string_view path_key, uint32_t start, uint32_t end) const {
  auto it = ranges_.find(std::string(path_key));
  if (it == ranges_.end()) return false;
  for (const auto& [first, last] : it->second) {
    if (start <= last && end >= first) return true;
  }
  return false;
}

// ---- Reading ----

namespace {

// A working-tree file over the byte cap loads as "skipped"; it is still a
// file the run left out, so it is reported instead of passing silently as
// complete coverage. Only where the read falls back to the working tree.
bool working_tree_file_over_cap(const std::string& path, std::string_view root, bool changed) {
  if (current_source_store()) return false;
  struct stat st {};
  if (::stat(resolve_path(path, root).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const DefaultLimits& limits = default_limits();
  uint64_t cap = changed ? limits.max_changed_file_bytes : limits.max_file_bytes;
  return static_cast<uint64_t>(st.st_size) > cap;
}

}  // namespace

size_t fragment_batch_size() {
  return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

namespace {

// Records on the run what loading a file met (under its path relative to the
// root): lossy text as non_utf8_content, a copy over the byte cap as
// file_too_large, a read stopped by the run with its reason. True when the
// file has text.
bool record_load_outcome(const LoadOutcome& outcome, const std::string& path, std::string_view root, bool changed,
                         RunState& run) {
  switch (outcome.kind) {
    case LoadOutcome::Kind::Text:
      if (outcome.lossy) run.note_limited_file(LimitReason::NonUtf8Content, relative_to_root(root, path));
      return true;
    case LoadOutcome::Kind::OverCap:
      run.note_limited_file(LimitReason::FileTooLarge, relative_to_root(root, path));
      return false;
    case LoadOutcome::Kind::Limited:
      run.note_limited_file(outcome.reason, relative_to_root(root, path));
      return false;
    case LoadOutcome::Kind::Skipped:
      if (working_tree_file_over_cap(path, root, changed))
        run.note_limited_file(LimitReason::FileTooLarge, relative_to_root(root, path));
      return false;
  }
  return false;
}

}  // namespace

std::vector<BatchItem> read_file_text_for_batch(std::span<const std::string> paths, std::string_view root,
                                                const std::vector<std::string>& revisions,
                                                CatFileSession* blob_reader, bool changed, RunState& run) {
  std::vector<LoadOutcome> loaded = load_file_texts(paths, root, revisions, blob_reader, changed);
  std::vector<BatchItem> items;
  items.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (record_load_outcome(loaded[i], paths[i], root, changed, run))
      items.push_back(BatchItem{paths[i], std::move(loaded[i].text)});
  }
  return items;
}

// ---- Fragmenting ----

std::vector<Fragment> fragment_file(const BatchItem& item, std::string_view root, bool changed,
                                    const HunkIndex& hunks, RunState& run) {
  try {
    return fragment_file_impl(item, root, changed, hunks, run);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::vector<Fragment>> fragment_files(std::span<const BatchItem> items, std::string_view root,
                                                  bool changed, const HunkIndex& hunks, RunState& run) {
  std::vector<std::vector<Fragment>> lists(items.size());
  // Isolated so that the calling thread, while it waits, runs only this
  // batch's files and never an unrelated task that expects its slots.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, items.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) lists[i] = fragment_file(items[i], root, changed, hunks, run);
    });
  });
  return lists;
}

namespace {

// Texts are loaded a window of files at a time, so that their reads through
// the batch reader are pipelined: up to 64 files, and no more than 8 MiB at
// the call's per-file cap. A window larger than a batch is read while the one
// before is admitted; a window of one batch (files under the large cap of
// changed files) when admission reaches it.
constexpr uint64_t kReadAheadFiles = 64;
constexpr uint64_t kReadAheadBytes = 8u << 20;

struct Window {
  size_t begin = 0;
  std::vector<LoadOutcome> outcomes;
  size_t end() const { return begin + outcomes.size(); }
};

// What one call reads and admits, in path order, on whichever thread asks
// for the next file (with the calling thread's run slots installed): each
// batch is admitted as a whole (the run polled and the byte budget checked
// for candidates) and its loads recorded before its files go out. Reading
// ahead records nothing.
class Admission {
 public:
  Admission(const std::vector<std::string>& paths, std::string_view root, const std::vector<std::string>& revisions,
            CatFileSession* blob_reader, bool changed, RunState& run, size_t batch_size, const ReadAhead* ahead,
            const ThreadRunContext& caller)
      : paths_(paths), root_(root), revisions_(revisions), blob_reader_(blob_reader), changed_(changed), run_(run),
        batch_size_(batch_size), ahead_(ahead), caller_(caller) {
    const DefaultLimits& limits = default_limits();
    const uint64_t cap = std::max<uint64_t>(1, changed ? limits.max_changed_file_bytes : limits.max_file_bytes);
    const uint64_t files = std::clamp<uint64_t>(kReadAheadBytes / cap, 1, kReadAheadFiles);
    prefetch_ = files > batch_size_;
    window_files_ = static_cast<size_t>(std::max<uint64_t>(files, batch_size_));
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    try {
      finish();
    } catch (...) {
    }
  }

  // The position of the next admitted file with text, its text moved into
  // `texts`; none when the paths are done or the run stopped the call.
  std::optional<size_t> next(std::vector<std::string>& texts) {
    while (queue_pos_ == queue_.size()) {
      queue_.clear();
      queue_pos_ = 0;
      if (stopped_ || batch_begin_ >= paths_.size()) return std::nullopt;
      if (!admit_batch(texts)) {
        stopped_ = true;
        return std::nullopt;
      }
    }
    return queue_[queue_pos_++];
  }

  // Waits for a window still being read.
  void finish() {
    if (!prefetching_) return;
    prefetching_ = false;
    reading_.wait();
  }

 private:
  bool admit_batch(std::vector<std::string>& texts) {
    if (!changed_) {
      if (!run_.poll()) return false;
      // Checked before the batch, so the bytes read may pass the budget by
      // at most one batch.
      if (run_.counters_snapshot().source_bytes > run_.limits().max_source_bytes) {
        run_.note_limit(LimitReason::TotalByteLimit);
        return false;
      }
    }
    const size_t end = std::min(paths_.size(), batch_begin_ + batch_size_);
    uint64_t bytes = 0;
    uint64_t files = 0;
    for (size_t i = batch_begin_; i < end; ++i) {
      LoadOutcome& outcome = loaded(i);
      if (!record_load_outcome(outcome, paths_[i], root_, changed_, run_)) continue;
      bytes += outcome.text.size();
      ++files;
      texts[i] = std::move(outcome.text);
      queue_.push_back(i);
    }
    run_.add_source_bytes(bytes);
    run_.add_parsed_files(files);
    batch_begin_ = end;
    return true;
  }

  Window read_window(size_t begin) const {
    Window w;
    w.begin = begin;
    const size_t count = std::min(window_files_, paths_.size() - begin);
    w.outcomes = load_file_texts(std::span<const std::string>(paths_).subspan(begin, count), root_, revisions_,
                                 blob_reader_, changed_, ahead_);
    return w;
  }

  // The load of path i (i only grows from call to call).
  LoadOutcome& loaded(size_t i) {
    if (i >= window_.end()) {
      if (prefetching_) {
        finish();
        window_ = std::move(next_);
      }
      if (i < window_.begin || i >= window_.end()) window_ = read_window(i);
      if (prefetch_ && window_.end() < paths_.size()) {
        prefetching_ = true;
        reading_.run([this, begin = window_.end()] {
          ThreadRunContextGuard context(caller_);
          next_ = read_window(begin);
        });
      }
    }
    return window_.outcomes[i - window_.begin];
  }

  const std::vector<std::string>& paths_;
  std::string_view root_;
  const std::vector<std::string>& revisions_;
  CatFileSession* blob_reader_;
  bool changed_;
  RunState& run_;
  size_t batch_size_;
  const ReadAhead* ahead_;
  const ThreadRunContext& caller_;
  size_t window_files_ = 1;
  bool prefetch_ = false;

  size_t batch_begin_ = 0;
  bool stopped_ = false;
  std::vector<size_t> queue_;  // the admitted batch's files with text
  size_t queue_pos_ = 0;
  Window window_;
  Window next_;  // read by `reading_` while `window_` is admitted
  tbb::task_group reading_;
  bool prefetching_ = false;
};

// Has the tokenizer built on a worker of the pool, once per process, beside
// whatever runs then: fragments of generated files count their tokens, and
// the first such file should not build it, nor the call wait for the build.
// The arena that runs it is never freed, as the tokenizer is not.
void prepare_tokenizer_beside() {
  static std::atomic<bool> requested{false};
  if (requested.exchange(true)) return;
  static tbb::task_arena* const arena = new tbb::task_arena();
  arena->enqueue([] { prepare_o200k_tokenizer(); });
}

}  // namespace

std::vector<Fragment> load_and_fragment_files(const std::vector<std::string>& paths, std::string_view root,
                                              const std::vector<std::string>& revisions, FragmentIdSet& seen,
                                              CatFileSession* blob_reader, bool changed, RunState& run,
                                              const std::vector<DiffHunk>& hunks, size_t files_per_batch,
                                              const ReadAhead* read_ahead) {
  std::vector<std::vector<Fragment>> per_file(paths.size());
  if (!paths.empty()) {
    const HunkIndex hunk_index(root, hunks);
    const size_t batch_size = files_per_batch ? files_per_batch : fragment_batch_size();
    // A file's text from its admission until its fragmenting ends.
    std::vector<std::string> texts(paths.size());
    // Reading and admission run in path order on whichever thread asks for
    // the next file, as the calling thread would do them.
    const ThreadRunContext caller = ThreadRunContext::capture();
    // Files in flight: enough that a worker that finishes always finds the
    // next file ready, so that no worker waits for the slowest file of a
    // batch.
    const size_t in_flight = 2 * fragment_batch_size();
    prepare_tokenizer_beside();
    // Isolated so that a thread waiting here runs only this call's work.
    tbb::this_task_arena::isolate([&] {
      Admission admission(paths, root, revisions, blob_reader, changed, run, batch_size, read_ahead, caller);
      tbb::parallel_pipeline(
          in_flight,
          tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order,
                                         [&](tbb::flow_control& control) -> size_t {
                                           ThreadRunContextGuard context(caller);
                                           std::optional<size_t> i = admission.next(texts);
                                           if (!i) {
                                             control.stop();
                                             return 0;
                                           }
                                           return *i;
                                         }) &
              tbb::make_filter<size_t, void>(tbb::filter_mode::parallel, [&](size_t i) {
                BatchItem item{paths[i], std::move(texts[i])};
                std::string().swap(texts[i]);
                per_file[i] = fragment_file(item, root, changed, hunk_index, run);
              }));
      admission.finish();
    });
  }

  size_t total = 0;
  for (const auto& list : per_file) total += list.size();
  std::vector<Fragment> out;
  out.reserve(total);
  seen.reserve(seen.size() + total);
  for (auto& list : per_file) {
    for (Fragment& f : list) {
      if (!seen.insert(f.id).second) continue;
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace quorvel
