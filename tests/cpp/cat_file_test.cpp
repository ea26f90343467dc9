// The batch blob reader: its response parser against crafted streams, and
// the session and `git show` against a real repository, with git itself as
// the oracle.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core_test_env.h"
#include "git/cat_file.h"
#include "git/cat_file_internal.h"
#include "git/git_error.h"
#include "resource/run_state.h"
#include "git_test_repo.h"

using namespace quorvel;
using quorvel::git_testing::output_fields;
using quorvel::git_testing::TestRepo;

namespace {

// The deadline is 30 seconds ahead, while the 60 in timeout_secs is just the number that the
// timeout text reports. SilentChildStopsAtTheBound shows the split: it moves the deadline to 150
// ms and still expects "timeout after 60s".
WaitContext far_bound(CancelFlagPtr cancel = nullptr) {
  WaitContext ctx;
  ctx.deadline = Clock::now() + std::chrono::seconds(30);
  ctx.cancel = std::move(cancel);
  ctx.timeout_secs = 60;
  return ctx;
}

// Feeds `bytes` through a pipe from a writer thread and parses `count`
// responses from the (non-blocking) read end.
std::vector<BatchResponse> parse_stream(const std::string& bytes, size_t count, const WaitContext& bound) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  // Writing happens on its own thread because a stream can be far larger than a pipe holds, as
  // with the 16 MB bodies below. Writing it all before reading would block forever. Closing the
  // write end afterwards is what gives the parser its end of input, which the truncated cases
  // depend on.
  std::thread writer([&] {
    // The parser may stop before the stream is used up, and its end of the pipe is then closed
    // while this thread is still writing. With SIGPIPE blocked here, write() returns an error and
    // the loop ends; unblocked, the signal's default action would end the whole test program.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<BatchResponse> out;
  {
    // One reader serves all `count` responses, so bytes it may have taken past the end of one
    // record are not lost to the next. The inner scope ends the reader before its descriptor is
    // closed.
    BatchOutput reader(fds[0]);
    for (size_t i = 0; i < count; ++i) out.push_back(read_batch_response(reader, bound));
  }
  ::close(fds[0]);
  // The join has to come after the read end is closed. If parsing stopped early, the writer can be
  // blocked on a full pipe, and only that close makes its write() fail and lets the thread finish.
  writer.join();
  return out;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns void.
// An error that is not a GitError therefore marks the test as failed, and the CommandFailed
// returned afterwards merely lets it carry on.
GitError::Kind kind_of(const Error& e) {
  const GitError* g = git_error_of(e);
  EXPECT_NE(g, nullptr) << e.message();
  return g ? g->kind() : GitError::Kind::CommandFailed;
}

}  // namespace

// ---- Response parser ----

TEST(CatFileProtocol, ParsesEachKindOfRecord) {
  using K = BatchResponse::Kind;
  struct Case {
    const char* name;
    std::string stream;
    K kind;
    std::string detail;  // body for Blob, failure text (prefix) for Failed
  };
  // A record is a header line, the body of the stated size and one more line feed. In "body
  // holding line feeds" five line feeds follow the 3: one ends the header, three are the body and
  // the last is the terminator. A tree counts as Missing, but its body must still be read past, so
  // a tree of 50 bytes with 3 present is Failed.
  const std::vector<Case> cases = {
      {"blob", "0123 blob 5\nhello\n", K::Blob, "hello"},
      {"size with plus sign", "0123 blob +3\nabc\n", K::Blob, "abc"},
      {"empty blob", "0123 blob 0\n\n", K::Blob, ""},
      {"body holding line feeds", "0123 blob 3\n\n\n\n\n", K::Blob, "\n\n\n"},
      {"header with CR", "0123 blob 2\r\nab\n", K::Blob, "ab"},
      {"missing", "HEAD:x missing\n", K::Missing, ""},
      {"ambiguous", "abc ambiguous\n", K::Missing, ""},
      {"tree is not a blob", "0123 tree 3\nabc\n", K::Missing, ""},
      {"end of input", "", K::Failed, "unexpected EOF"},
      {"header without line feed", "0123 blob 5", K::Failed, "unterminated header"},
      {"header over 4096 bytes", std::string(5000, 'a') + "\n", K::Failed, "unterminated header"},
      {"one field", "garbage\n", K::Failed, "malformed header: garbage"},
      {"size not a number", "0123 blob x\n", K::Failed, "invalid size in header: 0123 blob x"},
      {"negative size", "0123 blob -1\n", K::Failed, "invalid size in header: 0123 blob -1"},
      {"short body", "0123 blob 5\nhel", K::Failed, "body read failed: "},
      {"short skipped body", "0123 tree 50\nabc", K::Failed, "body read failed: "},
      {"no terminator", "0123 blob 5\nhello", K::Failed, "body read failed: "},
      {"wrong terminator", "0123 blob 5\nhelloX", K::Failed, "record terminator missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new pipe and reader, so a stream that ends in the middle of a record cannot
    // disturb the next case.
    BatchResponse r = parse_stream(c.stream, 1, far_bound())[0];
    EXPECT_EQ(r.kind, c.kind) << r.failure;
    if (c.kind == K::Blob) { EXPECT_EQ(r.body, c.detail); }
    // rfind with position 0 tests for a prefix. That lets the body cases name just "body read
    // failed: " and leave open the reason that follows it.
    if (c.kind == K::Failed) { EXPECT_EQ(r.failure.rfind(c.detail, 0), 0u) << r.failure; }
  }
}

// The 4096 byte limit counts the line feed: " blob 1\n" is 8 bytes, so the id is 4088 characters
// and the header exactly 4096. The id itself can have any length as far as the parser is
// concerned.
TEST(CatFileProtocol, HeaderOfExactly4096BytesIsAccepted) {
  std::string oid(4096 - std::string(" blob 1\n").size(), 'f');
  BatchResponse r = parse_stream(oid + " blob 1\nz\n", 1, far_bound())[0];
  EXPECT_EQ(r.kind, BatchResponse::Kind::Blob) << r.failure;
  EXPECT_EQ(r.body, "z");
}

// All four records share one stream, so a miscount in any of them would put the following ones out
// of step. The second body is one byte over the cap: it must be read past without being kept, or
// "3 missing" would not be found at the start of a header.
TEST(CatFileProtocol, RecordsFollowOneAnotherAndOversizedBodiesAreSkipped) {
  const uint64_t cap = CatFileLimits::kBlobCap;
  std::string at_cap(cap, 'a');
  std::string stream = "1 blob " + std::to_string(cap) + "\n" + at_cap + "\n";
  stream += "2 blob " + std::to_string(cap + 1) + "\n" + at_cap + "b\n";
  stream += "3 missing\n";
  stream += "4 blob 2\nok\n";
  auto rs = parse_stream(stream, 4, far_bound());
  ASSERT_EQ(rs[0].kind, BatchResponse::Kind::Blob) << rs[0].failure;
  EXPECT_EQ(rs[0].body.size(), cap);
  EXPECT_EQ(rs[1].kind, BatchResponse::Kind::TooLarge);
  // The size comes from the header, so it is still known although the body was dropped. Error
  // messages further down depend on it.
  EXPECT_EQ(rs[1].size, cap + 1);
  EXPECT_TRUE(rs[1].body.empty());
  EXPECT_EQ(rs[2].kind, BatchResponse::Kind::Missing);
  EXPECT_EQ(rs[3].kind, BatchResponse::Kind::Blob);
  EXPECT_EQ(rs[3].body, "ok");
}

// The write end stays open and unused until the end of the test, so the reader sees neither data
// nor end of input. Just the wait bound can end the call, first by cancellation and then by
// deadline.
TEST(CatFileProtocol, SilentChildStopsAtTheBound) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  {
    auto flag = std::make_shared<CancelFlag>();
    // The flag is set before the read starts and the deadline is 30 seconds away, so a Stopped
    // result here can only come from the cancellation.
    flag->cancel();
    BatchOutput out(fds[0]);
    BatchResponse r = read_batch_response(out, far_bound(flag));
    ASSERT_EQ(r.kind, BatchResponse::Kind::Stopped);
    EXPECT_EQ(r.stop->message(), "cancelled");
  }
  {
    WaitContext bound = far_bound();
    bound.deadline = Clock::now() + std::chrono::milliseconds(150);
    BatchOutput out(fds[0]);
    BatchResponse r = read_batch_response(out, bound);
    ASSERT_EQ(r.kind, BatchResponse::Kind::Stopped);
    EXPECT_EQ(r.stop->message(), "timeout after 60s");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- Session and git show against a repository ----

class CatFileRepo : public ::testing::Test {
 protected:
  // The repository is built once and shared by the fixture's tests, which only read it. HEAD is
  // the second commit, where src/a.py prints 'b' and new.txt exists; the first commit has src/a.py
  // printing 'a'. A test that changed the repository would affect those that run after it.
  static void SetUpTestSuite() {
    repo_ = new TestRepo();
    repo_->write("README.md", "hello\n");
    repo_->write("src/a.py", "print('a')\n");
    repo_->write("empty.txt", "");
    repo_->write("dir/sub/file.txt", "deep\n");
    repo_->write("secret.txt", "TOP SECRET\n");
    repo_->write("line\nbreak.txt", "newline in the name\n");
    repo_->write("tab\tname.txt", "tab in the name\n");
    repo_->write("caf\xe9.txt", "latin-1 name\n");
    repo_->write("big/exact.bin", std::string(CatFileLimits::kBlobCap, 'x'));
    // One byte over the cap, the smallest blob that has to be refused; exact.bin above is the
    // largest that has to be read.
    repo_->write("big/over.bin", std::string(CatFileLimits::kBlobCap + 1, 'y'));
    // The same blobs under names that only the one-file fallback can ask for.
    repo_->write("big\nexact.bin", std::string(CatFileLimits::kBlobCap, 'x'));
    repo_->write("big\nover.bin", std::string(CatFileLimits::kBlobCap + 1, 'y'));
    first_ = repo_->commit("first");
    repo_->write("src/a.py", "print('b')\n");
    repo_->write("new.txt", "added\n");
    second_ = repo_->commit("second");
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  // Sets the number that the tests find in "timeout after 60s". Those tests give their runs a
  // budget of 0 or 1 seconds, so a message that quoted the run's budget instead would fail them.
  void SetUp() override { set_thread_child_timeout_secs(60); }

  static TestRepo* repo_;
  static std::string first_;
  static std::string second_;
};
TestRepo* CatFileRepo::repo_ = nullptr;
std::string CatFileRepo::first_;
std::string CatFileRepo::second_;

// Reads both revisions through one session and compares with git file by file. Names with control
// characters do not start a batch child, so the pid is taken at the first read after which one
// exists. The final comparison shows that neither oversized blobs nor the one-file reads in
// between replaced that child.
TEST_F(CatFileRepo, EveryFileAtEachRevisionMatchesGitShowThroughOneChild) {
  CatFileSession session(repo_->root());
  pid_t pid = -1;
  for (const std::string& rev : {first_, second_}) {
    size_t files = 0;
    for (const std::string& path :
         output_fields(repo_->git({"ls-tree", "-r", "-z", "--name-only", rev}).out, '\0')) {
      SCOPED_TRACE(rev + ":" + path);
      Result<std::string> got = session.read_at(rev, path);
      if (path == "big/over.bin" || path == "big\nover.bin") {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(kind_of(got.error()), GitError::Kind::BlobTooLarge);
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().message();
      auto oracle = repo_->show(rev, path);
      ASSERT_EQ(oracle.status, 0);
      // Comparing to a boolean keeps a mismatch from printing both contents, which can be
      // 16,000,000 bytes each.
      EXPECT_EQ(got.value() == oracle.out, true);
      ++files;
      if (pid == -1 && session.started()) pid = session.child_pid();
    }
    // Guards against a listing that came back empty or cut short, which would let the loop pass
    // without checking much. The first revision has 12 files, two of them over the cap, so 10 are
    // counted there and 11 in the second.
    EXPECT_GE(files, 8u);
  }
  EXPECT_TRUE(session.started());
  EXPECT_EQ(session.child_pid(), pid);
}

// "Not there" is an ordinary answer from the child, so the session must keep the child and stay in
// step with it. The empty path asks for "HEAD:", which is the root tree, and fails like "dir"
// because neither is a blob.
TEST_F(CatFileRepo, MissingObjectsAndNonBlobsKeepTheChild) {
  CatFileSession session(repo_->root());
  ASSERT_TRUE(session.read_at("HEAD", "README.md").ok());
  pid_t pid = session.child_pid();
  struct Case {
    const char* rev;
    const char* path;
    const char* display;
  };
  const Case cases[] = {
      {"HEAD", "nope.txt", "Path not found: HEAD:nope.txt"},
      {"HEAD", "dir", "Path not found: HEAD:dir"},
      {"no-such-branch", "README.md", "Path not found: no-such-branch:README.md"},
      {"HEAD", "", "Path not found: HEAD:"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = session.read_at(c.rev, c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind_of(r.error()), GitError::Kind::MissingObject);
    EXPECT_EQ(r.error().message(), c.display);
  }
  EXPECT_EQ(session.child_pid(), pid);
  // An empty file is a successful read of zero bytes and must not be confused with a missing one.
  // It also shows that the stream is still in step after four failures.
  EXPECT_EQ(session.read_at("HEAD", "empty.txt").value(), "");
}

// Decimal means that the cap is 16,000,000 bytes and not 16 MiB, which would be 16,777,216. The
// message expected for over.bin fixes the number: cap + 1 is 16000001.
TEST_F(CatFileRepo, BlobCapIsDecimalAndAnOversizedBlobKeepsTheChild) {
  CatFileSession session(repo_->root());
  Result<std::string> exact = session.read_at("HEAD", "big/exact.bin");
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact.value().size(), CatFileLimits::kBlobCap);
  pid_t pid = session.child_pid();

  Result<std::string> over = session.read_at("HEAD", "big/over.bin");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(kind_of(over.error()), GitError::Kind::BlobTooLarge);
  EXPECT_EQ(over.error().message(), "cat-file: blob too large (16000001 bytes): HEAD:big/over.bin");

  // Had part of the oversized body been left in the pipe, this read would take it for a header.
  // The right content from the same pid shows that the body was read past and the child not
  // restarted.
  EXPECT_EQ(session.read_at("HEAD", "README.md").value(), "hello\n");
  EXPECT_EQ(session.child_pid(), pid);
}

TEST_F(CatFileRepo, TheFallbackKeepsTheBlobCap) {
  CatFileSession session(repo_->root());
  Result<std::string> exact = session.read_at("HEAD", "big\nexact.bin");
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact.value().size(), CatFileLimits::kBlobCap);
  // One byte more: the child is killed once the cap is passed, and the
  // error carries the blob's real size.
  Result<std::string> over = session.read_at("HEAD", "big\nover.bin");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(kind_of(over.error()), GitError::Kind::BlobTooLarge);
  EXPECT_EQ(over.error().message(), "cat-file: blob too large (16000001 bytes): HEAD:big\nover.bin");
  // Both names hold a line feed, so both reads went through the one-file route and no batch child
  // was started, not even to learn the size for the error.
  EXPECT_FALSE(session.started());
  EXPECT_EQ(kind_of(git_show(repo_->root(), "HEAD", "big\nover.bin").error()), GitError::Kind::BlobTooLarge);
}

// Batch requests are separated by line feeds, so a path holding one cannot be sent as a request.
// The session reads such names one at a time, and does the same for the tab.
TEST_F(CatFileRepo, ControlCharactersNeverReachTheBatchProtocol) {
  CatFileSession session(repo_->root());
  // Read through git show, without starting a batch child.
  EXPECT_EQ(session.read_at("HEAD", "line\nbreak.txt").value(), "newline in the name\n");
  EXPECT_EQ(session.read_at("HEAD", "tab\tname.txt").value(), "tab in the name\n");
  EXPECT_FALSE(session.started());

  // A line break cannot smuggle a second request into the batch: the whole
  // text names one (missing) path.
  ASSERT_TRUE(session.read_at("HEAD", "README.md").ok());
  pid_t pid = session.child_pid();
  // Sent as it stands, this path would be two requests, "HEAD:nope" and "HEAD:secret.txt". The
  // second answer would then wait in the pipe for whoever reads next, which is why a normal read
  // of src/a.py follows and must return its own content.
  Result<std::string> injected = session.read_at("HEAD", "nope\nHEAD:secret.txt");
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error().message().find("TOP SECRET"), std::string::npos);
  EXPECT_EQ(session.read_at("HEAD", "src/a.py").value(), "print('b')\n");
  EXPECT_EQ(session.child_pid(), pid);

  // A NUL byte would cut the argument short and name another file.
  Result<std::string> nul = session.read_at("HEAD", std::string("README.md\0.txt", 14));
  // The length 14 is 9 for "README.md", 1 for the NUL and 4 for ".txt". Without it the string
  // would be built up to the NUL and name the real README.md, and the test would check nothing.
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(kind_of(nul.error()), GitError::Kind::MissingObject);
}

TEST_F(CatFileRepo, NonUtf8PathIsRequestedByItsBytes) {
  // The name is its bytes: read as git show reads it, not under U+FFFD
  // (which names no file).
  CatFileSession session(repo_->root());
  Result<std::string> r = session.read_at("HEAD", "caf\xe9.txt");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "latin-1 name\n");
  EXPECT_EQ(r.value(), repo_->show("HEAD", "caf\xe9.txt").out);
  Result<std::string> shown = git_show(repo_->root(), "HEAD", "caf\xe9.txt");
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(*shown, "latin-1 name\n");
  // These three bytes are U+FFFD in UTF-8, which is what a lossy conversion would put in place of
  // the byte E9. The request must fail, and the message must repeat the path byte for byte.
  Result<std::string> lossy = session.read_at("HEAD", "caf\xEF\xBF\xBD.txt");
  ASSERT_FALSE(lossy.ok());
  EXPECT_EQ(lossy.error().message(), "Path not found: HEAD:caf\xEF\xBF\xBD.txt");
}

// The list covers an empty revision, text that git could take for an option, a trailing space, a
// line feed inside and a no-break space (bytes C2 A0). Both the session and git_show refuse them
// as InvalidRange, and the session does so before starting a process.
TEST_F(CatFileRepo, InvalidRevisionsAreRejectedBeforeAnyChild) {
  CatFileSession session(repo_->root());
  for (const char* rev : {"", "-p", "--output=/tmp/x", "HEAD ", "HE\nAD", "HEAD\xC2\xA0"}) {
    Result<std::string> r = session.read_at(rev, "README.md");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind_of(r.error()), GitError::Kind::InvalidRange) << rev;
    EXPECT_EQ(kind_of(git_show(repo_->root(), rev, "README.md").error()), GitError::Kind::InvalidRange);
  }
  EXPECT_FALSE(session.started());
}

TEST_F(CatFileRepo, CancelledOrExpiredRunStartsNoChild) {
  {
    auto token = std::make_shared<CancelFlag>();
    CancelTokenScope scope(token);
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard guard(run);
    // The run has no budget, so this cancellation is the one thing that can stop the reads. It
    // comes before the session exists, so the very first read has to notice it.
    token->cancel();
    CatFileSession session(repo_->root());
    Result<std::string> r = session.read_at("HEAD", "README.md");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cancelled");
    // A stopped run does not shorten the result: read_many_at reports the stop separately for the
    // paths it was given.
    for (const Result<std::string>& many : session.read_many_at("HEAD", std::vector<std::string>{"README.md", "src/a.py"}))
      EXPECT_EQ(many.error().message(), "cancelled");
    EXPECT_FALSE(session.started());
  }
  {
    // The run's child deadline fires, but the error names the thread's
    // child-process timeout.
    RunPtr run = RunState::create(ResourceLimits::unlimited(), 0);
    // A budget of 0 seconds is used up as soon as the run exists, so the first read already finds
    // its deadline passed.
    CurrentRunGuard guard(run);
    CatFileSession session(repo_->root());
    Result<std::string> r = session.read_at("HEAD", "README.md");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "timeout after 60s");
    for (const Result<std::string>& many : session.read_many_at("HEAD", std::vector<std::string>{"README.md", "src/a.py"}))
      EXPECT_EQ(many.error().message(), "timeout after 60s");
    EXPECT_FALSE(session.started());
  }
}

// The session is held by pointer so that it outlives the block in which its run is current. The
// first read succeeds after that block has ended; the second must fail once the token is
// cancelled, although this thread no longer has a run of its own and the child is already up.
TEST_F(CatFileRepo, SessionKeepsTheRunItWasCreatedUnder) {
  auto token = std::make_shared<CancelFlag>();
  std::unique_ptr<CatFileSession> session;
  {
    CancelTokenScope scope(token);
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard guard(run);
    session = std::make_unique<CatFileSession>(repo_->root());
  }
  ASSERT_TRUE(session->read_at("HEAD", "README.md").ok());
  token->cancel();
  // Read on a thread without a current run: the captured run still counts.
  Result<std::string> r = session->read_at("HEAD", "README.md");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cancelled");
}

TEST_F(CatFileRepo, CloseEndsTheChildAndTheNextReadStartsAnother) {
  CatFileSession session(repo_->root());
  ASSERT_TRUE(session.read_at("HEAD", "README.md").ok());
  pid_t pid = session.child_pid();
  session.close();
  EXPECT_FALSE(session.started());
  // Signal 0 sends nothing and just checks that the process exists. A child that has exited but
  // not been waited for would still be found, so a failure here means close() also collected it.
  // The pid has to be saved before close(), as there is no child to ask for afterwards.
  EXPECT_NE(::kill(pid, 0), 0);  // exited and reaped
  EXPECT_EQ(session.read_at("HEAD", "README.md").value(), "hello\n");
  EXPECT_TRUE(session.started());
}

// The two ways of reading report a missing path differently: the session gives MissingObject with
// "Path not found", while git_show gives CommandFailed with git's own text. The message says "git
// cat-file" because that is the command named in it, whatever the function is called.
TEST_F(CatFileRepo, GitShowReadsOneFileAndReportsGitsComplaint) {
  EXPECT_EQ(git_show(repo_->root(), first_, "src/a.py").value(), "print('a')\n");
  EXPECT_EQ(git_show(repo_->root(), "HEAD", "line\nbreak.txt").value(), "newline in the name\n");
  Result<std::string> missing = git_show(repo_->root(), "HEAD", "nope.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(kind_of(missing.error()), GitError::Kind::CommandFailed);
  EXPECT_EQ(missing.error().message(), "git cat-file failed: fatal: path 'nope.txt' does not exist in 'HEAD'");
}

// ---- Many reads with their requests pipelined ----

namespace {

// The same answer: both read, with the same bytes, or both failed with the
// same kind and message.
void expect_same_answer(const Result<std::string>& got, const Result<std::string>& want) {
  // The message is evaluated just when the assertion fails, that is, when one side succeeded and
  // the other did not. If `got` is ok then `want` must hold the error, and the other way round, so
  // error() is never asked of a successful result.
  ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().message() : got.error().message());
  if (want.ok()) {
    EXPECT_TRUE(got.value() == want.value());
    return;
  }
  EXPECT_EQ(kind_of(got.error()), kind_of(want.error()));
  EXPECT_EQ(got.error().message(), want.error().message());
}

}  // namespace

TEST_F(CatFileRepo, ManyReadsAnswerAsOneReadAtATime) {
  // Every path of both revisions, and paths that fail in each way a read can.
  std::vector<std::string> extra = {"nope.txt", "dir", "", "caf\xe9.txt", "nope\nHEAD:secret.txt",
                                    std::string("README.md\0.txt", 14), "dir/sub/../sub/file.txt"};
  for (const std::string& rev : {first_, second_, std::string("no-such-branch")}) {
    SCOPED_TRACE(rev);
    // The list is taken from first_ in each round, since no-such-branch has no tree to list. Under
    // that revision all the paths have to fail, and in the same way as single reads do.
    std::vector<std::string> paths = output_fields(repo_->git({"ls-tree", "-r", "-z", "--name-only", first_}).out, '\0');
    paths.insert(paths.end(), extra.begin(), extra.end());
    // The two ways of reading use separate sessions, so neither can lean on a child or on anything
    // else that the other has already set up.
    CatFileSession many(repo_->root());
    std::vector<Result<std::string>> got = many.read_many_at(rev, paths);
    // Answers come back one for each path and in the order asked, which is what allows comparing
    // them by index. Paths answered outside the batch have to land in their own places too.
    ASSERT_EQ(got.size(), paths.size());
    CatFileSession one(repo_->root());
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      expect_same_answer(got[i], one.read_at(rev, paths[i]));
    }
  }
  CatFileSession session(repo_->root());
  std::vector<Result<std::string>> invalid = session.read_many_at("-p", std::vector<std::string>{"README.md"});
  // A refused revision still gives one answer per path, so callers can index the result without
  // checking its size first.
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(kind_of(invalid[0].error()), GitError::Kind::InvalidRange);
  EXPECT_FALSE(session.started());
}

