#include "fragmentation/driver.h"

#include <sys/stat.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "fragmentation/generated.h"
#include "fragmentation/path_key.h"
#include "parsers/fragment_make.h"
#include "parsers/registry.h"
#include "parsers/token_count.h"
#include "resource/settings.h"
#include "source/file_text.h"
#include "source/source_store.h"
#include "tokenizer/o200k.h"
#include "types/fragment_arena.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/worker_slot.h"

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
  SharedText path = make_fragment_path(item.path);
  bool over_budget = false;
  std::vector<Fragment> fragments = parse_with_registry(path, item.text, &over_budget);

  const DefaultLimits& limits = default_limits();
  const uint64_t max_fragments = limits.max_fragments_per_file;
  // The generated test looks at the path below the root: the directories
  // above the repository say nothing about its files.
  const std::string rel = relative_to_root(root, item.path);
  // A file too large for its parse's work or memory is read as chunks:
  // named, so the document says why it has no structure.
  if (over_budget) run.note_limited_file(LimitReason::FileTooLarge, rel);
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

void HunkIndex::build() const {
  for (const DiffHunk& h : *hunks_) {
    if (!h.path) continue;
    uint64_t first = h.new_start;
    uint64_t last = first + h.new_count - 1;
    if (h.new_count == 0) {
      // A pure deletion touches the line where it happened; one at the very
      // top of the file touches line 1.
      first = (h.new_start == 0 && h.old_count != 0) ? 1 : h.new_start;
      last = first;
    }
    ranges_[repo_path_key(root_, *h.path)].emplace_back(first, last);
  }
}

