#include "git/cat_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <unordered_map>

#include "git/cat_file_internal.h"
#include "git/checks.h"
#include "git/git_text.h"
#include "types/arena_texts.h"
#include "resource/env.h"
#include "util/digest.h"
#include "util/pipe_write.h"
#include "util/text.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;

using PipeStep = BatchOutput::FillResult;

PipeStep step_error(std::string text) {
  PipeStep s;
  s.kind = BatchOutput::Fill::Error;
  s.error = std::move(text);
  return s;
}

PipeStep step_stopped(Error e) {
  PipeStep s;
  s.kind = BatchOutput::Fill::Stopped;
  s.stop = std::move(e);
  return s;
}

// Waits at most one slice for the descriptor to become ready.
std::optional<std::string> wait_ready(int fd, short events, const WaitContext& bound) {
  pollfd p{fd, events, 0};
  int rc = ::poll(&p, 1, static_cast<int>(bound.step().count()));
  if (rc < 0 && errno != EINTR) return os_error_text(errno);
  return std::nullopt;
}

// Writes one request line to the child's (non-blocking) standard input.
PipeStep write_request(int fd, std::string_view line, const WaitContext& bound) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write_without_sigpipe(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return step_error("write failed: " + os_error_text(n == 0 ? EIO : errno));
    }
    if (auto c = bound.check(); !c) return step_stopped(c.error());
    if (auto err = wait_ready(fd, POLLOUT, bound)) return step_error("write failed: " + *err);
  }
  return PipeStep{};
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

BatchResponse failed(std::string text) {
  BatchResponse r;
  r.kind = BatchResponse::Kind::Failed;
  r.failure = std::move(text);
  return r;
}

BatchResponse stopped(Error e) {
  BatchResponse r;
  r.kind = BatchResponse::Kind::Stopped;
  r.stop = std::move(e);
  return r;
}

BatchResponse of_kind(BatchResponse::Kind kind) {
  BatchResponse r;
  r.kind = kind;
  return r;
}

// A failed body or terminator read as a response.
BatchResponse body_failure(const PipeStep& s) {
  switch (s.kind) {
    case BatchOutput::Fill::Stopped: return stopped(*s.stop);
    case BatchOutput::Fill::Eof: return failed("body read failed: unexpected end of file");
    default: return failed("body read failed: " + s.error);
  }
}

// An entry's mode: octal digits only.
std::optional<uint64_t> parse_octal(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Whether a tree's entries are ones that a lookup by name answers as git's
// own walk does: each name non-empty and free of '/', each mode octal, and
// the names strictly in git's order (a directory sorts as if its name ended
// in '/'). Git stops its walk at the first name past the one asked for, so
// in a tree out of that order it misses names that are there.
bool walks_as_git(const std::vector<TreeObjectEntry>& entries) {
  std::string previous;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeObjectEntry& e = entries[i];
    const std::optional<uint64_t> mode = parse_octal(e.mode);
    if (e.name.empty() || e.name.find('/') != std::string::npos || !mode) return false;
    std::string key = e.name;
    if ((*mode & 0170000) == 0040000) key += '/';
    if (i > 0 && !(previous < key)) return false;
    previous = std::move(key);
  }
  return true;
}

}  // namespace

// ---- Output reader ----

BatchOutput::FillResult BatchOutput::read_some(char* dst, size_t cap, size_t& got, const WaitContext& bound) {
  got = 0;
  for (;;) {
    if (auto c = bound.check(); !c) return step_stopped(c.error());
    ssize_t n = ::read(fd_, dst, cap);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return FillResult{};
    }
    if (n == 0) {
      FillResult r;
      r.kind = Fill::Eof;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return step_error(os_error_text(errno));
    if (auto err = wait_ready(fd_, POLLIN, bound)) return step_error(*err);
  }
}

BatchOutput::FillResult BatchOutput::fill(const WaitContext& bound) {
  if (pos_ < end_) return FillResult{};
  pos_ = end_ = 0;
  size_t got = 0;
  FillResult r = read_some(buf_, sizeof buf_, got, bound);
  end_ = got;
  return r;
}

