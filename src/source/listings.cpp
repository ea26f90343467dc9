#include "source/listings.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory_resource>
#include <optional>
#include <span>
#include <unordered_map>

#include "git/cat_file.h"
#include "resource/run_state.h"

#include "git/checks.h"
#include "git/diff.h"
#include "git/git_error.h"
#include "git/runner.h"
#include "resource/env.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

// The first three whitespace-separated fields of a record's head, or none
// when it has fewer. An ASCII head (git's own, always) is split here without
// a list per record; any other by the general split, whose whitespace takes
// in the non-ASCII kinds.
std::optional<std::array<std::string_view, 3>> head_fields(std::string_view head) {
  std::array<std::string_view, 3> fields;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(head[k]); };
  size_t n = 0, i = 0;
  while (n < fields.size()) {
    while (i < head.size() && is_ascii_whitespace_byte(byte(i))) ++i;
    if (i == head.size()) break;
    const size_t start = i;
    for (; i < head.size() && !is_ascii_whitespace_byte(byte(i)); ++i)
      if (byte(i) >= 0x80) {
        const std::vector<std::string_view> split = split_whitespace(head);
        if (split.size() < 3) return std::nullopt;
        return std::array<std::string_view, 3>{split[0], split[1], split[2]};
      }
    fields[n++] = head.substr(start, i - start);
  }
  if (n < fields.size()) return std::nullopt;
  return fields;
}

}  // namespace

TreeListing TreeListing::from_records(std::string_view nul_output, std::string_view root) {
  return *from_records_unless(nul_output, root, {});
}

std::optional<TreeListing> TreeListing::from_records_unless(std::string_view nul_output, std::string_view root,
                                                            const std::function<bool()>& stopped) {
  // The blobs' records first, to size the text block once: the views made
  // into it below stay put because it never grows past that size.
  struct Blob {
    std::string_view path, id;
  };
  std::vector<Blob> blobs;
  size_t bytes = 0;
  size_t at = 0;
  for (size_t records = 0; at < nul_output.size(); ++records) {
    if (step_due(records, kStopPeriods.items) && stopped && stopped()) return std::nullopt;
    size_t end = nul_output.find('\0', at);
    if (end == std::string_view::npos) end = nul_output.size();
    const std::string_view record = nul_output.substr(at, end - at);
    at = end + 1;
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view path = record.substr(tab + 1);
    const std::optional<std::array<std::string_view, 3>> fields = head_fields(record.substr(0, tab));
    if (!fields) continue;
    const auto& [mode, type, id] = *fields;
    // Regular files only: trees and submodule commits are not blobs, and
    // mode 120000 marks a symbolic link.
    if (type != "blob" || mode == "120000") continue;
    blobs.push_back({path, id});
    bytes += root.size() + 1 + path.size() + id.size();
  }
  if (stopped && stopped()) return std::nullopt;
  TreeListing listing;
  listing.text_ = std::make_unique<std::string>();
  std::string& text = *listing.text_;
  text.reserve(bytes);
  listing.entries_.reserve(blobs.size());
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (step_due(i, kStopPeriods.items) && stopped && stopped()) return std::nullopt;
    const Blob& blob = blobs[i];
    const size_t path_at = text.size();
    append_join_root(text, root, blob.path);
    const size_t id_at = text.size();
    text.append(blob.id);
    listing.entries_.push_back(TreeEntry{std::string_view(text).substr(path_at, id_at - path_at),
                                         std::string_view(text).substr(id_at, blob.id.size()), 0});
  }
  listing.note_order();
  return listing;
}

void TreeListing::note_order() {
  order_.clear();
  const auto by_path = [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; };
  if (std::is_sorted(entries_.begin(), entries_.end(), by_path)) return;
  order_.resize(entries_.size());
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<uint32_t>(i);
  std::stable_sort(order_.begin(), order_.end(),
                   [&](uint32_t a, uint32_t b) { return entries_[a].path < entries_[b].path; });
}

const TreeEntry* TreeListing::find(std::string_view path) const {
  if (order_.empty()) {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), path,
                                     [](const TreeEntry& e, std::string_view p) { return e.path < p; });
    return at != entries_.end() && at->path == path ? &*at : nullptr;
  }
  const auto at = std::lower_bound(order_.begin(), order_.end(), path,
                                   [&](uint32_t i, std::string_view p) { return entries_[i].path < p; });
  return at != order_.end() && entries_[*at].path == path ? &entries_[*at] : nullptr;
}

void TreeListing::keep_sized(const std::vector<std::optional<uint64_t>>& sizes) {
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!sizes[i]) continue;
    entries_[kept] = entries_[i];
    entries_[kept].size = *sizes[i];
    ++kept;
  }
  entries_.resize(kept);
  note_order();
}

