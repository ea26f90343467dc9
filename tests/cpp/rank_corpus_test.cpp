// The BM25 corpus and its on-disk cache: root choice, entry format, blob-id
// keying checked against git itself, atomic writes, warm reuse and pruning.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "edges/base.h"
#include "git_test_repo.h"
#include "rank_test_support.h"
#include "source/source_store.h"
#include "token_corpus/bm25.h"
#include "token_corpus/corpus.h"
#include "token_corpus/corpus_internal.h"
#include "types/identifiers.h"
#include "util/digest.h"
#include "util/digest_internal.h"
// After the headers that declare `environ` the C way.
#include "core_test_env.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using git_testing::TempDir;
using git_testing::TestRepo;
using testing_env::ScopedEnv;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

UniqueFd open_dir(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(TokenCorpus, CacheRootChoice) {
  struct Case {
    std::optional<std::string> dir, xdg, home;
    std::optional<std::string> root;
  };
  const std::vector<Case> cases = {
      {"/d", "/x", "/h", "/d"},
      {std::nullopt, "/x", "/h", "/x/quorvel/token-cache"},
      {"", std::nullopt, "/h", "/h/.cache/quorvel/token-cache"},
      {std::nullopt, "", "/h", "/h/.cache/quorvel/token-cache"},
      // Relative or empty homes would land below the host's working directory.
      {std::nullopt, "rel", "/h", "/h/.cache/quorvel/token-cache"},
      {std::nullopt, std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, "h", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv d("QUORVEL_TOKEN_CACHE_DIR", c.dir), x("XDG_CACHE_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(token_cache_root(), c.root) << c.dir.value_or("-") << " " << c.xdg.value_or("-") << " "
                                          << c.home.value_or("-");
  }
  EXPECT_EQ(token_cache_dir_name(), "v1-l3");
}

TEST(TokenCorpus, StoredDocReaderIsStrict) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"len":3,"terms":[["foo",2],["x_y",1]]})", true},
      {R"( { "terms" : [ [ "foo" , 2 ] , ["x_y",1] ] , "len" : 3 , "extra" : {"a":[1,2.5e3,null,true]} } )", true},
      {R"([3,[["foo",2],["x_y",1]]])", true},
      {R"({"len":3,"terms":[["f\u006fo",2],["x_y",1]]})", true},
      {R"({"len":3})", false},
      {R"({"terms":[["foo",2]]})", false},
      {R"({"len":3,"terms":[["foo",2],["x_y",1]]} x)", false},
      {R"({"len":3,"len":3,"terms":[]})", false},
      {R"({"len":3,"terms":[],"terms":[]})", false},
      {R"({"len":-1,"terms":[]})", false},
      {R"({"len":1.0,"terms":[]})", false},
      {R"({"len":4294967296,"terms":[]})", false},
      {R"({"len":"3","terms":[]})", false},
      {R"({"len":3,"terms":[["foo","2"]]})", false},
      {R"({"len":3,"terms":[["foo",2,1]]})", false},
      {R"({"len":3,"terms":[["foo",2]],})", false},
      {R"({"len":3,"terms":[["foo",2]])", false},
      {R"([3,[],4])", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    auto doc = parse_stored_doc(text, "p");
    EXPECT_EQ(doc.has_value(), valid) << text;
    if (doc) {
      EXPECT_EQ(doc->length, 3u) << text;
      EXPECT_EQ(doc->terms.to_map(), (std::unordered_map<std::string, uint32_t>{{"foo", 2}, {"x_y", 1}})) << text;
    }
  }
  // Deep nesting inside an unknown member is refused, not recursed into.
  EXPECT_FALSE(parse_stored_doc(R"({"len":0,"terms":[],"x":)" + std::string(100000, '[') + "}", "p"));
}

TEST(TokenCorpus, TermsAndTheirSerialisation) {
  const CorpusDoc doc = tokenize_document("p", "Foo foo FOO x_y ab 9bcd", 3);
  EXPECT_EQ(doc.terms.to_map(), (std::unordered_map<std::string, uint32_t>{{"foo", 3}, {"x_y", 1}, {"bcd", 1}}));
  EXPECT_EQ(doc.length, 5u);
  EXPECT_EQ(serialize_stored_doc(doc), R"({"len":5,"terms":[["bcd",1],["foo",3],["x_y",1]]})");
  EXPECT_EQ(tokenize_document("p", "", 3).length, 0u);
  // The ASCII fast path and the pattern agree, and non-ASCII text takes the
  // pattern (Unicode word characters, full lower-casing).
  for (std::string_view text : {"a1b2_c3 __init__ x9 _ab9 __ 123abc a-b.c_d", "Straße ÄÖÜ_x bar ΣΊΣΥΦΟΣ"}) {
    std::unordered_map<std::string, uint32_t> want;
    for (const std::string& t : identifier_terms(text, 3)) ++want[t];
    EXPECT_EQ(tokenize_document("p", text, 3).terms.to_map(), want) << text;
  }
}