BatchOutput::FillResult BatchOutput::read_exact(char* dst, uint64_t n, const WaitContext& bound) {
  while (n > 0) {
    if (pos_ < end_) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
      if (dst) {
        std::memcpy(dst, buf_ + pos_, take);
        dst += take;
      }
      pos_ += take;
      n -= take;
      continue;
    }
    if (dst && n >= sizeof buf_) {
      // Large bodies go straight into their buffer.
      size_t got = 0;
      FillResult r = read_some(dst, static_cast<size_t>(n), got, bound);
      if (r.kind != Fill::Ok) return r;
      dst += got;
      n -= got;
      continue;
    }
    FillResult r = fill(bound);
    if (r.kind != Fill::Ok) return r;
  }
  return FillResult{};
}

static Result<BatchHeader> parse_batch_header(std::string_view h) {
  if (h.ends_with(" missing") || h.ends_with(" ambiguous")) return BatchHeader{true, false, 0};
  // "<oid> <type> <size>", split at single spaces from the right.
  size_t last = h.rfind(' ');
  if (last == std::string_view::npos) return Error("malformed header: " + std::string(h));
  std::string_view rest = h.substr(0, last);
  size_t prev = rest.rfind(' ');
  std::string_view type = prev == std::string_view::npos ? rest : rest.substr(prev + 1);
  std::optional<uint64_t> size = parse_unsigned_decimal(h.substr(last + 1));
  if (!size) return Error("invalid size in header: " + std::string(h));
  return BatchHeader{false, type == "blob", *size, type == "tree"};
}

std::optional<std::vector<TreeObjectEntry>> parse_tree_object(std::string_view body, size_t id_bytes) {
  // "<mode> <name>" NUL, then the raw id, per entry.
  std::vector<TreeObjectEntry> entries;
  while (!body.empty()) {
    const size_t space = body.find(' ');
    const size_t nul = body.find('\0');
    if (space == std::string_view::npos || nul == std::string_view::npos || space > nul || space == 0 ||
        body.size() - nul - 1 < id_bytes)
      return std::nullopt;
    entries.push_back({std::string(body.substr(0, space)), std::string(body.substr(space + 1, nul - space - 1)),
                       hex_of_bytes(body.substr(nul + 1, id_bytes))});
    body.remove_prefix(nul + 1 + id_bytes);
  }
  return entries;
}

BatchResponse read_batch_response(BatchOutput& out, const WaitContext& bound, const BodySink* sink,
                                  bool keep_trees, uint64_t keep_cap) {
  // Header: up to and including the first line feed, at most 4096 bytes.
  std::string header;
  for (;;) {
    PipeStep s = out.fill(bound);
    if (s.kind == BatchOutput::Fill::Eof) return failed(header.empty() ? "unexpected EOF" : "unterminated header");
    if (s.kind == BatchOutput::Fill::Error) return failed("read failed: " + s.error);
    if (s.kind == BatchOutput::Fill::Stopped) return stopped(*s.stop);
    size_t allowance = CatFileLimits::kHeaderLimit - header.size();
    size_t avail = std::min(out.available(), allowance);
    const void* nl = std::memchr(out.data(), '\n', avail);
    if (nl) {
      size_t take = static_cast<size_t>(static_cast<const char*>(nl) - out.data()) + 1;
      header.append(out.data(), take);
      out.consume(take);
      break;
    }
    header.append(out.data(), avail);
    out.consume(avail);
    if (header.size() >= CatFileLimits::kHeaderLimit) return failed("unterminated header");
  }

  std::string decoded = utf8_lossy(header);
  std::string_view h = trim_trailing_whitespace(decoded);
  Result<BatchHeader> parsed = parse_batch_header(h);
  if (!parsed) return failed(parsed.error().message());
  if (parsed->missing) return of_kind(BatchResponse::Kind::Missing);
  const uint64_t* size = &parsed->size;
  const bool is_blob = parsed->blob;
  BatchResponse r;
  if (keep_trees && parsed->tree && *size <= CatFileLimits::kBlobCap) {
    r.body.resize(static_cast<size_t>(*size));
    PipeStep s = out.read_exact(r.body.data(), *size, bound);
    if (s.kind != BatchOutput::Fill::Ok) return body_failure(s);
    r.kind = BatchResponse::Kind::Tree;
    r.id = std::string(h.substr(0, h.find(' ')));
  } else if (is_blob && sink) {
    // Any size: the body passes through in the reader's buffer-sized pieces.
    for (uint64_t left = *size; left > 0;) {
      if (out.available() == 0) {
        PipeStep s = out.fill(bound);
        if (s.kind != BatchOutput::Fill::Ok) return body_failure(s);
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(left, out.available()));
      (*sink)(std::string_view(out.data(), take));
      out.consume(take);
      left -= take;
    }
    r.kind = BatchResponse::Kind::Blob;
    r.size = *size;
  } else if (is_blob && *size <= std::min(keep_cap, CatFileLimits::kBlobCap)) {
    r.body.resize(static_cast<size_t>(*size));
    PipeStep s = out.read_exact(r.body.data(), *size, bound);
    if (s.kind != BatchOutput::Fill::Ok) return body_failure(s);
    r.kind = BatchResponse::Kind::Blob;
  } else {
    PipeStep s = out.read_exact(nullptr, *size, bound);
    if (s.kind != BatchOutput::Fill::Ok) return body_failure(s);
    r.kind = is_blob ? BatchResponse::Kind::TooLarge : BatchResponse::Kind::Missing;
    r.size = *size;
  }
  char terminator = 0;
  PipeStep t = out.read_exact(&terminator, 1, bound);
  if (t.kind != BatchOutput::Fill::Ok) return body_failure(t);
  if (terminator != '\n') return failed("record terminator missing");
  return r;
}