namespace {

// Whether the current run has stopped.
bool stop_asked() {
  const RunPtr run = current_run();
  return run && run_stop_requested(*run);
}

// Blob ids per `cat-file --batch-check` child, at least: the sizes of a
// large listing are looked up by several children side by side (each reads
// its objects' headers, one at a time), no more than the workers.
constexpr size_t kMinIdsPerSizeCheck = kStopPeriods.fragments;

// Each entry's blob size, looked up once per distinct blob; an entry whose
// blob git does not have is dropped (as `ls-tree -l` shows no size for it).
Result<void> fill_sizes(TreeListing& listing, std::string_view root) {
  std::vector<std::string_view> ids;
  // In an arena: a listing of a million blobs, stopped while their sizes are
  // looked up, frees a few large blocks, not a node per blob.
  Arena arena;
  auto& id_numbers = arena_table<std::pmr::unordered_map<std::string_view, size_t>>(arena);
  std::vector<size_t> number_of(listing.size());
  // The distinct ids of a large listing take a while to gather: a run that
  // stops meanwhile ends the listing as its size children would.
  const RunPtr run = current_run();
  for (size_t i = 0; i < listing.size(); ++i) {
    if (step_due(i, kStopPeriods.items) && run && run_stop_requested(*run)) return GitError::cancelled().to_error();
    auto [it, fresh] = id_numbers.try_emplace(listing[i].object_id, ids.size());
    if (fresh) ids.push_back(listing[i].object_id);
    number_of[i] = it->second;
  }
  std::vector<std::optional<uint64_t>> sizes(ids.size());
  const size_t workers = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const size_t parts = std::clamp<size_t>(ids.size() / kMinIdsPerSizeCheck, 1, workers);
  auto part_begin = [&](size_t p) { return ids.size() * p / parts; };
  std::vector<std::optional<Error>> failures(parts);
  const ThreadRunContext caller = ThreadRunContext::capture();
  // Isolated: a thread waiting here runs only these children's parts.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
      const ThreadRunContextGuard on_worker(caller);
      const size_t begin = part_begin(p), end = part_begin(p + 1);
      auto part = object_sizes(root, std::span<const std::string_view>(ids).subspan(begin, end - begin));
      if (!part) {
        failures[p] = part.error();
        return;
      }
      std::copy(part->begin(), part->end(), sizes.begin() + static_cast<std::ptrdiff_t>(begin));
    });
  });
  for (std::optional<Error>& failure : failures)
    if (failure) return std::move(*failure);
  // Placing the sizes is a few passes over every entry: a run stopped by now
  // ends the listing as one stopped a moment earlier.
  if (run && run_stop_requested(*run)) return GitError::cancelled().to_error();
  std::vector<std::optional<uint64_t>> entry_sizes(listing.size());
  for (size_t i = 0; i < listing.size(); ++i) entry_sizes[i] = sizes[number_of[i]];
  listing.keep_sized(entry_sizes);
  return {};
}

}  // namespace

std::optional<Result<SharedTreeListing>> run_git_listing(const SourceStore* store,
                                                         const std::vector<std::string>& paths) {
  if (!store) return std::nullopt;
  // The revision and the filters come from outside: neither may be read as
  // an option nor carry pathspec magic.
  if (Result<void> v = validate_revision(store->revision()); !v) return Result<SharedTreeListing>(v.error());
  if (!paths.empty()) {
    if (Result<void> v = validate_pathspecs(paths); !v) return Result<SharedTreeListing>(v.error());
  }
  // The whole listing is asked for by several stages of a run (the universe
  // walk, the corpus's blob ids, impact's indexes): it is read once per store.
  if (paths.empty())
    if (SharedTreeListing kept = store->whole_listing()) return Result<SharedTreeListing>(std::move(kept));
  std::vector<std::string> args = {"ls-tree", "-r", "-z", "--end-of-options", store->revision()};
  if (!paths.empty()) {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  TreeListing listing;
  {
    Result<std::string> out = run_git_bytes(store->root(), args);
    // A run stopped while git listed the records ends before they are read.
    if (out) {
      if (std::optional<TreeListing> read = TreeListing::from_records_unless(*out, store->root(), stop_asked))
        listing = std::move(*read);
      else
        out = GitError::cancelled().to_error();
    }
    if (!out) return Result<SharedTreeListing>(out.error());
  }
  if (Result<void> sized = fill_sizes(listing, store->root()); !sized) return Result<SharedTreeListing>(sized.error());
  auto shared = std::make_shared<const TreeListing>(std::move(listing));
  if (paths.empty()) store->keep_whole_listing(shared);
  return Result<SharedTreeListing>(std::move(shared));
}

Result<std::vector<std::string>> list_files(const SourceStore* store, std::string_view root) {
  std::optional<Result<SharedTreeListing>> listing = run_git_listing(store, {});
  if (!listing) return run_git_nul_list(root, {"ls-files", "-co", "--exclude-standard", "-z"});
  if (!*listing) return listing->error();
  const TreeListing& entries = *listing->value();
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const TreeEntry& entry : entries) {
    std::optional<std::string> rel = path_below_root(root, entry.path, LeadingDot::Dropped);
    if (!rel) continue;
    out.push_back(std::move(*rel));
  }
  return out;
}

}  // namespace quorvel
