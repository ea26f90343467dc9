// File text: decoding, binary screening, caps, and where load_file_text
// reads from (revisions first, the working tree only when the thread does
// not read a revision).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>

#include "git/binary_content.h"
#include "git/cat_file.h"
#include "resource/run_state.h"
#include "source/file_text.h"
#include "source/file_text_internal.h"
#include "source/source_store.h"
#include "git_test_repo.h"

using namespace quorvel;
using quorvel::git_testing::TestRepo;

// Decoding drops a leading byte order mark, turns CR LF into LF and puts U+FFFD in place of
// invalid bytes. Only the last of these sets lossy. A CR that is not directly before an LF stays,
// so CR CR LF becomes CR LF.
TEST(SourceDecode, ByteOrderMarkLineEndingsAndInvalidBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    bool lossy;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: written
  // as one, "\xBFa" would be a single escape and not a byte followed by the letter a.
  const std::vector<Case> cases = {
      {"bom and CR LF", "\xEF\xBB\xBF" "a\r\nb\rc", "a\nb\rc", false},
      {"only a bom", "\xEF\xBB\xBF", "", false},
      {"bom not at the start stays", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF", false},
      {"truncated bom is invalid", "\xEF\xBB", "\xEF\xBF\xBD", true},
      {"invalid byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b", true},
      {"lossy with CR LF", "\xFF\r\n", "\xEF\xBF\xBD\n", true},
      {"CR CR LF", "a\r\r\nb", "a\r\nb", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedText d = decode_source_bytes(c.bytes);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.lossy, c.lossy);
  }
}

TEST(SourceDecode, BinaryIsGitsTestOfTheFirst8000Bytes) {
  std::string text(10000, 'a');
  EXPECT_FALSE(binary_head(text));
  EXPECT_FALSE(binary_head(""));
  // Past git's 8000 bytes, before 8192: text, as git diffs it.
  std::string late = text;
  late[8000] = '\0';
  EXPECT_FALSE(binary_head(late));
  std::string early = text;
  // Index 7999 is the last of the 8000 bytes looked at, so together with the case above this pins
  // the limit to the byte.
  early[7999] = '\0';
  EXPECT_TRUE(binary_head(early));
  // Built by count, since a string made from the literal "\0" would be empty and would test
  // nothing.
  EXPECT_TRUE(binary_head(std::string(1, '\0')));
}

TEST(SourceDecode, BinaryExtensionSet) {
  // The exact size makes any added or removed extension show up here, so the number has to change
  // together with the set.
  EXPECT_EQ(binary_extensions().size(), 51u);
  EXPECT_TRUE(binary_extensions().count(".woff2"));
}

TEST(SourceDecode, ResolvePathCanonicalisesWhenItCan) {
  TestRepo repo;
  repo.write("src/a.py", "x\n");
  ::symlink("src", repo.path("link").c_str());
  // The link and the dot segment both disappear, so one file reached by different spellings has
  // one resolved path.
  EXPECT_EQ(resolve_path("link/./a.py", repo.root()), repo.path("src/a.py"));
  EXPECT_EQ(resolve_path(repo.path("src/../src/a.py"), repo.root()), repo.path("src/a.py"));
  // A missing file still resolves: a relative path is joined onto the root, and an absolute one
  // comes back as given, even outside the root.
  EXPECT_EQ(resolve_path("missing.py", repo.root()), repo.path("missing.py"));
  EXPECT_EQ(resolve_path("/no/such/file", repo.root()), "/no/such/file");
}

// ---- Working-tree reads of files that are not what they seem ----

TEST(SourceWorkTreeRead, SpecialFilesNeitherHangNorExhaustMemory) {
  TestRepo repo;
  repo.write("ok.txt", "fine\n");
  // Opening a pipe for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo(repo.path("pipe.txt").c_str(), 0600), 0);
  // Reading this device never reaches an end, so a read without a bound would grow until memory
  // ran out.
  ASSERT_EQ(::symlink("/dev/zero", repo.path("zero.txt").c_str()), 0);
  // The two links point at each other, so opening either fails with an error that differs from a
  // missing file.
  ASSERT_EQ(::symlink("loop-b", repo.path("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", repo.path("loop-b").c_str()), 0);

  // Run off the test thread so that a hang fails the test instead of
  // stalling the suite.
  auto reads = std::async(std::launch::async, [&] {
    std::vector<FileRead::Status> s;
    // The order here is the order of the expected statuses below. "ok.txt/below" uses a regular
    // file as a directory, and "." is a directory itself.
    for (const char* name : {"ok.txt", "pipe.txt", "zero.txt", "loop-a", "missing.txt", "ok.txt/below", "."}) {
      s.push_back(read_regular_file(repo.path(name), 100).status);
    }
    return s;
  });
  ASSERT_EQ(reads.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  using S = FileRead::Status;
  // Absent covers whatever is not a regular file as well as what does not exist; only the link
  // loop counts as Failed.
  EXPECT_EQ(reads.get(), (std::vector<S>{S::Ok, S::Absent, S::Absent, S::Failed, S::Absent, S::Absent, S::Absent}));

  for (const char* name : {"pipe.txt", "zero.txt"}) {
    LoadOutcome o = load_file_text(name, repo.root(), {}, nullptr, true);
    EXPECT_EQ(o.kind, LoadOutcome::Kind::Skipped) << name;
  }
}

TEST(SourceWorkTreeRead, CapIsExactAndGrowthIsBounded) {
  TestRepo repo;
  repo.write("ten.txt", std::string(10, 'a'));
  EXPECT_EQ(read_regular_file(repo.path("ten.txt"), 10).status, FileRead::Status::Ok);
  EXPECT_EQ(read_regular_file(repo.path("ten.txt"), 10).bytes.size(), 10u);
  // The cap is inclusive: 10 bytes pass a cap of 10 and are refused at 9.
  EXPECT_EQ(read_regular_file(repo.path("ten.txt"), 9).status, FileRead::Status::TooLarge);
}

// ---- load_file_text against a repository ----

class SourceLoad : public ::testing::Test {
 protected:
  // The repository is built once for the whole suite, as it takes two commits and several files of
  // about 5 MB. The tests share it and its working tree, so a test that wrote to it would change
  // what the others read.
  static void SetUpTestSuite() {
    repo_ = new TestRepo();
    repo_->write("logo.PNG", "not really an image\n");
    repo_->write("archive.tar.gz", "text\n");
    repo_->write("Makefile", "all:\r\n\techo hi\r\n");
    repo_->write(".gitignore", "*.log\n");
    // 5000000 bytes is exactly the cap of a changed file, and the next file is one byte past it.
    repo_->write("exact.txt", std::string(5000000, 'e'));
    repo_->write("over.txt", std::string(5000001, 'o'));
    // The NUL lies at index 8192 here and at 8100 in the next file, both past the 8000 bytes that
    // decide whether content is binary, so both load as text.
    repo_->write("late_nul.txt", std::string(8192, 'a') + std::string(1, '\0') + "tail");
    repo_->write("nul_at_8100.js", std::string(8100, 'a') + std::string(1, '\0') + "tail");
    repo_->write("past_blob_cap.txt", std::string(CatFileLimits::kBlobCap + 1, 'p'));
    // The length is passed because a string built from the bare literal would end at the NUL and
    // hold only "a".
    repo_->write("nul.txt", std::string("a\0b", 3));
    repo_->write("latin.txt", "a\xFF" "b");
    repo_->write("changes.txt", "old\n");
    repo_->write("binary_then_text.txt", std::string("bin\0ary", 7));
    repo_->write("grows.txt", "small\n");
    first_ = repo_->commit("first");
    // Between the commits one file goes from binary to text, one from small to over the cap, and
    // one appears, so the order of the revisions decides what a load gives.
    repo_->write("changes.txt", "new\n");
    repo_->write("binary_then_text.txt", "text now\n");
    repo_->write("grows.txt", std::string(5000001, 'g'));
    repo_->write("only_second.txt", "added\n");
    second_ = repo_->commit("second");
    // Not committed. changes.txt now reads "old", "new" or "working tree" depending on where it
    // came from, so its text alone shows which source a load used.
    repo_->write("changes.txt", "working tree\n");
    repo_->write("untracked.txt", "only on disk\n");
    repo_->write("wt_over.txt", std::string(5000001, 'w'));
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }

  // The defaults load a changed file without a session, which goes through git show.
  static LoadOutcome load(const std::string& path, std::vector<std::string> revs, bool changed = true,
                          CatFileSession* session = nullptr) {
    return load_file_text(path, repo_->root(), revs, session, changed);
  }

  // Static because the suite's set-up runs before any fixture object exists.
  static TestRepo* repo_;
  static std::string first_;
  static std::string second_;
};
TestRepo* SourceLoad::repo_ = nullptr;
std::string SourceLoad::first_;
std::string SourceLoad::second_;

TEST_F(SourceLoad, OutcomesAtARevisionWithAndWithoutASession) {
  using K = LoadOutcome::Kind;
  struct Case {
    const char* path;
    // A changed file gets the cap of 5000000 bytes and no screening by extension. Otherwise the
    // extension is screened and a much lower cap holds, so exact.txt is Text in one case and
    // OverCap in the other.
    bool changed;
    K kind;
    std::string text;
    bool lossy;
  };
  const std::vector<Case> cases = {
      // A changed file is binary by its content alone; others are passed
      // over by their extension.
      {"logo.PNG", true, K::Text, "not really an image\n", false},
      {"archive.tar.gz", true, K::Text, "text\n", false},
      {"logo.PNG", false, K::Skipped, "", false},
      {"archive.tar.gz", false, K::Skipped, "", false},
      {"Makefile", true, K::Text, "all:\n\techo hi\n", false},
      {".gitignore", true, K::Text, "*.log\n", false},
      {"exact.txt", true, K::Text, std::string(5000000, 'e'), false},
      {"over.txt", true, K::OverCap, "", false},
      {"exact.txt", false, K::OverCap, "", false},
      {"late_nul.txt", true, K::Text, std::string(8192, 'a') + std::string(1, '\0') + "tail", false},
      {"nul_at_8100.js", false, K::Text, std::string(8100, 'a') + std::string(1, '\0') + "tail", false},
      // A blob past the blob cap is over the file's cap as well.
      {"past_blob_cap.txt", true, K::OverCap, "", false},
      {"latin.txt", true, K::Text, "a\xEF\xBF\xBD" "b", true},
      {"changes.txt", true, K::Text, "new\n", false},
  };
  // One session answers all the cases in turn, so a file refused for its size must leave the
  // session fit for the next request.
  CatFileSession session(repo_->root());
  // The cast gives both list elements one type, without which the loop's list could not be
  // deduced.
  for (CatFileSession* s : {static_cast<CatFileSession*>(nullptr), &session}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (s ? " (session)" : " (git show)"));
      // A store on the thread keeps the working tree out of it.
      auto store = std::make_shared<SourceStore>(repo_->root(), second_);
      SourceStoreOverrideGuard guard(store);
      LoadOutcome o = load(c.path, {second_}, c.changed, s);
      EXPECT_EQ(o.kind, c.kind);
      // Compared as a bool so that a mismatch does not print texts of up to 5000000 bytes.
      EXPECT_EQ(o.text == c.text, true);
      EXPECT_EQ(o.lossy, c.lossy);
    }
  }
}

// A revision that has the file settles the load even when the result is not text; only a revision
// lacking the file passes it on. That is why swapping the two revisions changes the outcome for
// the same path.
TEST_F(SourceLoad, TheFirstRevisionThatHoldsTheFileDecides) {
  // Binary at the first revision: the text of the second is another copy.
  EXPECT_EQ(load("binary_then_text.txt", {first_, second_}).kind, LoadOutcome::Kind::Skipped);
  LoadOutcome o = load("binary_then_text.txt", {second_, first_});
  ASSERT_EQ(o.kind, LoadOutcome::Kind::Text);
  EXPECT_EQ(o.text, "text now\n");
  // Over the cap at the first revision: the second's copy is not read.
  EXPECT_EQ(load("grows.txt", {second_, first_}).kind, LoadOutcome::Kind::OverCap);
  EXPECT_EQ(load("grows.txt", {first_, second_}).text, "small\n");
  // A revision without the file sends the load on.
  EXPECT_EQ(load("only_second.txt", {first_, second_}).text, "added\n");
  // The first revision that gives text wins.
  EXPECT_EQ(load("changes.txt", {first_, second_}).text, "old\n");
  // An absolute path inside the root works the same.
  EXPECT_EQ(load(repo_->path("changes.txt"), {first_}).text, "old\n");
}

TEST_F(SourceLoad, WorkingTreeOnlyWhenTheThreadReadsNoRevision) {
  // No store on the thread: a file that none of the revisions holds is read
  // from disk.
  LoadOutcome o = load("untracked.txt", {first_, second_});
  ASSERT_EQ(o.kind, LoadOutcome::Kind::Text);
  EXPECT_EQ(o.text, "only on disk\n");
  // With no revisions the load goes straight to disk and gives the uncommitted text, not that of
  // either commit.
  EXPECT_EQ(load("changes.txt", {}).text, "working tree\n");
  // Over the cap on disk is Skipped, not OverCap.
  EXPECT_EQ(load("wt_over.txt", {}).kind, LoadOutcome::Kind::Skipped);
  // Binary, missing and outside the root all give the same kind, so a caller cannot tell them
  // apart by it.
  EXPECT_EQ(load("nul.txt", {}).kind, LoadOutcome::Kind::Skipped);
  EXPECT_EQ(load("missing.txt", {}).kind, LoadOutcome::Kind::Skipped);
  EXPECT_EQ(load("../outside.txt", {}).kind, LoadOutcome::Kind::Skipped);

  // With a store on the thread and no revisions: Skipped, disk untouched.
  auto store = std::make_shared<SourceStore>(repo_->root(), "HEAD");
  // The guard holds until the end of the test, so the disk reads above have to come before it.
  SourceStoreOverrideGuard guard(store);
  EXPECT_EQ(load("untracked.txt", {}).kind, LoadOutcome::Kind::Skipped);
  // The revision lacks this file, and with a store on the thread the load ends there; the same
  // path gave its disk text at the top of the test.
  EXPECT_EQ(load("untracked.txt", {second_}).kind, LoadOutcome::Kind::Skipped);
}

TEST_F(SourceLoad, ARunThatStopsGivesLimited) {
  CatFileSession session(repo_->root());
  {
    auto token = std::make_shared<CancelFlag>();
    CancelTokenScope scope(token);
    // The run is created while the token's scope is open, which ties it to the token, so the later
    // cancel() reaches it.
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard guard(run);
    token->cancel();
    for (CatFileSession* s : {static_cast<CatFileSession*>(nullptr), &session}) {
      LoadOutcome o = load("changes.txt", {second_}, true, s);
      EXPECT_EQ(o.kind, LoadOutcome::Kind::Limited);
      EXPECT_EQ(o.reason, LimitReason::Cancelled);
    }
  }
  {
    // A budget of 0 is used up from the start, so the load stops with Deadline although nobody
    // cancelled.
    RunPtr run = RunState::create(ResourceLimits::unlimited(), 0);
    CurrentRunGuard guard(run);
    LoadOutcome o = load("changes.txt", {second_}, true, &session);
    EXPECT_EQ(o.kind, LoadOutcome::Kind::Limited);
    EXPECT_EQ(o.reason, LimitReason::Deadline);
  }
}

// ---- Many files at once ----

TEST_F(SourceLoad, ManyLoadsGiveTheOutcomeOfOneLoadEach) {
  // The list mixes every outcome and names changes.txt twice, relative and absolute. The last name
  // holds a newline, which matters because git cat-file's batch input takes one object name per
  // line. Each result must still stand at the index of its path.
  const std::vector<std::string> paths = {"logo.PNG", "archive.tar.gz", "Makefile", ".gitignore", "exact.txt",
                                          "over.txt", "late_nul.txt", "nul_at_8100.js", "nul.txt", "latin.txt",
                                          "changes.txt", "binary_then_text.txt", "grows.txt", "untracked.txt",
                                          "wt_over.txt", "missing.txt", "../outside.txt", repo_->path("changes.txt"),
                                          "line\nbreak.txt"};
  struct Setup {
    const char* name;
    std::vector<std::string> revisions;
    bool store;
    bool session;
  };
  // The expected values are not written down: each single load is the reference for the same entry
  // of the batch. Setups without a store may fall through to disk, and the two with two revisions
  // try them in opposite orders.
  const std::vector<Setup> setups = {
      {"a revision through a session, store on the thread", {second_}, true, true},
      {"a revision through git show, store on the thread", {second_}, true, false},
      {"two revisions through a session, then the working tree", {first_, second_}, false, true},
      {"two revisions through git show, then the working tree", {second_, first_}, false, false},
      {"the working tree", {}, false, false},
  };
  for (const Setup& setup : setups) {
    for (bool changed : {true, false}) {
      SCOPED_TRACE(std::string(setup.name) + (changed ? ", changed" : ", candidate"));
      // Optional so that the guard can be left out and still last for the whole round when it is
      // set. Setups with a store need at least one revision, since the store reads the first.
      std::optional<SourceStoreOverrideGuard> guard;
      if (setup.store) guard.emplace(std::make_shared<SourceStore>(repo_->root(), setup.revisions.front()));
      // Each way of loading has its own session, so neither can profit from or be upset by what
      // the other asked.
      CatFileSession many_session(repo_->root());
      CatFileSession one_session(repo_->root());
      std::vector<LoadOutcome> many = load_file_texts(paths, repo_->root(), setup.revisions,
                                                      setup.session ? &many_session : nullptr, changed);
      ASSERT_EQ(many.size(), paths.size());
      for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        LoadOutcome one = load_file_text(paths[i], repo_->root(), setup.revisions,
                                         setup.session ? &one_session : nullptr, changed);
        EXPECT_EQ(many[i].kind, one.kind);
        EXPECT_EQ(many[i].text == one.text, true);
        EXPECT_EQ(many[i].lossy, one.lossy);
        if (one.kind == LoadOutcome::Kind::Limited) {
          EXPECT_EQ(many[i].reason, one.reason);
        }
      }
    }
  }
}