TEST(TokenCorpus, NoEntryOfABlobExceedsTheBoundOfItsSize) {
  // Texts that make entries as large as their size allows: many short
  // distinct terms, terms that lower-casing lengthens (U+0130, U+023A),
  // repeats with long counts, one long identifier, non-identifier bytes.
  std::string shortest, growing, repeats;
  auto letters = [](int i, int n) {
    std::string out;
    for (int k = 0; k < n; ++k, i /= 26) out.insert(out.begin(), char('a' + i % 26));
    return out;
  };
  for (int i = 0; i < 26 * 26 * 26; ++i) shortest += letters(i, 3) + " ";
  for (int i = 0; i < 26 * 26; ++i) growing += letters(i, 1) + "\u0130\u023a" + letters(i / 26, 1) + ",";
  for (int i = 0; i < 50000; ++i) repeats += "abc ";
  const std::vector<std::string> texts = {"", "ab", "abc", shortest, growing, "a\u0130\u0130", repeats,
                                          std::string(99999, 'x'), "\u00e9\u00e9 12345 ;;; " + shortest};
  for (const std::string& text : texts) {
    const CorpusDoc doc = tokenize_document("p", text, corpus_min_term_len());
    EXPECT_EQ(doc.terms.size() == 0, text.size() < 3) << text.substr(0, 40);  // every other text has terms
    const std::string entry = serialize_stored_doc(doc);
    EXPECT_LE(entry.size(), max_stored_doc_bytes(text.size())) << text.substr(0, 40);
  }
  EXPECT_EQ(max_stored_doc_bytes(UINT64_MAX), UINT64_MAX);
  EXPECT_LT(max_stored_doc_bytes(100000), 1u << 20);  // a listed file's entry is small
}

TEST(TokenCorpus, TermCountsSortedWithTheLastOfARepeatedTerm) {
  TermCounts t;
  for (auto [term, count] : std::vector<std::pair<const char*, uint32_t>>{{"zeta", 1}, {"alpha", 2}, {"zeta", 5}, {"mid", 0}})
    t.add(term, count);
  t.finish();
  EXPECT_EQ(t.to_map(), (std::unordered_map<std::string, uint32_t>{{"alpha", 2}, {"mid", 0}, {"zeta", 5}}));
  EXPECT_EQ(t.find("mid"), std::optional<uint32_t>(0));  // present with a zero count
  EXPECT_EQ(t.find("nope"), std::nullopt);
  const std::vector<std::string_view> query = {"alpha", "beta", "zeta"};
  std::vector<std::pair<size_t, uint32_t>> met;
  t.intersect(query, [&](size_t i, uint32_t c) { met.emplace_back(i, c); });
  EXPECT_EQ(met, (std::vector<std::pair<size_t, uint32_t>>{{0, 2}, {2, 5}}));
}

// A document meets a short query and one far longer than itself (the terms
// of a diff of many files) alike: the terms it holds, in query order, with
// their counts, as looking each query term up finds them.
TEST(TokenCorpus, IntersectFindsWhatLookupsFindForShortAndLongQueries) {
  TermCounts t;
  for (auto [term, count] : std::vector<std::pair<const char*, uint32_t>>{
           {"t0000", 1}, {"t0999", 2}, {"t1999", 3}, {"t1000x", 4}, {"zzz", 5}, {"aaa", 6}})
    t.add(term, count);
  t.finish();
  std::vector<std::string> owned;
  for (int i = 0; i < 2000; ++i) owned.push_back("t" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i));
  owned.push_back("zzz");
  for (const size_t size : {size_t{1}, size_t{3}, size_t{1001}, owned.size()}) {
    SCOPED_TRACE(size);
    std::vector<std::string_view> query(owned.begin(), owned.begin() + static_cast<std::ptrdiff_t>(size));
    if (size == 1) query = {"aaa"};
    std::vector<std::pair<size_t, uint32_t>> expected;
    for (size_t j = 0; j < query.size(); ++j)
      if (auto c = t.find(query[j])) expected.emplace_back(j, *c);
    std::vector<std::pair<size_t, uint32_t>> met;
    t.intersect(query, [&](size_t j, uint32_t c) { met.emplace_back(j, c); });
    EXPECT_EQ(met, expected);
    EXPECT_FALSE(expected.empty());
  }
}