TEST_F(CatFileRepo, ManyReadsKeepNoBlobOverTheirCap) {
  CatFileSession session(repo_->root());
  const std::vector<std::string> paths = {"big/exact.bin", "README.md", "big/over.bin", "big\nexact.bin", "empty.txt"};
  // The cap of 6 is inclusive: README.md holds "hello\n", exactly 6 bytes, and is read.
  // big/exact.bin is refused and reports 16,000,000, while big/over.bin passes the blob cap as
  // well and reports 16,000,001.
  std::vector<Result<std::string>> got = session.read_many_at("HEAD", paths, 6);
  // Over the cap: BlobTooLarge with the blob's size, at most the blob cap
  // when only the caller's cap refused it; the child stays.
  ASSERT_FALSE(got[0].ok());
  EXPECT_EQ(kind_of(got[0].error()), GitError::Kind::BlobTooLarge);
  EXPECT_EQ(git_error_of(got[0].error())->number(), CatFileLimits::kBlobCap);
  EXPECT_EQ(got[1].value(), "hello\n");
  EXPECT_EQ(git_error_of(got[2].error())->number(), CatFileLimits::kBlobCap + 1);
  // A name the batch cannot carry is read by git show, whole.
  EXPECT_EQ(got[3].value().size(), CatFileLimits::kBlobCap);
  EXPECT_EQ(got[4].value(), "");
  EXPECT_TRUE(session.started());
}

