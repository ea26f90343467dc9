#pragma once
// The files of the repository as the run sees them: the regular files of the
// store's revision with their object ids and sizes, or the tracked and
// untracked, non-ignored files of the working tree.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvel {

class SourceStore;

// One regular file at the store's revision; its texts lie in the listing
// that holds it.
struct TreeEntry {
  std::string_view path;       // the store's root joined with the listed path
  std::string_view object_id;  // hexadecimal, as git prints it
  uint64_t size = 0;           // bytes
};

// The regular files of a revision, in git's order. The entries' texts lie
// in one block of the listing's own, so that a listing of a million files is
// made and freed in a few blocks, not two per file. Not copied: a listing is
// shared once made, and lives while any entry is read.
class TreeListing {
 public:
  TreeListing() = default;
  TreeListing(TreeListing&&) noexcept = default;
  TreeListing& operator=(TreeListing&&) noexcept = default;
  TreeListing(const TreeListing&) = delete;
  TreeListing& operator=(const TreeListing&) = delete;

  // The regular files of `ls-tree -r -z` output (records without sizes:
  // each entry's size is 0), their paths joined onto `root`; malformed
  // records are dropped.
  static TreeListing from_records(std::string_view nul_output, std::string_view root);
  // The same, or none once `stopped` answers true (it is asked every few
  // thousand records): a million records take a good part of a second.
  static std::optional<TreeListing> from_records_unless(std::string_view nul_output, std::string_view root,
                                                        const std::function<bool()>& stopped);

  // Gives entry i the size sizes[i]; an entry whose size is none is dropped.
  void keep_sized(const std::vector<std::optional<uint64_t>>& sizes);

  // The entry of a path (as the entries hold it), or null: a search, since
  // git lists paths in byte order (a listing out of that order is searched
  // through an order of its own).
  const TreeEntry* find(std::string_view path) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const TreeEntry& operator[](size_t i) const { return entries_[i]; }
  std::vector<TreeEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<TreeEntry>::const_iterator end() const { return entries_.end(); }

 private:
  // A string of its own (never moved), so that the views stay put.
  std::unique_ptr<std::string> text_;
  std::vector<TreeEntry> entries_;
  // The entries in path order, when they do not come so (else empty).
  std::vector<uint32_t> order_;

  void note_order();
};

using SharedTreeListing = std::shared_ptr<const TreeListing>;

// The regular files of the store's revision (limited to `paths` when given)
// with their blob ids and sizes, as `ls-tree -r -z -l` lists them (no trees,
// submodules, symbolic links, or blobs git does not have): the tree from
// `ls-tree -r -z`, the sizes from `cat-file --batch-check` children side by
// side. None when no store is given: the listing does not apply and no child
// runs. The whole listing is read once per store and then shared.
std::optional<Result<SharedTreeListing>> run_git_listing(const SourceStore* store,
                                                         const std::vector<std::string>& paths);

// Repository-relative paths: the store's revision listing when there is a
// store, else `ls-files -co --exclude-standard` of the working tree.
Result<std::vector<std::string>> list_files(const SourceStore* store, std::string_view root);

}  // namespace quorvel