TEST(TokenCorpus, EntryPathsAndBlobIdsAgreeWithGit) {
  EXPECT_EQ(cache_entry_path("/c", "01abcd"), std::optional<std::string>("/c/01/abcd"));
  EXPECT_EQ(cache_entry_path("/c", "ab"), std::nullopt);
  EXPECT_EQ(cache_entry_path("/c", "abz1"), std::nullopt);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TestRepo repo;
  for (const std::string& text : {std::string(), std::string("hello\n"), std::string(100000, 'x') + "\n\0z"}) {
    repo.write("f.txt", text);
    EXPECT_EQ(git_blob_sha1(text), repo.must({"hash-object", "f.txt"}));
  }
}

// A repository with a few files and a cache directory of its own.
struct CorpusFixture {
  TestRepo repo;
  TempDir cache{"token-cache"};
  ScopedEnv dir{"QUORVEL_TOKEN_CACHE_DIR", cache.path()};
  ScopedEnv budget{"QUORVEL_TOKEN_CACHE_MAX_BYTES", std::nullopt};
  std::vector<std::string> listing;
  std::vector<std::string> changed;

  CorpusFixture() {
    repo.write("a.py", "def alpha_one(): return beta_two\n");
    repo.write("b.py", "beta_two = 2\n");
    repo.write("changed.py", "changed_name = 1\n");
    repo.write("latin1.py", std::string("x = '\xe9'\n"));
    repo.write("empty.py", "");
    repo.commit("init");
    for (const char* f : {"a.py", "b.py", "changed.py", "latin1.py", "empty.py"}) listing.push_back(repo.path(f));
    changed = {repo.path("changed.py")};
  }
  TokenCorpus build(const FileTextIndex* texts = nullptr, std::shared_ptr<SourceStore> store = nullptr,
                    RunPtr run = nullptr) {
    CorpusSource s;
    s.run = std::move(run);
    s.root = repo.root();
    s.changed_files = &changed;
    s.listing = &listing;
    s.preloaded_texts = texts;
    s.store = std::move(store);
    return build_corpus(s);
  }
  std::string entry_of(const std::string& rel) {
    const std::string id = repo.must({"rev-parse", "HEAD:" + rel});
    return *cache_entry_path(cache.path() + "/v1-l3", id);
  }
};

std::vector<std::string> doc_paths(const TokenCorpus& c) {
  std::vector<std::string> out;
  for (const CorpusDoc& d : c.docs) out.push_back(fs::path(d.path).filename().string());
  return out;
}

TEST(TokenCorpus, ColdBuildWritesPrivateEntriesAndWarmBuildReusesThem) {
  CorpusFixture fx;
  const TokenCorpus cold = fx.build();
  EXPECT_EQ(doc_paths(cold), (std::vector<std::string>{"a.py", "b.py", "empty.py"}));
  const std::string entry = fx.entry_of("a.py");
  EXPECT_EQ(slurp(entry), R"({"len":4,"terms":[["alpha_one",1],["beta_two",1],["def",1],["return",1]]})");
  struct stat st;
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(entry).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(fx.entry_of("changed.py")));  // changed files get no document

  // A warm build takes the entry as it stands rather than the file.
  { std::ofstream(entry, std::ios::trunc) << R"({"len":7,"terms":[["from_cache",7]]})"; }
  const TokenCorpus warm = fx.build();
  EXPECT_EQ(warm.docs[0].terms.to_map(), (std::unordered_map<std::string, uint32_t>{{"from_cache", 7}}));
  // An invalid entry is recomputed and overwritten.
  { std::ofstream(entry, std::ios::trunc) << R"({"len":7})"; }
  EXPECT_EQ(fx.build().docs[0].length, 4u);
  EXPECT_EQ(slurp(entry), R"({"len":4,"terms":[["alpha_one",1],["beta_two",1],["def",1],["return",1]]})");
}