TEST(CatFileMany, RequestsBeyondWhatThePipesHoldAreAllAnswered) {
  // Thousands of requests and answers: far more than the pipes to and from
  // the child hold at once, so that writing every request before reading
  // would leave the child and the reader waiting on each other.
  TestRepo repo;
  repo.write("a.txt", std::string(3000, 'a'));
  repo.write("b.txt", std::string(5, 'b'));
  repo.commit("files");
  std::vector<std::string> paths;
  // The pattern runs b, a, b, gone, b, a, b, a and so on: 3 and 10 are missing, as is every
  // seventh index after them. Roughly 1,700 answers carry 3000 bytes, about 5 MB in all.
  // Neighbouring answers mostly differ, so a shift by one would show, and repeated paths must each
  // get an answer.
  for (int i = 0; i < 4000; ++i) paths.push_back(i % 7 == 3 ? "gone.txt" : (i % 2 ? "a.txt" : "b.txt"));
  const std::map<std::string, std::string> want = {{"a.txt", repo.show("HEAD", "a.txt").out},
                                                   {"b.txt", repo.show("HEAD", "b.txt").out}};
  RunPtr run = RunState::create(ResourceLimits::unlimited(), 30);  // a hang fails as a timeout
  CurrentRunGuard guard(run);
  CatFileSession session(repo.root());
  std::vector<Result<std::string>> got = session.read_many_at("HEAD", paths);
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == "gone.txt") {
      ASSERT_FALSE(got[i].ok()) << i;
      EXPECT_EQ(kind_of(got[i].error()), GitError::Kind::MissingObject);
    } else {
      ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().message();
      EXPECT_EQ(got[i].value(), want.at(paths[i])) << i;
    }
  }
  const pid_t pid = session.child_pid();
  // One more read on the same child would pick up any answer left over from the 4000, so the right
  // content shows that requests and answers were matched exactly.
  EXPECT_EQ(session.read_at("HEAD", "b.txt").value(), "bbbbb");
  EXPECT_EQ(session.child_pid(), pid);
}