// ---- Session ----

struct CatFileSession::Started {
  GitChild child;
  UniqueFd input;      // the child's standard input, non-blocking
  UniqueFd output_fd;  // the child's standard output, non-blocking
  BatchOutput output;

  Started(GitChild c, UniqueFd in, UniqueFd out)
      : child(std::move(c)), input(std::move(in)), output_fd(std::move(out)), output(output_fd.get()) {}
};

CatFileSession::CatFileSession(std::string root) : root_(std::move(root)) {
  if (RunPtr run = current_run()) {
    has_run_context_ = true;
    captured_deadline_ = run->child_deadline();
    captured_cancel_ = run->cancel_flag();
  }
}

CatFileSession::~CatFileSession() { close(); }

pid_t CatFileSession::child_pid() const { return state_ ? state_->child.pid() : -1; }

WaitContext CatFileSession::child_deadline() const {
  WaitContext ctx = capture_wait_context();
  if (!current_run() && has_run_context_) {
    ctx.cancel = captured_cancel_;
    if (captured_deadline_ && *captured_deadline_ < ctx.deadline) ctx.deadline = *captured_deadline_;
  }
  return ctx;
}

Result<std::unique_ptr<CatFileSession::Started>> CatFileSession::start() {
  GitCommand cmd = git_command(root_);
  cmd.arg("cat-file").arg("--batch");
  cmd.stdin_mode = ChildStream::Pipe;
  cmd.stdout_mode = ChildStream::Pipe;
  cmd.stderr_mode = ChildStream::Null;
  Result<GitChild> spawned = spawn_git(cmd);
  if (!spawned) return spawned.error();
  GitChild child = std::move(spawned.value());
  UniqueFd in = std::move(child.stdin_pipe);
  UniqueFd out = std::move(child.stdout_pipe);
  if (!in || !out || !set_nonblocking(in.get()) || !set_nonblocking(out.get())) {
    in.reset();
    out.reset();
    kill_process_group(child);
    return GitError::protocol("failed to capture the batch pipes").to_error();
  }
  return std::make_unique<Started>(std::move(child), std::move(in), std::move(out));
}

void CatFileSession::shutdown(std::unique_ptr<Started> state, const WaitContext* bound) {
  // Closing its input makes a healthy child finish and exit by itself.
  state->input.reset();
  bool exited = false;
  if (bound && bound->check().ok()) {
    auto left = bound->deadline - Clock::now();
    auto grace = std::min<Clock::duration>(left, CatFileLimits::kShutdownGrace);
    Result<bool> waited = state->child.wait_for_exit(std::chrono::duration_cast<milliseconds>(grace));
    exited = waited.ok() && waited.value();
  }
  if (!exited) kill_process_group(state->child);
  state->output_fd.reset();
}

void CatFileSession::close() {
  if (!state_) return;
  WaitContext ctx = child_deadline();
  shutdown(std::move(state_), &ctx);
}

Result<std::string> CatFileSession::read_at(std::string_view revision, std::string_view path) {
  if (Result<void> v = validate_revision(revision); !v) return v.error();
  // A request line cannot carry a line break or any other control
  // character: such paths take the one-child-per-file road. Other bytes go
  // as they are: a path is the bytes of its tree entry, UTF-8 or not.
  if (has_control_cp(path)) return git_show(root_, revision, path);

  std::string spec;
  spec.reserve(revision.size() + 1 + path.size() + 1);
  spec.append(revision).append(":").append(path);
  std::optional<std::string> line = blob_request(revision, path);
  if (!line) return GitError::missing_object(std::move(spec)).to_error();
  return request(std::move(*line), std::move(spec), [&] { return git_show(root_, revision, path); });
}