TEST(TokenCorpus, OnlyBytesOfTheListedBlobAreFiledUnderItsId) {
  CorpusFixture fx;
  // Unstaged edit: the file is tokenised but never cached.
  fx.repo.write("b.py", "gamma_three = 3\n");
  const std::string old_entry = fx.entry_of("b.py");
  EXPECT_EQ(fx.build().docs[1].terms.to_map().count("gamma_three"), 1u);
  EXPECT_FALSE(fs::exists(old_entry));
  fx.repo.must({"add", "b.py"});
  fx.build();
  const std::string staged = *cache_entry_path(fx.cache.path() + "/v1-l3", fx.repo.must({"rev-parse", ":b.py"}));
  EXPECT_EQ(slurp(staged), R"({"len":1,"terms":[["gamma_three",1]]})");

  // A text the run already read that is not the listed blob (an edit after
  // the listing, a filter) is used but not stored under the blob's id.
  CorpusFixture other;
  FileTextIndex texts;
  texts.insert(other.repo.path("a.py"), make_shared_str(std::string("poison_term = 1\n")));
  EXPECT_EQ(other.build(&texts).docs[0].terms.to_map().count("poison_term"), 1u);
  EXPECT_FALSE(fs::exists(other.entry_of("a.py")));
  EXPECT_TRUE(fs::exists(other.entry_of("b.py")));
  // An unstaged edit of a file whose blob has an entry: the work tree's terms,
  // never the entry's.
  other.repo.write("b.py", "delta_four = 4\n");
  EXPECT_EQ(other.build().docs[1].terms.to_map(), (std::unordered_map<std::string, uint32_t>{{"delta_four", 1}}));
}

TEST(TokenCorpus, RevisionStoreReadsTheRevisionsBlobs) {
  CorpusFixture fx;
  const std::string first = fx.repo.rev("HEAD");
  fx.repo.write("a.py", "later_name = 1\n");
  fx.repo.commit("later");
  auto store = std::make_shared<SourceStore>(fx.repo.root(), first);
  const TokenCorpus corpus = fx.build(nullptr, store);
  EXPECT_EQ(corpus.docs[0].terms.to_map().count("alpha_one"), 1u);
  EXPECT_TRUE(fs::exists(*cache_entry_path(fx.cache.path() + "/v1-l3", fx.repo.must({"rev-parse", first + ":a.py"}))));
}

TEST(TokenCorpus, AnExpiredRunStopsTheColdBuild) {
  CorpusFixture fx;
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;
  auto run = RunState::create(limits, RunState::kNoBudget);
  EXPECT_TRUE(fx.build(nullptr, nullptr, run).docs.empty());
  EXPECT_TRUE(run->has_reason(LimitReason::Deadline));
  EXPECT_FALSE(fs::exists(fx.entry_of("a.py")));
}

TEST(TokenCorpus, NoUsableHomeMeansNoCache) {
  CorpusFixture fx;
  TempDir cwd("cwd");
  ScopedEnv dir("QUORVEL_TOKEN_CACHE_DIR", std::nullopt), xdg("XDG_CACHE_HOME", std::nullopt), home("HOME", "");
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  const TokenCorpus corpus = fx.build();
  fs::current_path(before);
  EXPECT_EQ(corpus.docs.size(), 3u);
  EXPECT_TRUE(fs::is_empty(cwd.path()));  // nothing below the working directory
}