// ---- A child that misbehaves, played by a stand-in `git` on PATH ----

class FakeGit {
 public:
  // `batch_body`: what the stand-in does when asked for `cat-file --batch`;
  // every other command goes to the real git.
  explicit FakeGit(const std::string& batch_body) {
    std::string real = find_real_git();
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-fakegit-XXXXXX";
    // mkdtemp writes the generated name over the X characters, so it needs the string's own
    // writable buffer; `tmpl` then holds the real path.
    if (::mkdtemp(tmpl.data())) dir_ = tmpl;
    pid_file_ = dir_ + "/pid";
    std::ofstream f(dir_ + "/git");
    // The arguments are joined with a space on both sides so that " cat-file --batch " matches
    // whole words: "cat-file blob" goes on to the real git. `$$` is the shell's pid, and a body
    // ending in `exec sleep 30` keeps it, so the recorded pid is the session's child. A body that
    // neither exits nor execs would go on to the real git.
    f << "#!/bin/sh\n"
      << "case \" $* \" in *' cat-file --batch '*) echo $$ > '" << pid_file_ << "'; " << batch_body << ";; esac\n"
      << "exec '" << real << "' \"$@\"\n";
    f.close();
    ::chmod((dir_ + "/git").c_str(), 0700);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", dir_ + ":" + (path ? path : ""));
  }
  ~FakeGit() {
    path_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pid_t last_batch_pid() const {
    std::ifstream f(pid_file_);
    // Stays -1 if no batch child has written its pid yet. Each start overwrites the file, so the
    // value belongs to the latest child.
    long pid = -1;
    f >> pid;
    return static_cast<pid_t>(pid);
  }

 private:
  static std::string find_real_git() {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    size_t pos = 0;
    // Goes through PATH one entry at a time. For "/a:/b" it tries "/a/git", moves to position 3,
    // tries "/b/git", and ends because the next position, 6, is past the length of 5.
    while (pos <= path.size()) {
      size_t end = path.find(':', pos);
      if (end == std::string::npos) end = path.size();
      std::string candidate = path.substr(pos, end - pos) + "/git";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      pos = end + 1;
    }
    return "/usr/bin/git";
  }
  std::string dir_;
  std::string pid_file_;
  std::optional<testing_env::ScopedEnv> path_;
};

TEST_F(CatFileRepo, HungChildIsKilledAtTheDeadlineAndReplacedOnTheNextRead) {
  CatFileSession session(repo_->root());
  {
    FakeGit fake("exec sleep 30");
    RunPtr run = RunState::create(ResourceLimits::unlimited(), 1);
    CurrentRunGuard guard(run);
    Result<std::string> r = session.read_at("HEAD", "README.md");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "timeout after 60s");
    EXPECT_FALSE(session.started());
    pid_t hung = fake.last_batch_pid();
    // Needed before the probe below: kill() takes 0 and negative numbers as groups of processes,
    // so without a real pid its result would say nothing about this child.
    ASSERT_GT(hung, 0);
    EXPECT_NE(::kill(hung, 0), 0);  // killed and reaped
  }
  EXPECT_EQ(session.read_at("HEAD", "README.md").value(), "hello\n");
  EXPECT_TRUE(session.started());
}