struct CatFileSession::Pending {
  size_t index;      // the path's place in the answers
  std::string line;  // the request line, its line feed included
  std::string spec;  // revision ":" path, which errors name
  std::string path;  // the path as given, for the fallback
};

std::vector<Result<std::string>> CatFileSession::read_many_at(std::string_view revision,
                                                              std::span<const std::string> paths, uint64_t keep_cap) {
  std::vector<Result<std::string>> out(paths.size(), Result<std::string>(GitError::protocol("not read").to_error()));
  if (Result<void> v = validate_revision(revision); !v) {
    for (auto& answer : out) answer = v.error();
    return out;
  }
  // The trees are walked first (through the child, one exchange per tree
  // not yet kept); then the blob requests go out together.
  std::vector<Pending> pending;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (has_control_cp(paths[i])) {
      out[i] = git_show(root_, revision, paths[i]);
      continue;
    }
    std::string spec;
    spec.reserve(revision.size() + 1 + paths[i].size());
    spec.append(revision).append(":").append(paths[i]);
    std::optional<std::string> line = blob_request(revision, paths[i]);
    if (!line) {
      out[i] = GitError::missing_object(std::move(spec)).to_error();
      continue;
    }
    line->push_back('\n');
    pending.push_back(Pending{i, std::move(*line), std::move(spec), paths[i]});
  }
  for (size_t next = 0; next < pending.size();) next = pipeline(revision, pending, next, keep_cap, out);
  return out;
}