bool HunkIndex::overlaps(std::string_view path_key, uint32_t start, uint32_t end) const {
  if (!hunks_) return false;
  built_.call([this] { build(); });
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

void note_unread_files(const std::vector<std::string>& paths, std::string_view root,
                       const std::vector<std::string>& revisions, CatFileSession* blob_reader, bool changed,
                       RunState& run) {
  const size_t batch = fragment_batch_size();
  for (size_t from = 0; from < paths.size() && !run_stop_requested(run); from += batch) {
    const std::span<const std::string> some = std::span<const std::string>(paths).subspan(
        from, std::min(batch, paths.size() - from));
    std::vector<LoadOutcome> loaded = load_file_texts(some, root, revisions, blob_reader, changed);
    for (size_t i = 0; i < some.size(); ++i)
      if (loaded[i].kind != LoadOutcome::Kind::Text) record_load_outcome(loaded[i], some[i], root, changed, run);
  }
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
// the call's per-file cap (the first window is one batch). When a window
// holds more than a batch, the next one is read once admission has used half
// of the files read ahead; a window of one batch (files under the large cap
// of changed files) is read when admission reaches it.
constexpr uint64_t kReadAheadFiles = 64;
constexpr uint64_t kReadAheadBytes = 8u << 20;
// The changed files a call still reads once its run has stopped (the first
// of them, in path order, from where it stopped): a stopped answer keeps the
// changed code of a small change.
constexpr size_t kChangedAfterStop = 256;

// The files of one call, handed to the workers one at a time in path order.
// Whichever worker asks for the next file does the work due first, with the
// calling thread's run slots installed: it admits the next batch as a whole
// (the run polled and the byte budget checked for candidates, the batch's
// loads recorded) when the admitted files are all taken, or reads the next
// window of texts. Reading happens outside the lock, one window at a time,
// and records nothing: a batch is recorded only once admitted.
class FileQueue {
 public:
  struct File {
    size_t index;
    std::string text;
  };

  FileQueue(const std::vector<std::string>& paths, std::string_view root, const std::vector<std::string>& revisions,
            CatFileSession* blob_reader, bool changed, RunState& run, size_t batch_size, const ReadAhead* ahead)
      : paths_(paths), root_(root), revisions_(revisions), blob_reader_(blob_reader), changed_(changed), run_(run),
        batch_size_(batch_size), ahead_(ahead) {
    const DefaultLimits& limits = default_limits();
    const uint64_t cap = std::max<uint64_t>(1, changed ? limits.max_changed_file_bytes : limits.max_file_bytes);
    const uint64_t files = std::clamp<uint64_t>(kReadAheadBytes / cap, 1, kReadAheadFiles);
    read_early_ = files > batch_size_;
    window_files_ = static_cast<size_t>(std::max<uint64_t>(files, batch_size_));
  }

  // The next admitted file with text; none when the paths are done or the
  // run stopped the call. On a thread with the caller's run slots.
  std::optional<File> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (taken_ < admitted_.size()) {
        File file = std::move(admitted_[taken_++]);
        if (read_early_) read_window(lock, false);
        return file;
      }
      if (stopped_ || batch_begin_ >= paths_.size()) return std::nullopt;
      // Changed files are read whatever the budget, and a few more once the
      // run has stopped, but no more: a change of 100,000 files would be
      // read long after its deadline.
      if (changed_ && stop_end_ == kNoStop && run_stop_requested(run_)) stop_end_ = batch_begin_ + kChangedAfterStop;
      if (batch_begin_ >= stop_end_) {
        stopped_ = true;
        return std::nullopt;
      }
      if (loaded_end() < std::min(paths_.size(), batch_begin_ + batch_size_)) {
        if (reading_) {
          read_done_.wait(lock);
        } else {
          read_window(lock, true);
        }
        continue;
      }
      if (!admit_batch()) {
        stopped_ = true;
        return std::nullopt;
      }
    }
  }

 private:
  size_t loaded_end() const { return loaded_begin_ + loaded_.size(); }

  // Under the lock, with the batch's loads at hand.
  bool admit_batch() {
    if (!changed_) {
      if (run_.should_stop()) return false;
      // Checked before the batch, so the bytes read may pass the budget by
      // at most one batch.
      if (run_.counters_snapshot().source_bytes > run_.limits().max_source_bytes) {
        run_.note_limit(LimitReason::TotalByteLimit);
        return false;
      }
    }
    admitted_.clear();
    taken_ = 0;
    const size_t end = std::min({paths_.size(), batch_begin_ + batch_size_, stop_end_});
    uint64_t bytes = 0;
    for (size_t i = batch_begin_; i < end; ++i) {
      LoadOutcome outcome = std::move(loaded_.front());
      loaded_.pop_front();
      ++loaded_begin_;
      if (!record_load_outcome(outcome, paths_[i], root_, changed_, run_)) continue;
      bytes += outcome.text.size();
      admitted_.push_back(File{i, std::move(outcome.text)});
    }
    run_.add_source_bytes(bytes);
    run_.add_parsed_files(admitted_.size());
    batch_begin_ = end;
    return true;
  }

  // Reads the next window, outside the lock, unless another thread is reading
  // or (when not `needed`) admission still has half a window read ahead.
  void read_window(std::unique_lock<std::mutex>& lock, bool needed) {
    const size_t from = loaded_end();
    if (reading_ || from >= paths_.size()) return;
    if (!needed && from - batch_begin_ > window_files_ / 2) return;
    reading_ = true;
    // The first read is of one batch, so that the workers start on it while
    // the next window is read.
    const size_t count = std::min(from == 0 ? batch_size_ : window_files_, paths_.size() - from);
    std::vector<LoadOutcome> read;
    lock.unlock();
    try {
      read = load_file_texts(std::span<const std::string>(paths_).subspan(from, count), root_, revisions_,
                             blob_reader_, changed_, ahead_);
    } catch (...) {
      lock.lock();
      reading_ = false;
      read_done_.notify_all();
      throw;
    }
    lock.lock();
    for (LoadOutcome& outcome : read) loaded_.push_back(std::move(outcome));
    reading_ = false;
    read_done_.notify_all();
  }

  const std::vector<std::string>& paths_;
  std::string_view root_;
  const std::vector<std::string>& revisions_;
  CatFileSession* blob_reader_;
  bool changed_;
  RunState& run_;
  size_t batch_size_;
  const ReadAhead* ahead_;
  size_t window_files_ = 1;
  bool read_early_ = false;

  std::mutex mutex_;
  std::condition_variable read_done_;
  bool reading_ = false;
  bool stopped_ = false;
  static constexpr size_t kNoStop = std::numeric_limits<size_t>::max();
  size_t stop_end_ = kNoStop;        // changed files from here on are not read
  size_t batch_begin_ = 0;           // the first file not yet admitted
  std::deque<LoadOutcome> loaded_;   // the loads of files from loaded_begin_ on
  size_t loaded_begin_ = 0;
  std::vector<File> admitted_;       // the admitted batch's files with text
  size_t taken_ = 0;
};