TEST(TokenCorpus, EntriesTheCacheDidNotWriteAreNotRead) {
  TempDir cache("entries");
  TempDir outside("outside");
  const UniqueFd cache_fd = open_dir(cache.path());
  const std::string valid = R"({"len":1,"terms":[["abc",1]]})";
  const std::string id = "ab0123";
  const std::string entry = *cache_entry_path(cache.path(), id);
  ASSERT_TRUE(write_cache_entry(cache_fd.get(), id, valid));
  EXPECT_EQ(read_cache_entry(cache_fd.get(), id, valid.size()), valid);
  EXPECT_EQ(read_cache_entry(cache_fd.get(), id, valid.size() - 1), std::nullopt);  // bigger than its blob allows
  EXPECT_EQ(read_cache_entry(cache_fd.get(), "zz0123", 1000), std::nullopt);
  std::ofstream(outside.path() + "/target") << valid;
  const std::vector<std::pair<std::string, std::function<void()>>> kinds = {
      {"link", [&] { fs::create_symlink(outside.path() + "/target", entry); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
      {"directory", [&] { fs::create_directory(entry); }},
      {"foreign", [&] {  // root can make another user's file to show it
         std::ofstream(entry) << valid;
         ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& [kind, plant] : kinds) {
    if (kind == "foreign" && ::geteuid() != 0) continue;
    fs::remove_all(entry);
    plant();
    EXPECT_EQ(read_cache_entry(cache_fd.get(), id, 1000), std::nullopt) << kind;  // returns: a FIFO does not block
  }
  fs::remove_all(entry);
  // A shard that is a link, writable by others or another user's is neither
  // read nor written.
  const std::string shard = cache.path() + "/ab";
  ASSERT_TRUE(write_cache_entry(cache_fd.get(), id, valid));
  ::chmod(shard.c_str(), 0777);
  EXPECT_EQ(read_cache_entry(cache_fd.get(), id, 1000), std::nullopt);
  EXPECT_FALSE(write_cache_entry(cache_fd.get(), "ab4567", valid));
  ::chmod(shard.c_str(), 0700);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shard.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_cache_entry(cache_fd.get(), id, 1000), std::nullopt);
    ASSERT_EQ(::chown(shard.c_str(), 0, 0), 0);
  }
  fs::remove_all(shard);
  fs::create_directory_symlink(outside.path(), shard);
  std::ofstream(outside.path() + "/0123") << valid;
  EXPECT_EQ(read_cache_entry(cache_fd.get(), id, 1000), std::nullopt);
  EXPECT_FALSE(write_cache_entry(cache_fd.get(), "ab4567", valid));
  EXPECT_FALSE(fs::exists(outside.path() + "/4567"));
}

TEST(TokenCorpus, EveryLevelOfTheCacheIsMadePrivate) {
  TempDir home("levels");
  ScopedEnv dir("QUORVEL_TOKEN_CACHE_DIR", std::nullopt), xdg("XDG_CACHE_HOME", home.path() + "/xdg");
  const mode_t old_mask = ::umask(0);  // even a umask that lets everyone write
  const UniqueFd fd = open_token_cache_dir();
  ::umask(old_mask);
  EXPECT_TRUE(fd);
  struct stat st;
  for (const char* level : {"/xdg/quorvel", "/xdg/quorvel/token-cache", "/xdg/quorvel/token-cache/v1-l3"}) {
    ASSERT_EQ(::lstat((home.path() + level).c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
  // An existing level that others may write into turns the cache off.
  ::chmod((home.path() + "/xdg/quorvel").c_str(), 0777);
  EXPECT_FALSE(open_token_cache_dir());
}

TEST(TokenCorpus, BudgetParsing) {
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 536870912}, {"0", 0}, {"+1024", 1024}, {" 77 ", 77}, {"1k", 536870912},
      {"", 536870912}, {"99999999999999999999999", 536870912}, {"-5", 536870912}};
  for (const auto& [value, want] : cases) {
    ScopedEnv env("QUORVEL_TOKEN_CACHE_MAX_BYTES", value);
    EXPECT_EQ(token_cache_max_bytes(), want) << value.value_or("unset");
  }
}

TEST(TokenCorpus, PruningTrimsOldestEntriesAndSparesYoungTemporaryFiles) {
  TempDir cache("prune");
  const UniqueFd cache_fd = open_dir(cache.path());
  const std::string shard = cache.path() + "/07";
  fs::create_directories(shard);
  const time_t now = ::time(nullptr);
  auto put = [&](const std::string& name, size_t size, time_t mtime) {
    std::ofstream(shard + "/" + name) << std::string(size, 'x');
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (shard + "/" + name).c_str(), times, 0);
  };
  // Budget 1024 -> shard budget 4, target 3.
  put("a01", 2, now - 1000);
  put("a02", 2, now - 900);
  put("a03", 2, now - 10);
  put(".a04.1.2.tmp", 50, now - 10);
  put(".a05.1.3.tmp", 1, now - 950);  // two minutes old or more: counted and deleted in turn
  prune_token_cache(cache_fd.get(), 1024, 250);  // visits 250..255, 0..9: shard 07
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(shard)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".a04.1.2.tmp", "a03"}));
  // A temporary file a fraction of a second short of 60 seconds old, though
  // its time lies 60 whole seconds back, is still young: neither counted nor
  // deleted (counted, it would put the shard over its budget and go first).
  for (int attempt = 0; attempt < 5; ++attempt) {
    struct timespec before, after;
    ::clock_gettime(CLOCK_REALTIME, &before);
    put(".a06.1.4.tmp", 10, before.tv_sec - 60);
    const struct timespec edge[2] = {{before.tv_sec - 60, 999999999}, {before.tv_sec - 60, 999999999}};
    ::utimensat(AT_FDCWD, (shard + "/.a06.1.4.tmp").c_str(), edge, 0);
    prune_token_cache(cache_fd.get(), 1024, 7);
    ::clock_gettime(CLOCK_REALTIME, &after);
    if (after.tv_sec != before.tv_sec) continue;  // a second went by: its age is not known to be below 60
    EXPECT_TRUE(fs::exists(shard + "/.a06.1.4.tmp"));
    EXPECT_TRUE(fs::exists(shard + "/a03"));
    break;
  }
  // Budget 0 switches pruning off.
  put("a07", 5000, now - 5000);
  prune_token_cache(cache_fd.get(), 0, 7);
  EXPECT_TRUE(fs::exists(shard + "/a07"));
}