TEST_F(CatFileRepo, BrokenProtocolFallsBackToShowAndDropsTheChild) {
  CatFileSession session(repo_->root());
  FakeGit fake("echo garbage; exec sleep 30");
  EXPECT_EQ(session.read_at("HEAD", "src/a.py").value(), "print('b')\n");
  EXPECT_FALSE(session.started());
  pid_t broken = fake.last_batch_pid();
  ASSERT_GT(broken, 0);
  EXPECT_NE(::kill(broken, 0), 0);
}

TEST_F(CatFileRepo, ChildThatDiesFallsBackToShow) {
  CatFileSession session(repo_->root());
  // This child is gone before it answers anything, so the session meets a closed pipe rather than
  // a bad header. The caller must still get the content.
  FakeGit fake("exit 0");
  EXPECT_EQ(session.read_at("HEAD", "README.md").value(), "hello\n");
  EXPECT_FALSE(session.started());
}

TEST_F(CatFileRepo, ManyReadsOfABrokenOrHungChildEndAsOneReadAtATimeWould) {
  const std::vector<std::string> paths = {"README.md", "src/a.py", "nope.txt", "dir/sub/file.txt"};
  {
    // Every request goes to a child that answers garbage: each is answered
    // by git show, and no child is left.
    CatFileSession session(repo_->root());
    FakeGit fake("echo garbage; exec sleep 30");
    std::vector<Result<std::string>> got = session.read_many_at("HEAD", paths);
    EXPECT_EQ(got[0].value(), "hello\n");
    EXPECT_EQ(got[1].value(), "print('b')\n");
    EXPECT_FALSE(got[2].ok());
    EXPECT_EQ(got[3].value(), "deep\n");
    EXPECT_FALSE(session.started());
  }
  {
    // A child that never answers: every read ends at the run's deadline.
    CatFileSession session(repo_->root());
    FakeGit fake("exec sleep 30");
    // The 1 second belongs to the run and not to each read, so the four paths share it and those
    // still waiting fail with the same timeout.
    RunPtr run = RunState::create(ResourceLimits::unlimited(), 1);
    CurrentRunGuard guard(run);
    for (const Result<std::string>& r : session.read_many_at("HEAD", paths)) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "timeout after 60s");
    }
    EXPECT_FALSE(session.started());
    pid_t hung = fake.last_batch_pid();
    ASSERT_GT(hung, 0);
    EXPECT_NE(::kill(hung, 0), 0);
  }
}