// Drops from one file's fragments, in place and keeping their order, the ids
// in `seen` and every repeat of an earlier fragment's id. False, with the
// list untouched, when the fragments do not all carry one path text (their
// ids could then meet another file's).
bool drop_known_ids(std::vector<Fragment>& list, const FragmentIdSet& seen) {
  if (list.empty()) return true;
  const std::string_view path = list.front().path();
  for (const Fragment& f : list)
    if (!same_text(f.path(), path)) return false;
  // One path: ids repeat exactly where their lines do.
  std::vector<std::pair<uint64_t, uint32_t>> lines(list.size());
  for (size_t i = 0; i < list.size(); ++i)
    lines[i] = {(uint64_t{list[i].start_line()} << 32) | list[i].end_line(), static_cast<uint32_t>(i)};
  std::sort(lines.begin(), lines.end());
  std::vector<uint8_t> drop(list.size(), 0);
  for (size_t k = 1; k < lines.size(); ++k)
    if (lines[k].first == lines[k - 1].first) drop[lines[k].second] = 1;
  if (!seen.empty())
    for (size_t i = 0; i < list.size(); ++i)
      if (!drop[i] && seen.count(list[i].id)) drop[i] = 1;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (!drop[i]) {
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
  list.resize(kept);
  return true;
}

}  // namespace

