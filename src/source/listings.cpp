#include "source/listings.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <span>
#include <unordered_map>

#include "git/cat_file.h"
#include "resource/run_state.h"

#include "git/checks.h"
#include "git/diff.h"
#include "resource/env.h"
#include "source/listings_internal.h"
#include "source/source_store.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

std::vector<TreeEntry> parse_tree_records(const std::vector<std::string>& records, std::string_view root) {
  std::vector<TreeEntry> entries;
  entries.reserve(records.size());
  for (const std::string& record : records) {
    size_t tab = record.find('\t');
    if (tab == std::string::npos) continue;
    std::string_view path = std::string_view(record).substr(tab + 1);
    std::vector<std::string_view> fields = split_whitespace(std::string_view(record).substr(0, tab));
    if (fields.size() < 3) continue;
    std::string_view mode = fields[0];
    std::string_view type = fields[1];
    // Regular files only: trees and submodule commits are not blobs, and
    // mode 120000 marks a symbolic link.
    if (type != "blob" || mode == "120000") continue;
    entries.push_back(TreeEntry{join_root(root, path), std::string(fields[2]), 0});
  }
  return entries;
}

namespace {

// Blob ids per `cat-file --batch-check` child, at least: the sizes of a
// large listing are looked up by several children side by side (each reads
// its objects' headers, one at a time), no more than the workers.
constexpr size_t kMinIdsPerSizeCheck = 256;

// Each entry's blob size, looked up once per distinct blob; an entry whose
// blob git does not have is dropped (as `ls-tree -l` shows no size for it).
Result<void> fill_sizes(std::vector<TreeEntry>& entries, std::string_view root) {
  std::vector<std::string> ids;
  std::unordered_map<std::string_view, size_t> id_numbers;
  std::vector<size_t> number_of(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto [it, fresh] = id_numbers.try_emplace(entries[i].object_id, ids.size());
    if (fresh) ids.push_back(entries[i].object_id);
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
      auto part = object_sizes(root, std::span<const std::string>(ids).subspan(begin, end - begin));
      if (!part) {
        failures[p] = part.error();
        return;
      }
      std::copy(part->begin(), part->end(), sizes.begin() + static_cast<std::ptrdiff_t>(begin));
    });
  });
  for (std::optional<Error>& failure : failures)
    if (failure) return std::move(*failure);
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::optional<uint64_t>& size = sizes[number_of[i]];
    if (!size) continue;
    entries[i].size = *size;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
  return {};
}

}  // namespace

std::optional<Result<std::vector<TreeEntry>>> run_git_listing(const SourceStore* store,
                                                              const std::vector<std::string>& paths) {
  if (!store) return std::nullopt;
  // The revision and the filters come from outside: neither may be read as
  // an option nor carry pathspec magic.
  if (Result<void> v = validate_revision(store->revision()); !v) return Result<std::vector<TreeEntry>>(v.error());
  if (!paths.empty()) {
    if (Result<void> v = validate_pathspecs(paths); !v) return Result<std::vector<TreeEntry>>(v.error());
  }
  // The whole listing is asked for by several stages of a run (the universe
  // walk, the corpus's blob ids, impact's indexes): it is read once per store.
  if (paths.empty())
    if (std::shared_ptr<const std::vector<TreeEntry>> kept = store->whole_listing())
      return Result<std::vector<TreeEntry>>(*kept);
  std::vector<std::string> args = {"ls-tree", "-r", "-z", "--end-of-options", store->revision()};
  if (!paths.empty()) {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  Result<std::vector<std::string>> records = run_git_nul_list(store->root(), args);
  if (!records) return Result<std::vector<TreeEntry>>(records.error());
  std::vector<TreeEntry> entries = parse_tree_records(records.value(), store->root());
  if (Result<void> sized = fill_sizes(entries, store->root()); !sized)
    return Result<std::vector<TreeEntry>>(sized.error());
  if (paths.empty()) store->keep_whole_listing(std::make_shared<const std::vector<TreeEntry>>(entries));
  return Result<std::vector<TreeEntry>>(std::move(entries));
}

Result<std::vector<std::string>> list_files(const SourceStore* store, std::string_view root) {
  std::optional<Result<std::vector<TreeEntry>>> listing = run_git_listing(store, {});
  if (!listing) return run_git_nul_list(root, {"ls-files", "-co", "--exclude-standard", "-z"});
  if (!*listing) return listing->error();
  std::vector<std::string> out;
  out.reserve(listing->value().size());
  for (const TreeEntry& entry : listing->value()) {
    std::optional<std::string> rel = path_below_root(root, entry.path, LeadingDot::Dropped);
    if (!rel) continue;
    out.push_back(utf8_lossy(*rel));
  }
  return out;
}

}  // namespace quorvel