// ---- Paths read through the trees on the way ----

TEST(CatFileTrees, ParsesTreeBodiesAndRejectsMalformedOnes) {
  const std::string id1(20, '\x01'), id2(20, '\xab');
  // A tree entry is the mode, a space, the name, a NUL and then the raw id. The name ends at the
  // NUL, not at a space, so "sub dir" stays whole. The ids are 20 raw bytes and come back as 40
  // hexadecimal digits: 01 repeated for the first, ab for the second.
  const std::string body = "100644 a.txt" + std::string(1, '\0') + id1 + "40000 sub dir" + std::string(1, '\0') + id2;
  std::optional<std::vector<TreeObjectEntry>> entries = parse_tree_object(body, 20);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].mode, "100644");
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[0].id, "0101010101010101010101010101010101010101");
  EXPECT_EQ((*entries)[1].name, "sub dir");
  EXPECT_EQ((*entries)[1].id, "abababababababababababababababababababab");
  // An empty body is a valid tree without entries, which callers must be able to tell from a
  // malformed one, where no value is returned.
  EXPECT_TRUE(parse_tree_object("", 20) && parse_tree_object("", 20)->empty());
  // The four bad bodies are an id one byte short, a mode with no space after it, an empty mode and
  // a name without its NUL.
  for (const std::string& bad : {body.substr(0, body.size() - 1), std::string("100644a.txt") + '\0' + id1,
                                 std::string(" a.txt") + '\0' + id1, std::string("100644 a.txt")})
    EXPECT_FALSE(parse_tree_object(bad, 20)) << bad;
}