std::vector<Fragment> load_and_fragment_files(const std::vector<std::string>& paths, std::string_view root,
                                              const std::vector<std::string>& revisions, FragmentIdSet& seen,
                                              CatFileSession* blob_reader, bool changed, RunState& run,
                                              const std::vector<DiffHunk>& hunks, size_t files_per_batch,
                                              const ReadAhead* read_ahead, SeenIds seen_ids, FragmentTexts texts) {
  // Each worker's fragments, file after file, in lists of a fixed capacity
  // (a file's fragments within one list), and where each file's are: a list
  // per file cost a block per file, all freed on this thread at the end of
  // the call, and one growing list per worker up to twice its fragments.
  constexpr size_t kListCapacity = 4096;
  // The largest file whose fragments go into the worker's arena when the
  // texts are pooled.
  constexpr size_t kPooledFileBytes = size_t{64} << 10;
  struct Placed {
    uint32_t worker = 0;
    uint32_t list = 0;
    uint32_t begin = 0;
    uint32_t count = 0;
  };
  std::vector<Placed> placed(paths.size());
  std::vector<std::vector<std::vector<Fragment>>> made;
  // Each worker drops its file's known ids and repeats; a file whose
  // fragments carry more than one path text is left whole here.
  std::atomic<bool> mixed_paths{false};
  // Whether some file's fragments carry a path text other than its path as
  // given (invalid bytes replaced): two such texts could read alike.
  std::atomic<bool> renamed{false};
  if (!paths.empty()) {
    const HunkIndex hunk_index(root, hunks);
    const size_t batch_size = files_per_batch ? files_per_batch : fragment_batch_size();
    const ThreadRunContext caller = ThreadRunContext::capture();
    FileQueue files(paths, root, revisions, blob_reader, changed, run, batch_size, read_ahead);
    // No more loops than files: a worker that joins a call allocates (its run
    // slots, its own heap), so a call of two files stays on two threads, as
    // its batch of two did.
    const size_t workers = std::min(fragment_batch_size(), paths.size());
    made.resize(workers);
    // Fragments of generated files count their tokens. When the call has
    // more files than workers, one worker builds the tokenizer before it
    // takes files, so that the first file that counts does not build it
    // while others wait for that file; the call's later stages need it too.
    const bool prepare_tokenizer = paths.size() > fragment_batch_size();
    // One loop per worker, each taking the next file as soon as it is done
    // with one, so that no worker waits for the slowest file of a batch.
    // Isolated so that a thread waiting here runs only this call's work.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, workers, 1),
          [&](const tbb::blocked_range<size_t>& slots) {
            if (slots.begin() == 0 && prepare_tokenizer) prepare_o200k_tokenizer();
            // The loop runs on one thread, with the caller's run slots, so
            // that its parses stop with the call's run.
            const ThreadRunContextGuard on_worker(caller);
            const uint8_t worker = worker_slot(Fragment::kNoWorker);
            std::optional<FragmentArenaScope> pooled;
            if (texts == FragmentTexts::Pooled) pooled.emplace();
            std::vector<std::vector<Fragment>>& lists = made[slots.begin()];
            while (std::optional<FileQueue::File> file = files.next()) {
              const BatchItem item{paths[file->index], std::move(file->text)};
              // A large file's fragments take blocks of their own: its parse
              // can make many that its cap then drops, which the arena would
              // hold until the last of the worker's fragments goes.
              std::optional<FragmentArenaPause> unpooled;
              if (pooled && item.text.size() > kPooledFileBytes) unpooled.emplace();
              std::vector<Fragment> list = fragment_file(item, root, changed, hunk_index, run);
              unpooled.reset();
              if (!drop_known_ids(list, seen)) mixed_paths.store(true, std::memory_order_relaxed);
              if (list.empty()) continue;
              if (list.front().path() != item.path) renamed.store(true, std::memory_order_relaxed);
              if (lists.empty() || lists.back().capacity() - lists.back().size() < list.size()) {
                lists.emplace_back();
                lists.back().reserve(std::max(kListCapacity, list.size()));
              }
              std::vector<Fragment>& out = lists.back();
              placed[file->index] = {static_cast<uint32_t>(slots.begin()), static_cast<uint32_t>(lists.size() - 1),
                                     static_cast<uint32_t>(out.size()), static_cast<uint32_t>(list.size())};
              for (Fragment& f : list) {
                f.worker = worker;
                out.push_back(std::move(f));
              }
            }
          },
          tbb::simple_partitioner());
    });
  }

  size_t total = 0;
  for (const auto& lists : made)
    for (const auto& list : lists) total += list.size();
  auto file_fragments = [&](size_t file) {
    const Placed& at = placed[file];
    if (at.count == 0) return std::span<Fragment>();
    return std::span<Fragment>(made[at.worker][at.list].data() + at.begin, at.count);
  };
  std::vector<Fragment> out;
  out.reserve(total);
  // Ids of files with distinct path texts never meet, so that the files'
  // own drops were all there was to drop; otherwise (two paths that read
  // alike once invalid bytes are replaced, a path given twice) the ids are
  // checked across files too, in file order.
  bool across = mixed_paths.load(std::memory_order_relaxed);
  // Paths given in strictly ascending order, each the text of its fragments,
  // are distinct texts without a sort (a discovered project's are).
  if (!across && (renamed.load(std::memory_order_relaxed) ||
                  std::adjacent_find(paths.begin(), paths.end(), std::greater_equal<>()) != paths.end())) {
    // One sorted vector of views: a set of a node per file cost a million
    // allocations and frees on a change of a million files.
    std::vector<std::string_view> file_paths;
    file_paths.reserve(paths.size());
    for (size_t file = 0; file < paths.size(); ++file)
      if (placed[file].count) file_paths.emplace_back(file_fragments(file).front().path());
    std::sort(file_paths.begin(), file_paths.end());
    across = std::adjacent_find(file_paths.begin(), file_paths.end()) != file_paths.end();
  }
  const bool record = seen_ids == SeenIds::Record;
  FragmentIdSet returned;  // the ids returned, when `seen` is only consulted
  if (record) seen.reserve(seen.size() + total);
  auto known = [&](const FragmentId& id) {
    if (record) return !seen.insert(id).second;
    return seen.count(id) > 0 || !returned.insert(id).second;
  };
  for (size_t file = 0; file < paths.size(); ++file) {
    for (Fragment& f : file_fragments(file)) {
      if (across ? known(f.id) : (record && !seen.insert(f.id).second)) continue;
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The table is made of `found`'s ids, the smaller side where it is used
// (`kept` holds every changed fragment of a change).
void drop_fragments_with_ids_of(std::vector<Fragment>& found, std::span<const Fragment> kept) {
  if (found.empty() || kept.empty()) return;
  FragmentIdSet ids;
  ids.reserve(found.size());
  for (const Fragment& f : found) ids.insert(f.id);
  FragmentIdSet met;
  for (const Fragment& f : kept)
    if (ids.count(f.id)) met.insert(f.id);
  if (!met.empty()) std::erase_if(found, [&](const Fragment& f) { return met.count(f.id) > 0; });
}

}  // namespace quorvel