size_t CatFileSession::pipeline(std::string_view revision, std::vector<Pending>& pending, size_t from,
                                uint64_t keep_cap, std::vector<Result<std::string>>& out) {
  const size_t end = pending.size();
  WaitContext bound = child_deadline();
  if (Result<void> c = bound.check(); !c) {
    for (size_t k = from; k < end; ++k) out[pending[k].index] = c.error();
    return end;
  }
  std::unique_ptr<Started> state = std::move(state_);
  if (!state) {
    auto started = start();
    if (!started) {
      out[pending[from].index] = started.error();
      return from + 1;
    }
    state = std::move(started.value());
  }
  // The child stops reading requests while its answers fill the pipe, so
  // requests are written only as far as the pipe takes them without
  // waiting; a wait to write happens only when every request written has
  // been answered, when the child is sure to be reading.
  const int fd = state->input.get();
  size_t written = from;  // requests written whole
  size_t offset = 0;      // bytes of pending[written].line written
  auto broke = [&](size_t at) {
    shutdown(std::move(state), nullptr);
    const Pending& p = pending[at];
    out[p.index] = git_show(root_, revision, p.path);
    return at + 1;
  };
  for (size_t answered = from; answered < end; ++answered) {
    while (written < end) {
      const std::string& line = pending[written].line;
      ssize_t n = write_without_sigpipe(fd, line.data() + offset, line.size() - offset);
      if (n > 0) {
        offset += static_cast<size_t>(n);
        if (offset == line.size()) {
          ++written;
          offset = 0;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return broke(answered);
    }
    if (written == answered) {
      const std::string& line = pending[written].line;
      PipeStep w = write_request(fd, std::string_view(line).substr(offset), bound);
      if (w.kind == BatchOutput::Fill::Stopped) {
        shutdown(std::move(state), nullptr);
        for (size_t k = answered; k < end; ++k) out[pending[k].index] = *w.stop;
        return end;
      }
      if (w.kind != BatchOutput::Fill::Ok) return broke(answered);
      ++written;
      offset = 0;
    }
    BatchResponse r = read_batch_response(state->output, bound, nullptr, false, keep_cap);
    Pending& p = pending[answered];
    switch (r.kind) {
      case BatchResponse::Kind::Blob: out[p.index] = std::move(r.body); break;
      case BatchResponse::Kind::Missing: out[p.index] = GitError::missing_object(std::move(p.spec)).to_error(); break;
      case BatchResponse::Kind::TooLarge:
        out[p.index] = GitError::blob_too_large(r.size, std::move(p.spec)).to_error();
        break;
      case BatchResponse::Kind::Stopped:
        shutdown(std::move(state), nullptr);
        for (size_t k = answered; k < end; ++k) out[pending[k].index] = *r.stop;
        return end;
      default: return broke(answered);
    }
  }
  state_ = std::move(state);
  return end;
}

// A tree's entries by name (a file before a directory of the same name, as
// in git's own walk), kept with their texts in the listing's arena: a large
// tree is freed in a few blocks, not in a node and an id per entry.
struct CatFileSession::TreeListing {
  struct Entry {
    std::string_view mode, id;
  };
  using Table = std::pmr::unordered_map<std::string_view, Entry>;

  explicit TreeListing(const std::vector<TreeObjectEntry>& entries) : table(arena_table<Table>(arena)) {
    table.reserve(entries.size());
    for (const TreeObjectEntry& e : entries)
      if (!table.count(e.name))
        table.emplace(keep_text(arena, e.name), Entry{keep_text(arena, e.mode), keep_text(arena, e.id)});
  }
  TreeListing(const TreeListing&) = delete;
  TreeListing& operator=(const TreeListing&) = delete;

  const Entry* find(std::string_view name) const {
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
  }

  Arena arena;  // declared first: it outlives the table
  Table& table;
};

// Trees read by blob_request: the root tree of each revision under its
// "revision:" request, other trees under their ids, and a null listing for
// a request that gave no tree to walk. Dropped whole past a budget on what
// they hold in memory (several times a tree object's own bytes), so a long
// session holds no more than that; a tree that alone exceeds it is not
// walked (git reads its paths by revision:path).
struct CatFileSession::TreeCache {
  static constexpr size_t kByteBudget = 64u << 20;
  // A map node with its key, entry and hash bucket, beside the strings'
  // own bytes.
  static constexpr size_t kEntryCost = 192;
  std::unordered_map<std::string, std::unique_ptr<const TreeListing>> trees;
  size_t bytes = 0;

  const TreeListing* keep(std::string spec, std::unique_ptr<const TreeListing> listing, size_t cost) {
    cost += kEntryCost + spec.size();
    if (bytes + cost > kByteBudget) {
      trees.clear();
      bytes = 0;
    }
    bytes += cost;
    return trees.insert_or_assign(std::move(spec), std::move(listing)).first->second.get();
  }
};

const CatFileSession::TreeListing* CatFileSession::tree_at(std::string spec) {
  if (!trees_) trees_ = std::make_unique<TreeCache>();
  if (auto it = trees_->trees.find(spec); it != trees_->trees.end()) return it->second.get();
  Result<BatchResponse> r = exchange(spec, nullptr, true);
  // A read that stopped may work later. One that broke is not tried again:
  // git dies on a corrupt tree, so each path read would cost a child more
  // than asking by revision:path, which this tree's paths then do.
  if (!r) return nullptr;
  if (r->kind == BatchResponse::Kind::Failed) return trees_->keep(std::move(spec), nullptr, 0);
  std::optional<std::vector<TreeObjectEntry>> entries;
  if (r->kind == BatchResponse::Kind::Tree && (r->id.size() == 40 || r->id.size() == 64))
    entries = parse_tree_object(r->body, r->id.size() / 2);
  if (!entries || !walks_as_git(*entries)) return trees_->keep(std::move(spec), nullptr, 0);
  size_t cost = 0;
  for (const TreeObjectEntry& e : *entries)
    cost += TreeCache::kEntryCost + 2 * e.name.size() + e.id.size() + e.mode.size();
  if (cost > TreeCache::kByteBudget) return trees_->keep(std::move(spec), nullptr, 0);
  return trees_->keep(std::move(spec), std::make_unique<const TreeListing>(*entries), cost);
}

std::optional<std::string> CatFileSession::blob_request(std::string_view revision, std::string_view path) {
  std::string spec = std::string(revision) + ":" + std::string(path);
  // Only plain paths are walked here: no empty, "." or ".." step, no colon
  // and nothing a request line cannot carry. Nor a revision with a colon:
  // git splits "revision:path" at its first colon, so "HEAD:x" and "f"
  // name HEAD's "x:f", not the file "f" of the tree "HEAD:x:".
  if (path.empty() || has_control_cp(path) || path.find(':') != std::string_view::npos ||
      revision.find(':') != std::string_view::npos)
    return spec;
  const std::vector<std::string_view> steps = split_every(path, '/');
  for (std::string_view step : steps)
    if (step.empty() || step == "." || step == "..") return spec;
  const TreeListing* tree = tree_at(std::string(revision) + ":");
  for (size_t i = 0; tree; ++i) {
    const TreeListing::Entry* e = tree->find(steps[i]);
    if (!e) return std::nullopt;
    const std::optional<uint64_t> mode = parse_octal(e->mode);
    if (!mode) return spec;
    const uint64_t type = *mode & 0170000;
    // The last step names its object whatever the mode says (git reads it
    // by its id, and a submodule or tree entry may name a blob); git then
    // checks that the object is a blob.
    if (i + 1 == steps.size()) return std::string(e->id);
    if (type != 0040000) return std::nullopt;
    tree = tree_at(std::string(e->id));
  }
  return spec;
}

Result<void> CatFileSession::scan_object(std::string_view object_id, const BodySink& sink) {
  if (object_id.size() < 4 || object_id.size() > 64 || !is_hex_text(object_id))
    return GitError::missing_object(std::string(object_id)).to_error();
  auto r = request(
      std::string(object_id), std::string(object_id),
      [&]() -> Result<std::string> {
        return GitError::protocol("the reader broke while streaming " + std::string(object_id)).to_error();
      },
      &sink);
  if (!r) return r.error();
  return ok_result();
}

Result<std::string> CatFileSession::request(std::string spec, std::string name,
                                            const std::function<Result<std::string>()>& fallback,
                                            const BodySink* sink) {
  Result<BatchResponse> r = exchange(std::move(spec), sink, false);
  if (!r) return r.error();
  switch (r->kind) {
    case BatchResponse::Kind::Blob: return std::move(r->body);
    case BatchResponse::Kind::Missing: return GitError::missing_object(std::move(name)).to_error();
    case BatchResponse::Kind::TooLarge: return GitError::blob_too_large(r->size, std::move(name)).to_error();
    default: break;
  }
  // The protocol broke (the child is gone and the next read starts a new
  // one): a child of its own answers this read.
  return fallback();
}

Result<BatchResponse> CatFileSession::exchange(std::string spec, const BodySink* sink, bool keep_trees) {
  WaitContext bound = child_deadline();
  if (Result<void> c = bound.check(); !c) return c.error();

  std::unique_ptr<Started> state = std::move(state_);
  if (!state) {
    auto started = start();
    if (!started) return started.error();
    state = std::move(started.value());
  }

  spec.push_back('\n');
  PipeStep w = write_request(state->input.get(), spec, bound);
  spec.pop_back();
  if (w.kind == BatchOutput::Fill::Stopped) {
    shutdown(std::move(state), nullptr);
    return *w.stop;
  }
  if (w.kind != BatchOutput::Fill::Ok) {
    shutdown(std::move(state), nullptr);
    return failed("write failed");
  }

  BatchResponse r = read_batch_response(state->output, bound, sink, keep_trees);
  if (r.kind == BatchResponse::Kind::Stopped) {
    shutdown(std::move(state), nullptr);
    return *r.stop;
  }
  if (r.kind == BatchResponse::Kind::Failed)
    shutdown(std::move(state), nullptr);
  else
    state_ = std::move(state);
  return r;
}

// ---- One child per file ----

namespace {

// The announced size of an object, or none when git cannot tell.
std::optional<uint64_t> object_size(std::string_view root, const std::string& spec) {
  Result<std::string> out = run_git(root, {"cat-file", "-s", "--end-of-options", spec});
  if (!out) return std::nullopt;
  return parse_unsigned_decimal(trim_whitespace(out.value()));
}

}  // namespace

Result<std::string> git_show(std::string_view root, std::string_view revision, std::string_view path) {
  if (Result<void> v = validate_revision(revision); !v) return v.error();
  std::string spec = std::string(revision) + ":" + std::string(path);
  // An argument cannot carry a NUL byte (it would cut the path short), and
  // no tree entry has one in its name.
  if (spec.find('\0') != std::string::npos) return GitError::missing_object(spec).to_error();
  // Only a blob, byte for byte: no diff, no text conversion, no signature,
  // and never more than the blob cap held in memory.
  GitCommand cmd = git_command(root);
  cmd.add_args({"cat-file", "blob", "--end-of-options", spec});
  cmd.stdin_mode = ChildStream::Null;
  cmd.stdout_mode = ChildStream::Pipe;
  cmd.stderr_mode = ChildStream::Pipe;
  cmd.stdout_cap = CatFileLimits::kBlobCap;
  Result<GitOutput> out = run_git_output(cmd, StartFailure::Io);
  if (!out) return out.error();
  if (out->stdout_over_cap) {
    uint64_t size = object_size(root, spec).value_or(CatFileLimits::kBlobCap + 1);
    return GitError::blob_too_large(size, std::move(spec)).to_error();
  }
  if (!out->success()) return git_failure_error(root, {"cat-file"}, utf8_lossy(out->stderr_data)).to_error();
  return std::move(out->stdout_data);
}

Result<std::string> show_file_text(std::string_view root, std::string_view revision, std::string_view path) {
  Result<std::string> bytes = git_show(root, revision, path);
  if (!bytes) return bytes.error();
  if (is_valid_utf8(bytes.value())) return std::move(bytes.value());
  return utf8_lossy(bytes.value());
}

namespace {

// The output of one `git cat-file <mode>` child given all its requests at
// once; an error when it fails or its output passes the cap.
Result<std::string> run_batch_child(std::string_view root, const char* mode, const std::string& input) {
  GitCommand cmd = git_command(root);
  cmd.add_args({"cat-file", mode});
  cmd.stdin_mode = ChildStream::Pipe;
  Result<GitOutput> run = run_git_output(cmd, StartFailure::Io, input);
  if (!run) return run.error();
  if (run->stdout_over_cap) return git_output_cap_error(cmd.args, cmd.stdout_cap).to_error();
  if (!run->success()) return git_failure_error(root, cmd.args, run->stderr_data).to_error();
  return std::move(run->stdout_data);
}

// The header of a batch child's next record, read from `data` at `pos`
// (moved past the header's line).
Result<BatchHeader> next_batch_header(std::string_view data, size_t& pos) {
  const size_t nl = data.find('\n', pos);
  if (nl == std::string_view::npos) return GitError::protocol("unterminated header").to_error();
  Result<BatchHeader> header = parse_batch_header(trim_trailing_whitespace(data.substr(pos, nl - pos)));
  if (!header) return GitError::protocol(header.error().message()).to_error();
  pos = nl + 1;
  return header;
}

}  // namespace

Result<std::vector<std::optional<uint64_t>>> object_sizes(std::string_view root, std::span<const std::string_view> ids) {
  std::vector<std::optional<uint64_t>> out(ids.size());
  std::string input;
  std::vector<size_t> asked;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!is_hex_text(ids[i])) continue;
    input += ids[i];
    input += '\n';
    asked.push_back(i);
  }
  if (asked.empty()) return out;
  Result<std::string> run = run_batch_child(root, "--batch-check", input);
  if (!run) return run.error();
  std::string_view data = *run;
  size_t pos = 0;
  for (size_t index : asked) {
    Result<BatchHeader> header = next_batch_header(data, pos);
    if (!header) return header.error();
    if (!header->missing) out[index] = header->size;
  }
  return out;
}

