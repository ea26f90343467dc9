#pragma once
// The run's reader of files at one revision, and the readers that every stage
// uses for file bytes and text: through the thread's store when the run reads
// a revision, from the file system otherwise. None of them fails: an
// unreadable file is absent and the limit met is recorded on the run.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/cat_file.h"
#include "resource/run_state.h"
#include "source/listings.h"
#include "util/error.h"
#include "util/paths.h"  // path_below_root: a path below the store's root, as the store keys it

namespace quorvel {

// Binds a repository root to one revision and owns the batch blob reader
// that serves every read at it. Shared by the run and its worker threads;
// reads are serialised by the session mutex.
class SourceStore : public RunBound {
 public:
  SourceStore(std::string root, std::string revision);

  const std::string& root() const { return root_; }
  const std::string& revision() const { return revision_; }

  // The blob at the store's revision of a repository-relative path, under
  // the session mutex. Never throws.
  Result<std::string> read_relative(std::string_view rel_path);
  // The batch request line for the blob of a repository-relative path at the
  // store's revision (its id when the store's trees tell it), none when
  // there is none; see CatFileSession::blob_request.
  std::optional<std::string> blob_request(const std::string& rel_path);

  bool session_started() const;

  // The files (root-joined) that the revision does not hold and that are
  // read from the working tree instead: the untracked files a review of
  // staged changes takes. Given before any read.
  void read_from_work_tree(const std::vector<std::string>& paths);
  bool reads_from_work_tree(std::string_view rel) const;

  // The whole listing of the revision (run_git_listing without paths) once
  // it has been read through this store; none before.
  SharedTreeListing whole_listing() const;
  void keep_whole_listing(SharedTreeListing listing) const;

 private:
  std::string root_;
  std::string revision_;
  mutable std::mutex session_mutex_;
  CatFileSession session_;
  bool poisoned_ = false;  // a read failed fatally while holding the mutex
  std::vector<std::string> work_tree_files_;  // sorted
  mutable std::mutex listing_mutex_;
  mutable SharedTreeListing whole_listing_;
};

struct RevisionReader {
  // A store for the right-hand revision of a two- or three-dot range (HEAD
  // when the right side is empty); none for no range or a single revision.
  // Starts no child.
  static std::shared_ptr<SourceStore> for_range(std::string_view root, std::optional<std::string_view> range);
};

// The thread's source-store override when set, else the store of the
// thread's current run, else none.
std::shared_ptr<SourceStore> current_source_store();

// With a store: the blob at the store's revision (none for a path outside
// its root or a missing object; other failures are recorded on the store's
// run). Without: the working-tree file (none when missing; other failures
// are recorded on the thread's current run).
std::optional<std::string> read_bytes(SourceStore* store, std::string_view path);
// read_bytes with a store, through a session of the caller's own instead
// of the store's (which serves one reader at a time), for readers side by
// side.
std::optional<std::string> read_bytes_through(const SourceStore& store, CatFileSession& session,
                                              std::string_view path);
// read_bytes with current_source_store(), kept only when valid UTF-8.
std::optional<std::string> read_text(std::string_view path);

// Largest working-tree file read_bytes keeps: the batch reader's blob cap, so
// a revision and the working tree agree on which files are too large.
inline constexpr uint64_t kWorkTreeReadCap = 16000000;

}  // namespace quorvel
