/*
 * Turns a path into file bytes, taken from one git revision or from the working tree, and turns a
 * failed read into an absent file, noting a limit on a run where one applies. A read with a store
 * first maps the path below the store's root, then looks it up among the files set aside for the
 * working tree, and only then asks a git session. The store's own session and its poisoned flag
 * are shared by threads under one mutex, and the whole listing has a mutex of its own. The set of
 * working-tree files has no lock, so it must be complete before readers start.
 */
#include "source/source_store.h"

#include <algorithm>

#include "git/range.h"
#include "source/file_text.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

// The limit a failed read at a revision records on the run; none for a
// missing object, which is simply absent.
std::optional<LimitReason> read_failure_reason(const Error& e) {
  // An error that is no GitError still counts as a failed read, so only a missing object passes
  // without a limit.
  const GitError* g = git_error_of(e);
  if (!g) return LimitReason::ReadFailed;
  switch (g->kind()) {
    case GitError::Kind::MissingObject: return std::nullopt;
    case GitError::Kind::Timeout: return LimitReason::Deadline;
    case GitError::Kind::Cancelled: return LimitReason::Cancelled;
    case GitError::Kind::BlobTooLarge: return LimitReason::FileTooLarge;
    default: return LimitReason::ReadFailed;
  }
}

void note_on(const RunPtr& run, LimitReason reason) {
  if (run) run->note_limit(reason);
}

std::optional<std::string> read_work_tree_bytes(std::string_view path) {
  FileRead r = read_regular_file(std::string(path), kWorkTreeReadCap);
  switch (r.status) {
    case FileRead::Status::Ok: return as_git_reads_work_tree(std::string(path), std::move(r.bytes));
    case FileRead::Status::Absent: return std::nullopt;
    case FileRead::Status::TooLarge: note_on(current_run(), LimitReason::FileTooLarge); return std::nullopt;
    case FileRead::Status::Failed: note_on(current_run(), LimitReason::ReadFailed); return std::nullopt;
  }
  return std::nullopt;
}

// The blob of `path` at the store's revision, read by `read(rel_path)`.
template <class Read>
std::optional<std::string> read_store_bytes(const SourceStore& store, std::string_view path, Read&& read) {
  // A path outside the store's root is absent, and starts no child.
  std::optional<std::string> rel = path_below_root(store.root(), path, LeadingDot::Dropped);
  if (!rel) return std::nullopt;
  // The relative path is only the lookup key here; the file itself is opened by the path the
  // caller gave. This test comes before the session read, so a listed file never reaches git.
  if (store.reads_from_work_tree(*rel)) return read_work_tree_bytes(path);
  Result<std::string> bytes = read(*rel);
  if (bytes) return std::move(bytes.value());
  if (std::optional<LimitReason> reason = read_failure_reason(bytes.error())) note_on(store.bound_run(), *reason);
  return std::nullopt;
}

}  // namespace

// The session is built from the member root_, since the parameter has been moved from by then.
// This holds only while root_ is declared before session_ in the class.
SourceStore::SourceStore(std::string root, std::string revision)
    : root_(std::move(root)), revision_(std::move(revision)), session_(root_) {}

Result<std::string> SourceStore::read_relative(std::string_view rel_path) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (poisoned_) return GitError::protocol("a reader panicked").to_error();
  try {
    return session_.read_at(revision_, rel_path);
  } catch (...) {
    // A read that failed fatally leaves the session suspect: every later
    // read through this store fails the same way.
    poisoned_ = true;
    return GitError::protocol("a reader panicked").to_error();
  }
}

// The plain form, such as "HEAD:src/a.c" for revision HEAD, is the answer whenever the session
// cannot be asked or throws, so the caller still gets a usable request line.
std::optional<std::string> SourceStore::blob_request(const std::string& rel_path) {
  std::string plain = revision_ + ":" + rel_path;
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (poisoned_) return plain;
  try {
    return session_.blob_request(revision_, rel_path);
  } catch (...) {
    return plain;
  }
}

SharedTreeListing SourceStore::whole_listing() const {
  std::lock_guard<std::mutex> lock(listing_mutex_);
  return whole_listing_;
}

void SourceStore::keep_whole_listing(SharedTreeListing listing) const {
  std::lock_guard<std::mutex> lock(listing_mutex_);
  // The first listing kept stays for good: when two threads both read the listing, the later one
  // is dropped and whole_listing() goes on giving the same object.
  if (!whole_listing_) whole_listing_ = std::move(listing);
}

bool SourceStore::session_started() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return session_.started();
}

void SourceStore::read_from_work_tree(const std::vector<std::string>& paths) {
  std::vector<std::string> rels;
  rels.reserve(paths.size());
  // These keys must have the same form as the relative paths that read_store_bytes looks up,
  // because the lookup compares the strings exactly.
  for (const std::string& p : paths) rels.push_back(relative_to_root(root_, p));
  // reads_from_work_tree does a binary search, which needs this order.
  std::sort(rels.begin(), rels.end());
  rels.erase(std::unique(rels.begin(), rels.end()), rels.end());
  // Replaces the set of an earlier call rather than adding to it.
  work_tree_files_ = std::move(rels);
}

bool SourceStore::reads_from_work_tree(std::string_view rel) const {
  return std::binary_search(work_tree_files_.begin(), work_tree_files_.end(), rel);
}

std::shared_ptr<SourceStore> RevisionReader::for_range(std::string_view root, std::optional<std::string_view> range) {
  if (!range) return nullptr;
  std::optional<SplitRange> split = split_diff_range(*range);
  if (!split) return nullptr;
  return std::make_shared<SourceStore>(std::string(root), split->right);
}

std::shared_ptr<SourceStore> current_source_store() {
  // An override set to "no store" means the working tree, not the run's store.
  if (thread_source_store_override_set()) return thread_source_store_override();
  if (RunPtr run = current_run()) return run->source_store();
  return nullptr;
}

std::optional<std::string> read_bytes(SourceStore* store, std::string_view path) {
  try {
    if (!store) return read_work_tree_bytes(path);
    return read_store_bytes(*store, path, [&](std::string_view rel) { return store->read_relative(rel); });
  } catch (...) {
    // Reading never raises.
    try {
      // Recording the limit may itself throw, hence the inner try: whatever happens, the caller
      // sees an absent file.
      note_on(store ? store->bound_run() : current_run(), LimitReason::ReadFailed);
    } catch (...) {
    }
    return std::nullopt;
  }
}

std::optional<std::string> read_bytes_through(const SourceStore& store, CatFileSession& session,
                                              std::string_view path) {
  try {
    // The store's mutex is not taken, so readers with a session each do not wait for one another;
    // nothing here guards the session passed in, so two threads must not share one at the same
    // time.
    return read_store_bytes(store, path, [&](std::string_view rel) { return session.read_at(store.revision(), rel); });
  } catch (...) {
    // Reading never raises; the session may be left midway, so it is closed
    // (a later read starts a fresh child).
    try {
      session.close();
      note_on(store.bound_run(), LimitReason::ReadFailed);
    } catch (...) {
    }
    return std::nullopt;
  }
}

std::optional<std::string> read_text(std::string_view path) {
  std::shared_ptr<SourceStore> store = current_source_store();
  // The local shared pointer keeps the store alive during the read; when it is null, the working
  // tree is read.
  std::optional<std::string> bytes = read_bytes(store.get(), path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace quorvel
