#pragma once
// Reading blobs at a revision: one long-lived `git cat-file --batch` child per
// session serves every read, one request in flight at a time; one
// `git cat-file blob` child per file is the fallback. The reading thread
// drives the child's pipes itself, non-blocking, so no thread is left blocked
// on a child: every wait is bounded by the run's child deadline and cancel
// flag, in steps of at most 100 ms, and a child that fails is killed and the
// next read starts a fresh one.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git/git_error.h"
#include "git/runner.h"
#include "resource/run_state.h"
#include "util/error.h"

namespace quorvel {

struct CatFileLimits {
  static constexpr uint64_t kBlobCap = 16000000;  // decimal, not 16 MiB
  static constexpr size_t kHeaderLimit = 4096;    // header line, LF included
  static constexpr size_t kReadBuffer = 8192;
  static constexpr auto kShutdownGrace = std::chrono::seconds(2);
};

// The output side of a batch child: an 8192-byte buffered reader over a
// non-blocking pipe. Before every read it looks at the bound (cancel flag,
// deadline), and every wait for input lasts at most one slice.
class BatchOutput {
 public:
  explicit BatchOutput(int fd) : fd_(fd) {}

  enum class Fill : uint8_t { Ok, Eof, Error, Stopped };
  struct FillResult {
    Fill kind = Fill::Ok;
    std::string error;          // Error: the operating system's text
    std::optional<Error> stop;  // Stopped: Cancelled or Timeout
  };
  // Makes at least one byte available unless the buffer already holds some.
  FillResult fill(const WaitContext& bound);
  // Reads exactly n bytes into dst, or discards them when dst is null; Eof
  // when the output ends first.
  FillResult read_exact(char* dst, uint64_t n, const WaitContext& bound);

  size_t available() const { return end_ - pos_; }
  const char* data() const { return buf_ + pos_; }
  void consume(size_t n) { pos_ += n; }

 private:
  FillResult read_some(char* dst, size_t cap, size_t& got, const WaitContext& bound);

  int fd_;
  char buf_[CatFileLimits::kReadBuffer];
  size_t pos_ = 0;
  size_t end_ = 0;
};

// One answer of the batch child to one request.
struct BatchResponse {
  enum class Kind : uint8_t {
    Blob,      // `body` holds the blob
    Missing,   // missing, ambiguous, or not a blob
    TooLarge,  // a blob over the cap; `size` is its announced size
    Failed,    // the protocol broke; `failure` says how
    Stopped,   // the bound was reached while waiting; `stop` holds why
    Tree,      // `body` holds the tree and `id` its object id (when trees are kept)
  };
  Kind kind = Kind::Failed;
  std::string body;
  std::string id;
  uint64_t size = 0;
  std::string failure;
  std::optional<Error> stop;
};

// Where the body of a blob goes when it is not kept: piece by piece, in order.
using BodySink = std::function<void(std::string_view)>;

// Reads one response record (header, body, terminator) of `cat-file --batch`.
// With a sink, a blob of any size is handed to it rather than kept (the
// response then holds its size only). With `keep_trees`, a tree within the
// blob cap is kept too (otherwise it reads as Missing). A blob larger than
// `keep_cap` (at most the blob cap counts) is skipped and answers TooLarge.
BatchResponse read_batch_response(BatchOutput& out, const WaitContext& bound, const BodySink* sink = nullptr,
                                  bool keep_trees = false, uint64_t keep_cap = CatFileLimits::kBlobCap);

// One header line of `cat-file --batch` (without its line feed): a missing
// or ambiguous object, or an object of a type and size; an error text
// ("malformed header: ...", "invalid size in header: ...") otherwise.
struct BatchHeader {
  bool missing = false;
  bool blob = false;
  uint64_t size = 0;
  bool tree = false;
};

// One entry of a tree object: its mode and name as git stores them and its
// object id in hexadecimal.
struct TreeObjectEntry {
  std::string mode;
  std::string name;
  std::string id;
};

// The blobs at `revision` of many repository-relative paths, read by one
// `git cat-file --batch` child that is given every request at once (no round
// trip per file). One entry per path, in order: absent for a missing object,
// a non-blob, a blob over the blob cap, or a path the batch protocol cannot
// carry (one with a control character). With `request_of`, a path is asked
// for by the request it returns (a blob id, say), or skipped as missing when
// it returns none. An error when the child fails
// (InvalidRange for a revision that fails the revision check, Timeout,
// Cancelled, a broken response, output over the git output cap).
using BlobRequestOf = std::function<std::optional<std::string>(const std::string& path)>;
Result<std::vector<std::optional<std::string>>> read_blobs_at(std::string_view root, std::string_view revision,
                                                              const std::vector<std::string>& paths,
                                                              const BlobRequestOf& request_of = nullptr);

// The size of each object named by `ids` (hexadecimal object ids), as one
// `git cat-file --batch-check` child gives it; none for an object git does
// not have or a text that is no hexadecimal id (never asked). An error when
// the child fails (Timeout, Cancelled, a broken response, output over the
// git output cap).
Result<std::vector<std::optional<uint64_t>>> object_sizes(std::string_view root, std::span<const std::string_view> ids);

class CatFileSession {
 public:
  // Captures the calling thread's current run context; starts nothing.
  explicit CatFileSession(std::string root);
  ~CatFileSession();
  CatFileSession(const CatFileSession&) = delete;
  CatFileSession& operator=(const CatFileSession&) = delete;

