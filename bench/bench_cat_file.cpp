// Batch blob reader benchmark: reads every regular file of a large repository
// at two revisions through CatFileSession, and the same requests through
// `git cat-file --batch` driven directly (one request in flight, as the
// session does, and fully pipelined as git's best case). Prints the times and
// the ratios.
//
// Usage: quorvel_bench_cat_file [--rounds N] [--keep] [--loose] [--repo DIR]
//                               [--only session|direct|pipelined] [SOURCE_DIR...]
// The repository is built in a temporary directory from copies of the source
// directories (default: the Python standard library and /usr/include), with
// three commits, and packed by `git gc` unless --loose is given (loose
// objects make git's own work per blob small, so the reader's overhead
// shows).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "git/cat_file.h"

// Times three ways of reading the same blobs from one git repository and checks that they deliver
// the same number of bytes. main builds a repository or takes an existing one, lists the paths at
// two revisions and turns them into one request list that is replayed in each round. Each reader
// starts its own session or git process inside the timed call and returns a byte total. The direct
// readers share spawn, Reader and read_response, which must consume the responses strictly in
// request order. A disagreement between the totals makes the exit code 1.
extern char** environ;

namespace fs = std::filesystem;
using quorvel::CatFileSession;
using Clock = std::chrono::steady_clock;

namespace {

// A plain handle without a destructor: whoever calls spawn must close the descriptors and reap the
// process. in stays -1 when no stdin pipe was asked for.
struct Child {
  pid_t pid = -1;
  int in = -1;   // child's stdin (write end)
  int out = -1;  // child's stdout (read end)
};

Child spawn(const std::vector<std::string>& argv, const std::string& cwd, bool want_stdin) {
  int out_fds[2];
  int in_fds[2] = {-1, -1};
  // Close-on-exec removes the original pipe ends from the child, while the copies made by dup2
  // stay open. Otherwise the child would hold a write end of its own stdin and would not see end
  // of file when the parent closes it.
  if (::pipe2(out_fds, O_CLOEXEC) != 0 || (want_stdin && ::pipe2(in_fds, O_CLOEXEC) != 0)) std::abort();
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which stay alive through the spawn call. The list
  // must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fds[1], STDOUT_FILENO);
  if (want_stdin)
    posix_spawn_file_actions_adddup2(&fa, in_fds[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child's error messages are dropped, so on failure run can only name the command.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Changes directory in the child alone, so the working directory of the benchmark stays as it
  // is.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  Child c;
  if (::posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_fds[1]);
  // The parent's copy of the write end is closed above, so reads from this end reach end of file
  // once the child is gone. With that copy open, the read loop in run would wait forever.
  c.out = out_fds[0];
  if (want_stdin) {
    ::close(in_fds[0]);
    c.in = in_fds[1];
  }
  return c;
}

// Returns the raw wait status, which needs WIFEXITED and WEXITSTATUS to be read. A wait
// interrupted by a signal is retried.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string run(const std::vector<std::string>& argv, const std::string& cwd) {
  Child c = spawn(argv, cwd, false);
  std::string out;
  char buf[65536];
  ssize_t n;
  // Output is drained before the child is reaped. In the reverse order, a child that fills the
  // pipe would block on its write while the parent waits for it to exit.
  while ((n = ::read(c.out, buf, sizeof buf)) != 0) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(c.out);
  // Any failed command ends the whole benchmark, so callers can use the output without checking a
  // status.
  if (int st = reap(c.pid); !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string line;
    for (const auto& a : argv) line += " " + a;
    std::fprintf(stderr, "command failed:%s\n", line.c_str());
    std::exit(1);
  }
  return out;
}

std::string git(const std::string& root, std::vector<std::string> args) {
  // The -c options must come before the subcommand, hence the insertion at the front. The identity
  // lets commits work without a user configuration, signing is off so that no key is needed, and
  // gc.auto=0 stops git from packing by itself, which would spoil a --loose run.
  args.insert(args.begin(), {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com", "-c",
                             "commit.gpgsign=false", "-c", "gc.auto=0"});
  return run(args, root);
}

// Copies regular files and directories, skipping caches and installed
// packages.
void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (it->is_directory(ec) && !it->is_symlink(ec) &&
        (name == "__pycache__" || name == "site-packages" || name == ".git")) {
      // Skipping the entry is not enough: without this call the iterator would still descend into
      // the directory.
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so a link to a regular file passes it and needs the separate
    // symlink test.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // Keeps the layout below the source: with from = /usr/include, the file
    // /usr/include/sys/stat.h lands in to/sys/stat.h.
    fs::path dst = to / fs::relative(p, from, ec);
    fs::create_directories(dst.parent_path(), ec);
    // A file that cannot be copied is left out without a message; the commit takes whatever
    // arrived.
    fs::copy_file(p, dst, fs::copy_options::overwrite_existing, ec);
  }
}

std::vector<std::string> list_blobs(const std::string& root, const std::string& rev) {
  // With -z each record ends in a NUL and paths are not quoted, so unusual names come through
  // unchanged. A record reads "mode type id", a tab, then the path.
  std::string out = git(root, {"ls-tree", "-r", "-z", rev});
  std::vector<std::string> specs;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\0', pos);
    std::string rec = out.substr(pos, end - pos);
    pos = end + 1;
    // Mode 120000 marks a symbolic link, and entries that are not blobs, such as submodule
    // commits, have no file content to read.
    if (rec.rfind("120000 ", 0) == 0 || rec.find(" blob ") == std::string::npos) continue;
    std::string path = rec.substr(rec.find('\t') + 1);
    // The batch protocol takes one request per line, so a path with a newline would be split into
    // two requests and put the responses out of step.
    if (path.find('\n') != std::string::npos) continue;
    specs.push_back(path);
  }
  return specs;
}