TEST(TokenCorpus, PruningRemovesOnlyTheCachesOwnFiles) {
  TempDir cache("prune-own");
  TempDir outside("prune-outside");
  const UniqueFd cache_fd = open_dir(cache.path());
  const time_t old = ::time(nullptr) - 5000;
  auto put = [&](const std::string& path, size_t size) {
    std::ofstream(path) << std::string(size, 'x');
    const struct timespec times[2] = {{old, 0}, {old, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  // Shard 07: old and far over budget, but only two files are the cache's.
  const std::string shard = cache.path() + "/07";
  fs::create_directories(shard + "/b0");  // a directory with an entry's name
  put(shard + "/b1", 100);
  put(shard + "/.b2.1.2.tmp", 100);
  const std::vector<std::string> foreign_names = {"notes.txt", "B3.tmp", ".b4.tmp", ".b5.x.2.tmp", "b6.json", "g7"};
  for (const std::string& name : foreign_names) put(shard + "/" + name, 100);
  put(outside.path() + "/b8", 100);
  fs::create_symlink(outside.path() + "/b8", shard + "/b8");  // a link with an entry's name
  if (::geteuid() == 0) {
    put(shard + "/b9", 100);
    ASSERT_EQ(::chown((shard + "/b9").c_str(), 65534, 65534), 0);  // another user's file
  }
  // Shard 08 is a link to a folder of files with entry names: never listed.
  for (const char* name : {"c1", "c2", "c3"}) put(outside.path() + "/" + name, 100);
  fs::create_directory_symlink(outside.path(), cache.path() + "/08");
  // Shard 09 is writable by others, shard 0a another user's: not the cache's.
  for (const char* name : {"09", "0a"}) {
    fs::create_directories(cache.path() + "/" + name);
    put(cache.path() + "/" + name + "/d1", 100);
  }
  ::chmod((cache.path() + "/09").c_str(), 0777);
  if (::geteuid() == 0) { ASSERT_EQ(::chown((cache.path() + "/0a").c_str(), 65534, 65534), 0); }

  prune_token_cache(cache_fd.get(), 1024, 7);

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(shard)) left.insert(e.path().filename().string());
  std::set<std::string> want(foreign_names.begin(), foreign_names.end());
  want.insert({"b0", "b8"});
  if (::geteuid() == 0) want.insert("b9");
  EXPECT_EQ(left, want);  // b1 and .b2.1.2.tmp went
  for (const char* name : {"b8", "c1", "c2", "c3"}) EXPECT_TRUE(fs::exists(outside.path() + "/" + name)) << name;
  EXPECT_TRUE(fs::exists(cache.path() + "/09/d1"));
  if (::geteuid() == 0) { EXPECT_TRUE(fs::exists(cache.path() + "/0a/d1")); }
}

// A race test: a torn entry shows only when a read meets a write in progress.
TEST(TokenCorpus, ConcurrentWritersNeverLeaveATornEntry) {
  TempDir cache("atomic");
  const UniqueFd cache_fd = open_dir(cache.path());
  const std::string entry = *cache_entry_path(cache.path(), "abcdef0123");
  CorpusDoc doc;
  for (int i = 0; i < 2000; ++i) doc.terms.add("term_" + std::to_string(i), static_cast<uint32_t>(i + 1));
  doc.terms.finish();
  doc.length = 7;
  const std::string bytes = serialize_stored_doc(doc);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) write_cache_entry(cache_fd.get(), "abcdef0123", bytes);
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(entry, std::ios::binary);
      if (!in) continue;
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      if (!parse_stored_doc(text, "p")) torn = true;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(slurp(entry), bytes);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(entry).parent_path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace quorvel