  // The blob named by revision ":" path. The caller holds the session
  // exclusively for the whole call. Errors: InvalidRange, Cancelled,
  // Timeout, Io, MissingObject, BlobTooLarge, and the errors of git_show
  // (the fallback for paths with control characters and broken children).
  Result<std::string> read_at(std::string_view revision, std::string_view path);
  // read_at for many paths at one revision, with the requests pipelined
  // through the child (written ahead while earlier answers are read), so
  // that a read costs no round trip of its own. One answer per path, in
  // order, each the one read_at gives, except that a blob larger than
  // `keep_cap` is not held: it answers BlobTooLarge with its size (which is
  // then at most the blob cap). The paths' blobs that are kept are held
  // together: callers bound the number of paths by what they may hold.
  std::vector<Result<std::string>> read_many_at(std::string_view revision, std::span<const std::string> paths,
                                                uint64_t keep_cap = CatFileLimits::kBlobCap);
  // The blob named by its (possibly abbreviated) hexadecimal id, of any
  // size, handed to `sink` piece by piece and never held whole. Errors as
  // read_at (MissingObject also for an id that is no hexadecimal text), and
  // Protocol when the child breaks midway.
  Result<void> scan_object(std::string_view object_id, const BodySink& sink);
  // The request line that reads the blob at revision ":" path: the id of the
  // object the trees on the way lead to (each tree is read once through this
  // child and kept, so that a path costs no walk of a large directory in git
  // every time; the answer then says whether it is a blob), none when they
  // show there is nothing there, and the revision ":" path text itself when
  // they cannot tell.
  std::optional<std::string> blob_request(std::string_view revision, std::string_view path);

  // Shuts a started child down: its input is closed and it gets up to 2 s
  // (or the time left) to exit before it is killed.
  void close();

  const std::string& root() const { return root_; }
  bool started() const { return state_ != nullptr; }
  // The child's process id while started (tests observe restarts with it).
  pid_t child_pid() const;

  // The bound of a wait begun now (cancel flag and deadline of the thread's
  // current run, else of the captured run context).
  WaitContext child_deadline() const;

 private:
  struct Started;
  Result<std::unique_ptr<Started>> start();
  static void shutdown(std::unique_ptr<Started> state, const WaitContext* bound);
  // One request line for `spec`; `fallback` answers it when the child breaks.
  // With a sink, a blob's body goes to it and the text returned is empty.
  // Errors name the object `name`.
  Result<std::string> request(std::string spec, std::string name,
                              const std::function<Result<std::string>()>& fallback, const BodySink* sink = nullptr);
  // Sends one request line and reads its response. The child stays for the
  // next request unless the exchange stopped (an error) or broke (Failed).
  Result<BatchResponse> exchange(std::string line, const BodySink* sink, bool keep_trees);
  struct Pending;
  // Sends the requests of pending[from..] ahead and reads their answers into
  // `out`. Returns where to go on: the end, or the item after one that the
  // child broke on (answered by the fallback; the next item starts a fresh
  // child).
  size_t pipeline(std::string_view revision, std::vector<Pending>& pending, size_t from, uint64_t keep_cap,
                  std::vector<Result<std::string>>& out);
  struct TreeCache;
  struct TreeListing;
  // The entries of the tree that `spec` names, read once and kept; none
  // when it is no readable tree. `spec` is taken by value: it is often an id
  // held by a kept tree, which making room for this one may drop.
  const TreeListing* tree_at(std::string spec);

  std::string root_;
  bool has_run_context_ = false;
  std::optional<Clock::time_point> captured_deadline_;
  CancelFlagPtr captured_cancel_;
  std::unique_ptr<Started> state_;
  std::unique_ptr<TreeCache> trees_;
};

// One `git cat-file blob` child for one file at a revision; the blob's bytes,
// or BlobTooLarge once it passes the blob cap (the child is killed then, so
// no more than the cap is ever held).
Result<std::string> git_show(std::string_view root, std::string_view revision, std::string_view path);
// git_show decoded as UTF-8 with U+FFFD replacements.
Result<std::string> show_file_text(std::string_view root, std::string_view revision, std::string_view path);

// The GitError inside an engine error of the repository layer, if any.
inline const GitError* git_error_of(const Error& e) { return e.payload_as<GitError>(); }

}  // namespace quorvel