namespace {

// The raw bytes of a hexadecimal object id.
std::string raw_id(const std::string& hex) {
  std::string out;
  // Takes two digits at a time: "01ab" becomes the bytes 01 and ab, so 40 digits give 20 bytes for
  // SHA-1 and 64 give 32 for SHA-256.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Writes a tree object of entries ("mode", "name", hex id) exactly as given:
// no sorting, no checks, as a hostile repository may hold it.
std::string literal_tree(TestRepo& repo, const std::vector<std::array<std::string, 3>>& entries) {
  std::string body;
  // The NUL is added as a single character; as the string literal "\0" it would add nothing, since
  // appending a C string stops at its first NUL.
  for (const auto& [mode, name, id] : entries) body += mode + " " + name + '\0' + raw_id(id);
  const std::string file = repo.path(".git/literal-tree");
  // The unnamed stream is closed at the end of this statement, so the file is complete before git
  // reads it on the next line. Each call overwrites the same file, which is fine because git has
  // stored the object by then.
  std::ofstream(file, std::ios::binary) << body;
  return repo.must({"hash-object", "-t", "tree", "--literally", "-w", file});
}

// read_at against `git cat-file blob revision:path` (objects as stored, never
// replaced): the same bytes, or a failure where git fails, named by the
// request as given.
void expect_reads_as_git(TestRepo& repo, CatFileSession& session, const std::string& rev, const std::string& path) {
  SCOPED_TRACE(rev + ":" + path);
  Result<std::string> got = session.read_at(rev, path);
  git_testing::Run oracle = repo.git({"--no-replace-objects", "cat-file", "blob", rev + ":" + path});
  // Git's exit status decides whether the path should be readable, so the lists of paths in the
  // tests below need no expected values of their own.
  ASSERT_EQ(got.ok(), oracle.status == 0) << (got.ok() ? got.value() : got.error().message());
  if (got.ok()) {
    EXPECT_EQ(got.value(), oracle.out);
  } else {
    EXPECT_EQ(kind_of(got.error()), GitError::Kind::MissingObject);
    // The message must name the path as it was asked for, even when the walk failed at an earlier
    // step: "missing/x" is reported in full and not as "missing".
    EXPECT_EQ(got.error().message(), "Path not found: " + rev + ":" + path);
  }
}

}  // namespace

// Every kind of path reads as git reads "revision:path" itself: files deep and
// shallow, symbolic links, a submodule, trees, missing steps and paths that
// git resolves by its own rules (".", "..", empty steps), in SHA-1 and
// SHA-256 repositories.
TEST(CatFileTrees, EveryPathReadsAsGitReadsIt) {
  for (const std::vector<std::string>& init : {std::vector<std::string>{},
                                               std::vector<std::string>{"--object-format=sha256"}}) {
    TestRepo repo(init);
    repo.write("README.md", "hello\n");
    repo.write("dir/sub/file.txt", "deep\n");
    repo.write("dir/other.txt", "other\n");
    repo.write("a:b.txt", "colon\n");
    repo.write("exec.sh", "#!/bin/sh\n");
    std::filesystem::permissions(repo.path("exec.sh"), std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::create_symlink("README.md", repo.path("link.txt"));
    // Git stores a link as a blob that holds its target. "linkdir" therefore reads as "dir", and
    // "linkdir/sub/file.txt" fails because the walk cannot go through a blob.
    std::filesystem::create_directory_symlink("dir", repo.path("linkdir"));
    repo.must({"add", "-A"});
    const std::string rev = repo.commit("all");
    // Puts a submodule entry straight into the index with the mode 160000 and a commit id, so no
    // second repository is needed.
    repo.must({"update-index", "--add", "--cacheinfo", "160000," + rev + ",module"});
    // Committed as staged: adding everything again would drop the entry.
    repo.must({"commit", "-q", "-m", "module"});
    const std::string with_module = repo.rev("HEAD");
    ASSERT_EQ(repo.must({"ls-tree", "HEAD", "module"}).substr(0, 6), "160000");
    CatFileSession session(repo.root());
    // The four names stand for two commits: `rev` and main~1 are the one without the submodule,
    // `with_module` and HEAD the one with it. Full ids and symbolic names must give the same
    // answers.
    for (const std::string& r : {rev, with_module, std::string("HEAD"), std::string("main~1")}) {
      for (const char* path :
           {"README.md", "dir/sub/file.txt", "dir/other.txt", "a:b.txt", "exec.sh", "link.txt", "linkdir",
            "linkdir/sub/file.txt", "module", "module/x", "dir", "dir/", "dir/sub", "dir//other.txt",
            "./README.md", "dir/../README.md", "/README.md", "missing", "missing/x", "README.md/x",
            "dir/sub/file.txt/"})
        expect_reads_as_git(repo, session, r, path);
    }
  }
}

TEST(CatFileTrees, BatchOfPathsByTheirBlobRequests) {
  TestRepo repo;
  repo.write("a.py", "a\n");
  repo.write("d/b.py", "b\n");
  repo.commit("first");
  CatFileSession session(repo.root());
  // The function passed in turns a path into the request to send, or into nothing when the path is
  // known to be missing. "d" has a request but no blob behind it, so it ends as an empty value
  // like "nope.py".
  auto blobs = read_blobs_at(repo.root(), "HEAD", {"a.py", "d/b.py", "d", "nope.py", "./a.py"},
                             [&](const std::string& p) { return session.blob_request("HEAD", p); });
  ASSERT_TRUE(blobs.ok()) << blobs.error().message();
  const std::vector<std::optional<std::string>> want = {"a\n", "b\n", std::nullopt, std::nullopt,
                                                        read_blobs_at(repo.root(), "HEAD", {"./a.py"}).value()[0]};
  EXPECT_EQ(blobs.value(), want);
  // A path that can be walked gives the object's id, for a tree as well as a file. One with ".."
  // stays as "HEAD:d/../a.py" and is left to git to resolve, and one whose first step is missing
  // gives no request at all.
  EXPECT_EQ(session.blob_request("HEAD", "d/b.py"), repo.must({"rev-parse", "HEAD:d/b.py"}));
  EXPECT_EQ(session.blob_request("HEAD", "d/../a.py"), "HEAD:d/../a.py");
  EXPECT_EQ(session.blob_request("HEAD", "d"), repo.must({"rev-parse", "HEAD:d"}));
  EXPECT_EQ(session.blob_request("HEAD", "nope/b.py"), std::nullopt);
}

TEST(CatFileTrees, HostileTreesReadAsGitReadsThem) {
  using Entries = std::vector<std::array<std::string, 3>>;
  for (const std::vector<std::string>& init : {std::vector<std::string>{},
                                               std::vector<std::string>{"--object-format=sha256"}}) {
    TestRepo repo(init);
    repo.write("README.md", "hello\n");
    repo.write("f", "inner f\n");
    const std::string base = repo.commit("base");
    const std::string one = repo.must({"rev-parse", "HEAD:README.md"});
    const std::string two = repo.must({"rev-parse", "HEAD:f"});
    // `sub` is the root tree of the base commit and holds README.md and f. Wherever a case uses it
    // as a directory, "/f" below it can lead to "inner f\n".
    const std::string sub = repo.must({"rev-parse", "HEAD^{tree}"});
    const std::string longname(300, 'L');
    // Each tree as a hostile repository may hold it, and the paths read in it.
    const std::vector<std::pair<Entries, std::vector<std::string>>> cases = {
        // Out of order: git's walk stops at the first name past the one asked.
        {{{"100644", "b", one}, {"100644", "a", two}, {"40000", "c", sub}}, {"a", "b", "c/f"}},
        // A submodule entry or a tree entry whose id is a blob of this repository.
        {{{"40000", "dir", one}, {"160000", "mod", one}}, {"mod", "mod/x", "dir", "dir/f"}},
        // Names with a slash.
        {{{"100644", "p/q", one}, {"40000", "x/y", sub}}, {"p/q", "p", "x/y/f", "x/y", "x"}},
        // One name twice; a file and a tree of one name.
        {{{"100644", "dup", one}, {"100644", "dup", two}, {"100644", "foo", one}, {"40000", "foo", sub}},
         {"dup", "foo", "foo/f"}},
        {{{"40000", "foo", sub}, {"100644", "foo", one}}, {"foo", "foo/f"}},
        // Modes git once wrote, or reads by its own rules.
        {{{"0", "a0", sub},
          {"040000", "d", sub},
          {"100664", "legacy", two},
          {"120000", "link", one},
          {"644", "typeless", one}},
         {"a0/f", "a0", "d/f", "d", "legacy", "link", "link/x", "typeless"}},
        // A tree entry that names a commit (git reads the commit's tree).
        {{{"40000", "c", base}}, {"c/README.md", "c"}},
        // Names with odd bytes.
        {{{"100644", longname, one}, {"100644", "back\\slash", two}, {"100644", "caf\xc3\xa9", one}},
         {"back\\slash", "caf\xc3\xa9", longname, "nope", "nope/f"}},
    };
    CatFileSession session(repo.root());
    for (const auto& [entries, paths] : cases) {
      const std::string tree = literal_tree(repo, entries);
      const std::string commit = repo.must({"commit-tree", tree, "-m", "hostile"});
      // The same tree is read once through a commit and once by its own id, since a revision may
      // name either and the walk must start at the same place.
      for (const std::string& rev : {commit, tree}) {
        for (const std::string& path : paths) expect_reads_as_git(repo, session, rev, path);
        // The one-shot batch gives by the walked requests what it gives by
        // revision:path.
        EXPECT_EQ(read_blobs_at(repo.root(), rev, paths,
                                [&](const std::string& p) { return session.blob_request(rev, p); })
                      .value(),
                  read_blobs_at(repo.root(), rev, paths).value());
      }
    }
  }
}

TEST(CatFileTrees, RevisionFormsReadAsGitReadsThem) {
  TestRepo repo;
  repo.write("README.md", "one\n");
  repo.write("dir/f.txt", "first\n");
  repo.write("x:/f.txt", "under a colon directory\n");
  repo.write("x:f.txt", "colon file\n");
  repo.commit("first");
  repo.must({"tag", "light"});
  repo.must({"tag", "-a", "-m", "annotated", "heavy"});
  repo.write("dir/f.txt", "second\n");
  const std::string second = repo.commit("second");
  const std::string tree = repo.rev("HEAD^{tree}");
  const std::string blob = repo.rev("HEAD:README.md");
  // Objects replaced in the repository read as stored both ways: through
  // the kept trees and through git's own walk.
  repo.must({"replace", repo.rev("HEAD:dir/f.txt"), repo.rev("HEAD:x:f.txt")});
  repo.must({"replace", repo.rev("HEAD~1:dir"), repo.rev("HEAD:dir")});
  CatFileSession session(repo.root());
  // Some revisions hold a colon already, and git splits the joined text at the first one. "HEAD:x"
  // with "f.txt" becomes "HEAD:x:f.txt", the file "x:f.txt" in HEAD, and reads "colon file\n".
  // "HEAD:dir" with "f.txt" asks for "dir:f.txt" and fails. `heavy` has to be followed from its
  // tag object to the commit, and `blob` has no tree to look in.
  for (const std::string& rev : {second, second.substr(0, 12), std::string("HEAD"), std::string("HEAD~1"),
                                 std::string("main^"), std::string("light"), std::string("heavy"), tree,
                                 std::string("HEAD^{tree}"), std::string("heavy^{tree}"), blob,
                                 std::string("HEAD:dir"), std::string("HEAD:x"), std::string("HEAD@{0}"),
                                 std::string("nope")})
    for (const char* path : {"README.md", "dir/f.txt", "f.txt", "x:/f.txt", "x:f.txt", "dir"})
      expect_reads_as_git(repo, session, rev, path);
}

// A run cancelled between reads stops the next one at its first tree read,
// with the run's own error (not a missing path).
TEST(CatFileTrees, CancelledTreeReadStopsTheRead) {
  TestRepo repo;
  repo.write("top.txt", "top\n");
  repo.write("a/b/c.txt", "deep\n");
  repo.commit("first");
  auto token = std::make_shared<CancelFlag>();
  std::unique_ptr<CatFileSession> session;
  {
    CancelTokenScope scope(token);
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard guard(run);
    session = std::make_unique<CatFileSession>(repo.root());
  }
  // This read starts the child and shows that the session works. The path read after the
  // cancellation goes through a/ and a/b/, two trees that this one did not need.
  ASSERT_EQ(session->read_at("HEAD", "top.txt").value(), "top\n");
  token->cancel();
  Result<std::string> r = session->read_at("HEAD", "a/b/c.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cancelled");
}

// A corrupt tree (git dies walking it) fails every read through it as git
// does, and the session still reads the paths beside it.
TEST(CatFileTrees, CorruptTreesFailAsGitFails) {
  TestRepo repo;
  repo.write("top.txt", "top\n");
  repo.write("d/f.txt", "in d\n");
  repo.write("e/g.txt", "in e\n");
  repo.commit("first");
  const std::string tree = repo.rev("HEAD:d");
  // A loose object is stored under the first two digits of its id, with the rest as the file name.
  // Git writes such files without write permission, so it has to be added before the content can
  // be replaced.
  const std::string object = repo.path(".git/objects/" + tree.substr(0, 2) + "/" + tree.substr(2));
  std::filesystem::permissions(object, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  std::ofstream(object, std::ios::binary | std::ios::trunc) << "garbage";
  CatFileSession session(repo.root());
  // The second round asks the same session again, so anything it remembers from the first must
  // lead to the same successes and failures. "top.txt" and "e/g.txt" are asked for after the
  // corrupt "d" and must still be read.
  for (int round = 0; round < 2; ++round) {
    for (const std::string path : {"d/f.txt", "top.txt", "e/g.txt", "d"}) {
      SCOPED_TRACE(path);
      Result<std::string> got = session.read_at("HEAD", path);
      git_testing::Run oracle = repo.git({"cat-file", "blob", "HEAD:" + path});
      ASSERT_EQ(got.ok(), oracle.status == 0);
      if (got.ok()) { EXPECT_EQ(got.value(), oracle.out); }
    }
  }
}