TEST_F(SourceLoad, BytesReadAheadAreNotReadAgain) {
  using K = LoadOutcome::Kind;
  // The held bytes differ from what the commits hold for these paths, so the outcome shows whether
  // they were used.
  std::map<std::string, std::string> held = {
      {"changes.txt", "read ahead\r\n"},
      {"Makefile", std::string("nul\0inside", 10)},  // binary: the next revision decides
      {".gitignore", std::string(100001, 'g')},      // over the candidate cap
  };
  ReadAhead ahead;
  ahead.revision = second_;
  // The lookup is by path relative to the root, and so the absolute path asked below finds the
  // same entry. Null means not held. The pointer leads into the map, which has to outlive the
  // loads.
  ahead.find = [&](std::string_view rel) -> const std::string* {
    auto it = held.find(std::string(rel));
    return it == held.end() ? nullptr : &it->second;
  };
  auto store = std::make_shared<SourceStore>(repo_->root(), second_);
  SourceStoreOverrideGuard guard(store);
  {
    // Held bytes pass the same tests as bytes read.
    const std::vector<std::string> paths = {"changes.txt", repo_->path("changes.txt"), "Makefile", ".gitignore"};
    CatFileSession session(repo_->root());
    // Loaded as candidates, not changed files: 100001 bytes are over the candidate cap but would
    // pass the cap of a changed file. The held CR LF is decoded too.
    std::vector<LoadOutcome> got = load_file_texts(paths, repo_->root(), {second_}, &session, false, &ahead);
    EXPECT_EQ(got[0].text, "read ahead\n");
    EXPECT_EQ(got[1].text, "read ahead\n");
    EXPECT_EQ(got[2].kind, K::Skipped);
    EXPECT_EQ(got[3].kind, K::OverCap);
    // A binary copy decides the load as one read does.
    got = load_file_texts(std::vector<std::string>{"Makefile"}, repo_->root(), {second_, first_}, &session, false,
                          &ahead);
    // The first commit has Makefile as plain text, so going on to it would have given Text.
    EXPECT_EQ(got[0].kind, K::Skipped);
  }
  {
    // Held texts of the first revision only: nothing else is read, so no
    // child starts.
    CatFileSession session(repo_->root());
    std::vector<LoadOutcome> got = load_file_texts(std::vector<std::string>{"changes.txt"}, repo_->root(), {second_}, &session, true, &ahead);
    EXPECT_EQ(got[0].text, "read ahead\n");
    EXPECT_FALSE(session.started());
  }
  {
    // Bytes of another revision than the first one tried are not taken.
    CatFileSession session(repo_->root());
    std::vector<LoadOutcome> got = load_file_texts(std::vector<std::string>{"changes.txt"}, repo_->root(), {first_}, &session, true, &ahead);
    // The held bytes belong to the second commit and only the first is asked for, so the text
    // comes from git.
    EXPECT_EQ(got[0].text, "old\n");
  }
}