struct Request {
  std::string rev;
  std::string path;
};

// ---- The three readers ----

uint64_t read_with_session(const std::string& root, const std::vector<Request>& reqs) {
  // The session is created and destroyed inside the timed call, as the direct readers start and
  // reap their git process inside theirs.
  CatFileSession session(root);
  uint64_t bytes = 0;
  for (const Request& r : reqs) {
    auto got = session.read_at(r.rev, r.path);
    // A failed read adds nothing, in line with read_response, which returns 0 for a missing or
    // oversized blob.
    if (got.ok()) bytes += got.value().size();
  }
  return bytes;
}

// Buffered input over a descriptor it does not own. The unread bytes are those from pos up to end,
// and line and bytes both take from them first, so headers and bodies can alternate on one stream.
struct Reader {
  int fd;
  std::vector<char> buf = std::vector<char>(65536);
  size_t pos = 0, end = 0;
  // Reads only when the buffer is used up, so unread bytes are not overwritten. False means end of
  // file or an error.
  bool fill() {
    if (pos < end) return true;
    ssize_t n;
    do n = ::read(fd, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    pos = 0;
    end = static_cast<size_t>(n);
    return true;
  }
  bool line(std::string& out) {
    out.clear();
    for (;;) {
      if (!fill()) return false;
      char* nl = static_cast<char*>(std::memchr(buf.data() + pos, '\n', end - pos));
      if (nl) {
        out.append(buf.data() + pos, nl);
        pos = static_cast<size_t>(nl - buf.data()) + 1;
        return true;
      }
      // No newline in the buffer yet: keep this part of the line and refill, so a header may span
      // several reads.
      out.append(buf.data() + pos, buf.data() + end);
      pos = end;
    }
  }
  // Takes what is buffered, then reads the rest straight into out without a second copy. For n =
  // 100001 with 30000 bytes buffered, 30000 are copied and the other 70001 are read directly.
  bool bytes(std::string& out, size_t n) {
    out.resize(n);
    size_t done = 0;
    while (done < n) {
      if (pos < end) {
        size_t take = std::min(n - done, end - pos);
        std::memcpy(out.data() + done, buf.data() + pos, take);
        pos += take;
        done += take;
        continue;
      }
      // Asks for no more than the bytes still due, so the next header stays in the pipe for line.
      ssize_t k = ::read(fd, out.data() + done, n - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      done += static_cast<size_t>(k);
    }
    return true;
  }
};

// One response: returns the blob size (0 for missing), counting only blobs
// within the session's cap so that the totals compare.
uint64_t read_response(Reader& rd, std::string& header, std::string& body) {
  if (!rd.line(header)) std::abort();
  // A missing object is answered by this header alone; trying to read a body would swallow the
  // next response.
  if (header.size() >= 8 && header.compare(header.size() - 8, 8, " missing") == 0) return 0;
  // The size is the last field of "id type size", so a header ending in " blob 1234" gives 1234.
  uint64_t size = std::strtoull(header.c_str() + header.rfind(' ') + 1, nullptr, 10);
  // The extra byte is the newline git writes after the content. Left unread, it would be taken as
  // an empty header for the next request.
  if (!rd.bytes(body, size + 1)) std::abort();
  // An oversized blob has still been read in full above, which keeps the stream in step; only its
  // size is left out of the total.
  return size <= quorvel::CatFileLimits::kBlobCap ? size : 0;
}

// A pipe may accept only part of the data, so the loop continues from the first unwritten byte.
void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

uint64_t read_direct_one_in_flight(const std::string& root, const std::vector<Request>& reqs) {
  Child c = spawn({"git", "-C", root, "cat-file", "--batch"}, root, true);
  Reader rd{c.out};
  std::string header, body, line;
  uint64_t bytes = 0;
  for (const Request& r : reqs) {
    // Forms a line such as "HEAD:src0/os.py". line, header and body live outside the loop, so
    // their storage is reused between requests.
    line.assign(r.rev).append(":").append(r.path).append("\n");
    write_all(c.in, line);
    bytes += read_response(rd, header, body);
  }
  ::close(c.in);
  ::close(c.out);
  // Closing stdin above is what makes git leave its request loop; reaping first would wait for a
  // process that is still waiting for input.
  reap(c.pid);
  return bytes;
}

uint64_t read_direct_pipelined(const std::string& root, const std::vector<Request>& reqs) {
  Child c = spawn({"git", "-C", root, "cat-file", "--batch"}, root, true);
  // Writing needs its own thread. If one thread sent everything before reading, git would block on
  // a full output pipe, stop taking requests, and both sides would wait for each other.
  std::thread writer([&] {
    std::string all;
    for (const Request& r : reqs) all.append(r.rev).append(":").append(r.path).append("\n");
    write_all(c.in, all);
    ::close(c.in);
  });
  Reader rd{c.out};
  std::string header, body;
  uint64_t bytes = 0;
  // Exactly one response is read per request, missing objects included, so the loop ends without
  // relying on end of file.
  for (size_t i = 0; i < reqs.size(); ++i) bytes += read_response(rd, header, body);
  // The thread uses c and reqs by reference and must be joined before the function returns.
  writer.join();
  ::close(c.out);
  reap(c.pid);
  return bytes;
}

template <class F>
double time_ms(F&& f, uint64_t& bytes) {
  auto t0 = Clock::now();
  bytes = f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool keep = false;
  bool loose = false;
  std::string reuse;  // an existing repository to read instead of building one
  std::string only;   // run one reader: session, direct or pipelined
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--keep") keep = true;
    else if (a == "--loose") loose = true;
    else if (a == "--repo" && i + 1 < argc) reuse = argv[++i];
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else sources.push_back(a);
  }
  if (sources.empty() && reuse.empty()) {
    for (const char* d : {"/root/.pyenv/versions/3.11.7/lib/python3.11", "/usr/include"}) {
      if (fs::is_directory(d)) sources.push_back(d);
    }
  }
  if (sources.empty() && reuse.empty()) {
    std::fprintf(stderr, "no source directories to build the repository from\n");
    return 2;
  }

  std::string root;
  double build_s = 0;
  if (!reuse.empty()) {
    root = reuse;
    // Setting keep protects a repository given by the user from the removal at the end.
    keep = true;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-bench-catfile-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
    // NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return 2;
    root = buf.data();

    // Three commits: the first source, then the rest, then edits of every
    // tenth file, so that two revisions differ in many blobs.
    auto t_build = Clock::now();
    git(root, {"init", "-q"});
    for (size_t i = 0; i < sources.size(); ++i) {
      // Separate directories src0, src1 and so on keep equal relative paths of different sources
      // apart.
      copy_tree(sources[i], fs::path(root) / ("src" + std::to_string(i)));
      git(root, {"add", "-A"});
      git(root, {"commit", "-q", "-m", "import " + sources[i]});
    }
    std::vector<std::string> head_paths = list_blobs(root, "HEAD");
    for (size_t i = 0; i < head_paths.size(); i += 10) {
      std::ofstream f(fs::path(root) / head_paths[i], std::ios::app | std::ios::binary);
      f << "\n# edited by the benchmark\n";
    }
    git(root, {"commit", "-q", "-a", "-m", "edits"});
    // Comes after the last commit, so that the edited blobs are packed too.
    if (!loose) git(root, {"gc", "-q"});
    build_s = std::chrono::duration<double>(Clock::now() - t_build).count();
  }

  std::vector<Request> reqs;
  // HEAD~1 is the state just before the edits when the repository was built here, so about nine in
  // ten blobs are the same in both halves of the list.
  for (const std::string& rev : {std::string("HEAD"), std::string("HEAD~1")}) {
    for (const std::string& p : list_blobs(root, rev)) reqs.push_back({rev, p});
  }

  std::vector<double> session_ms, direct_ms, pipelined_ms;
  uint64_t b_session = 0, b_direct = 0, b_pipe = 0;
  // The readers take turns within a round, so a slow change in the machine's load falls on each of
  // them rather than on one.
  for (int r = 0; r < rounds; ++r) {
    if (only.empty() || only == "direct")
      direct_ms.push_back(time_ms([&] { return read_direct_one_in_flight(root, reqs); }, b_direct));
    if (only.empty() || only == "session")
      session_ms.push_back(time_ms([&] { return read_with_session(root, reqs); }, b_session));
    if (only.empty() || only == "pipelined")
      pipelined_ms.push_back(time_ms([&] { return read_direct_pipelined(root, reqs); }, b_pipe));
  }
  // Works on a copy, so the samples keep their order. For an even count it takes the upper middle
  // value, the third of four, and a reader that did not run gives 0.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double s = median(session_ms), d = median(direct_ms), p = median(pipelined_ms);
  std::printf("repository: %s (%zu blob reads, %.1f MB, built in %.1f s)\n", root.c_str(), reqs.size(),
              static_cast<double>(b_session) / 1e6, build_s);
  std::printf("median of %d rounds (%s objects):\n", rounds, loose ? "loose" : "packed");
  std::printf("  CatFileSession::read_at          %8.1f ms  %6.1f us/blob\n", s, 1000.0 * s / reqs.size());
  std::printf("  git cat-file --batch, 1 in flight %8.1f ms  %6.1f us/blob\n", d, 1000.0 * d / reqs.size());
  std::printf("  git cat-file --batch, pipelined  %8.1f ms  %6.1f us/blob\n", p, 1000.0 * p / reqs.size());
  std::printf("ratio session / git (1 in flight): %.2fx\n", s / d);
  std::printf("ratio session / git (pipelined):   %.2fx\n", s / p);
  int rc = 0;
  // The totals are compared only when the three readers ran, because one that was skipped still
  // has a total of 0.
  if (only.empty() && (b_session != b_direct || b_direct != b_pipe)) {
    std::printf("MISMATCH: bytes read differ (%llu, %llu, %llu)\n", static_cast<unsigned long long>(b_session),
                static_cast<unsigned long long>(b_direct), static_cast<unsigned long long>(b_pipe));
    rc = 1;
  }
  if (!keep) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