Result<std::vector<std::optional<std::string>>> read_blobs_at(std::string_view root, std::string_view revision,
                                                              const std::vector<std::string>& paths,
                                                              const BlobRequestOf& request_of) {
  if (Result<void> ok = validate_revision(revision); !ok) return ok.error();
  std::vector<std::optional<std::string>> out(paths.size());
  std::string input;
  std::vector<size_t> asked;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty() || has_control_cp(paths[i])) continue;
    if (request_of) {
      std::optional<std::string> line = request_of(paths[i]);
      if (!line) continue;
      input += *line;
    } else {
      input.append(revision);
      input += ':';
      input += paths[i];
    }
    input += '\n';
    asked.push_back(i);
  }
  if (asked.empty()) return out;
  Result<std::string> run = run_batch_child(root, "--batch", input);
  if (!run) return run.error();
  std::string_view data = *run;
  size_t pos = 0;
  for (size_t index : asked) {
    Result<BatchHeader> header = next_batch_header(data, pos);
    if (!header) return header.error();
    if (header->missing) continue;
    if (header->size + 1 > data.size() - pos || data[pos + header->size] != '\n')
      return GitError::protocol("record terminator missing").to_error();
    if (header->blob && header->size <= CatFileLimits::kBlobCap) out[index] = std::string(data.substr(pos, header->size));
    pos += header->size + 1;
  }
  return out;
}

}  // namespace quorvel