TEST_F(SourceLoad, WorkingTreeBytesReadAheadServeOnlyTheWorkingTree) {
  const std::string held_text = "held\n";
  // No revision is set, which marks the held bytes as those of the working tree. The lookup then
  // gets the full path, not the relative one used for a revision.
  ReadAhead ahead;
  ahead.find = [&](std::string_view path) -> const std::string* {
    return path == repo_->path("untracked.txt") ? &held_text : nullptr;
  };
  std::vector<LoadOutcome> got = load_file_texts(std::vector<std::string>{"untracked.txt", "changes.txt"}, repo_->root(), {}, nullptr, false,
                                                 &ahead);
  EXPECT_EQ(got[0].text, "held\n");
  // Not held, so this one is read from disk in the same call.
  EXPECT_EQ(got[1].text, "working tree\n");
  // A revision that holds the file comes first.
  ahead.find = [&](std::string_view) -> const std::string* { return &held_text; };
  // The finder now answers for any path, yet the committed text wins.
  EXPECT_EQ(load_file_texts(std::vector<std::string>{"changes.txt"}, repo_->root(), {second_}, nullptr, false, &ahead)[0].text, "new\n");
  // A run that reads a revision never reads the working tree.
  auto store = std::make_shared<SourceStore>(repo_->root(), "HEAD");
  SourceStoreOverrideGuard guard(store);
  // The finder would still hand out "held" here, so Skipped shows that a store on the thread shuts
  // out held working-tree bytes as well as the disk.
  EXPECT_EQ(load_file_texts(std::vector<std::string>{"untracked.txt"}, repo_->root(), {}, nullptr, false, &ahead)[0].kind,
            LoadOutcome::Kind::Skipped);
}
