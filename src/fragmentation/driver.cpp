#include "fragmentation/driver.h"

#include <sys/stat.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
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
#include "util/paths.h"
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

std::vector<BatchItem> read_file_text_for_batch(std::span<const std::string> paths, std::string_view root,
                                                const std::vector<std::string>& revisions,
                                                CatFileSession* blob_reader, bool changed, RunState& run) {
  std::vector<BatchItem> items;
  items.reserve(paths.size());
  for (const std::string& path : paths) {
    LoadOutcome outcome = load_file_text(path, root, revisions, blob_reader, changed);
    switch (outcome.kind) {
      case LoadOutcome::Kind::Text:
        if (outcome.lossy) run.note_limited_file(LimitReason::NonUtf8Content, relative_to_root(root, path));
        items.push_back(BatchItem{path, std::move(outcome.text)});
        break;
      case LoadOutcome::Kind::OverCap:
        run.note_limited_file(LimitReason::FileTooLarge, relative_to_root(root, path));
        break;
      case LoadOutcome::Kind::Limited:
        run.note_limited_file(outcome.reason, relative_to_root(root, path));
        break;
      case LoadOutcome::Kind::Skipped:
        if (working_tree_file_over_cap(path, root, changed))
          run.note_limited_file(LimitReason::FileTooLarge, relative_to_root(root, path));
        break;
    }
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

std::vector<Fragment> load_and_fragment_files(const std::vector<std::string>& paths, std::string_view root,
                                              const std::vector<std::string>& revisions, FragmentIdSet& seen,
                                              CatFileSession* blob_reader, bool changed, RunState& run,
                                              const std::vector<DiffHunk>& hunks, size_t files_per_batch) {
  const HunkIndex hunk_index(root, hunks);
  const size_t batch_size = files_per_batch ? files_per_batch : fragment_batch_size();
  std::vector<std::vector<Fragment>> per_file;
  per_file.reserve(paths.size());

  for (size_t begin = 0; begin < paths.size(); begin += batch_size) {
    if (!changed) {
      if (!run.poll()) break;
      // Checked before the batch, so the bytes read may pass the budget by
      // at most one batch.
      if (run.counters_snapshot().source_bytes > run.limits().max_source_bytes) {
        run.note_limit(LimitReason::TotalByteLimit);
        break;
      }
    }
    const size_t count = std::min(batch_size, paths.size() - begin);
    std::vector<BatchItem> items = read_file_text_for_batch(std::span<const std::string>(paths).subspan(begin, count),
                                                            root, revisions, blob_reader, changed, run);
    uint64_t bytes = 0;
    for (const BatchItem& item : items) bytes += item.text.size();
    run.add_source_bytes(bytes);
    run.add_parsed_files(items.size());

    std::vector<std::vector<Fragment>> lists = fragment_files(items, root, changed, hunk_index, run);
    for (auto& list : lists) per_file.push_back(std::move(list));
  }

  std::vector<Fragment> out;
  for (auto& list : per_file) {
    for (Fragment& f : list) {
      if (!seen.insert(f.id).second) continue;
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace quorvel
