#include "source/listings.h"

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
    if (fields.size() < 4) continue;
    std::string_view mode = fields[0];
    std::string_view type = fields[1];
    std::optional<uint64_t> size = parse_unsigned_decimal(fields[3]);
    if (!size) continue;
    // Regular files only: trees and submodule commits are not blobs, and
    // mode 120000 marks a symbolic link.
    if (type != "blob" || mode == "120000") continue;
    entries.push_back(TreeEntry{join_root(root, path), std::string(fields[2]), *size});
  }
  return entries;
}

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
  std::vector<std::string> args = {"ls-tree", "-r", "-z", "-l", "--end-of-options", store->revision()};
  if (!paths.empty()) {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  Result<std::vector<std::string>> records = run_git_nul_list(store->root(), args);
  if (!records) return Result<std::vector<TreeEntry>>(records.error());
  std::vector<TreeEntry> entries = parse_tree_records(records.value(), store->root());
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
