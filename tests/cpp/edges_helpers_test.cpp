#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "edges/base.h"
#include "edges/captures_internal.h"
#include "edges/helpers_names.h"
#include "edges/helpers_semantic.h"
#include "edges/module_paths_internal.h"
#include "edges/semantic/go.h"
#include "edges/semantic/javascript.h"
#include "edges/semantic/rust_lang.h"
#include "edges/semantic/terraform.h"
#include "edges_link_oracle.h"
#include "edges_test_support.h"
#include "related_files_oracle.h"

using namespace quorvel;
using edges_test::fid;
using edges_test::frag;

namespace {

Fragment counted(std::string_view path, uint32_t start, uint32_t end, uint32_t tokens) {
  Fragment f = frag(path, start, end);
  f.token_count = tokens;
  return f;
}

// One single-line fragment per path.
std::vector<Fragment> files(std::initializer_list<const char*> paths) {
  std::vector<Fragment> out;
  for (const char* p : paths) out.push_back(frag(p, 1, 1));
  return out;
}

// The targets of the edges from `source`, as paths, sorted.
std::vector<std::string> targets_from(const EdgeMap& m, const FragmentId& source) {
  std::vector<std::string> out;
  for (const auto& [pair, w] : m)
    if (pair.source == source) out.emplace_back(pair.target.path_str());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(EdgesHelpers, RepresentativeFragment) {
  const std::vector<Fragment> fs = {counted("a.py", 1, 9, 10), counted("a.py", 20, 30, 40), counted("b.py", 5, 9, 0),
                                    counted("b.py", 5, 7, 0),  counted("b.py", 9, 9, 0),   counted("c.py", 1, 2, 7),
                                    counted("c.py", 1, 2, 7)};
  const RepresentativeMap reps = representative_fragment_by_path(fs);
  ASSERT_EQ(reps.size(), 3u);
  EXPECT_EQ(reps.at("a.py"), fid("a.py", 20, 30));
  EXPECT_EQ(reps.at("b.py"), fid("b.py", 5, 7));
  EXPECT_EQ(reps.at("c.py"), fid("c.py", 1, 2));
  std::vector<const Fragment*> refs;
  for (const auto& f : fs) refs.push_back(&f);
  EXPECT_EQ(representative_fragment_by_path_refs(refs), reps);
}

TEST(EdgesHelpers, ReferenceIndexSegmentsAndFileNames) {
  const std::vector<Fragment> fs = {frag("a/b/a/c.txt", 1, 1), frag("Src/App.py", 1, 2), frag("Src/App.py", 3, 4),
                                    frag("x/..", 1, 1)};
  const ReferenceIndex index = build_reference_index(fs, std::nullopt);
  ASSERT_EQ(index.entries.size(), 3u);
  EXPECT_EQ(index.entries[0].path_key, "a/b/a/c.txt");
  EXPECT_EQ(index.entries[1].path_key, "src/app.py");
  auto positions = [&](std::string_view segment) {
    const auto& list = index.by_segment.at(segment);
    return std::vector<uint32_t>(list.begin(), list.end());
  };
  EXPECT_EQ(positions("a"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(positions("src"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(index.by_file_name.at("app.py").size(), 2u);
  EXPECT_EQ(index.by_file_name.count(".."), 0u);
  EXPECT_FALSE(index.root.has_value());

  const ReferenceIndex rooted = build_reference_index(files({"/repo/src/x.py", "/repository/y.py"}), "/repo");
  EXPECT_EQ(rooted.entries[0].path_key, "src/x.py");
  EXPECT_EQ(rooted.entries[1].path_key, "/repository/y.py");
  EXPECT_EQ(rooted.root, std::optional<std::string>("/repo"));
}

// The index of a cancelled run is empty: a build file's builder indexed every
// path of a large tree after the cancel, before its polled loop.
TEST(EdgesHelpers, ACancelledRunGetsAnEmptyReferenceIndex) {
  const std::vector<Fragment> fs = {frag("src/app.py", 1, 2), frag("lib/util.py", 1, 2)};
  EXPECT_EQ(build_reference_index(fs, std::nullopt).entries.size(), 2u);
  const RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  run->cancel_flag()->cancel();
  CurrentRunGuard guard(run);
  const ReferenceIndex index = build_reference_index(fs, std::nullopt);
  EXPECT_TRUE(index.entries.empty());
  EXPECT_TRUE(index.by_file_name.empty());
  EXPECT_TRUE(index.by_segment.empty());
}

// So does the map of representatives when it is given the run (as the
// sibling and test builders give it); with a live run it is the map.
TEST(EdgesHelpers, ACancelledRunGetsNoRepresentativesWhenItIsGiven) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 5000; ++i) fs.push_back(frag("d" + std::to_string(i) + "/m.py", 1, 2));
  const RepresentativeMap all = representative_fragment_by_path(fs);
  EXPECT_EQ(all.size(), 5000u);
  EXPECT_EQ(representative_fragment_by_path(fs, RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget)),
            all);
  const RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  run->cancel_flag()->cancel();
  EXPECT_TRUE(representative_fragment_by_path(fs, run).empty());
  // The same for the form over some of the fragments (the Go, Rust and
  // JavaScript builders' own files), which built the whole map for a
  // stopped run.
  std::vector<const Fragment*> refs;
  for (const Fragment& f : fs) refs.push_back(&f);
  EXPECT_EQ(representative_fragment_by_path_refs(refs, nullptr), all);
  EXPECT_TRUE(representative_fragment_by_path_refs(refs, run).empty());
}

// The map of representatives keeps its table in an arena of its own, and
// keeps it through a move and a move assignment: lookups answer as before,
// each path with the id of the rule (the largest token count first).
TEST(EdgesHelpers, RepresentativesSurviveMoves) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 600; ++i) fs.push_back(counted("p" + std::to_string(i % 200) + "/m.py", 1 + i, 1 + i, i));
  std::map<std::string, FragmentId> oracle;  // the last, largest, fragment of each path
  for (const Fragment& f : fs) oracle.insert_or_assign(std::string(f.path()), f.id);
  RepresentativeMap reps = representative_fragment_by_path(fs);
  RepresentativeMap moved(std::move(reps));
  RepresentativeMap assigned = representative_fragment_by_path(files({"other.py"}));
  assigned = std::move(moved);
  ASSERT_EQ(assigned.size(), oracle.size());
  for (const auto& [path, id] : oracle) {
    ASSERT_TRUE(assigned.contains(path)) << path;
    EXPECT_EQ(assigned.at(path), id);
    EXPECT_EQ(assigned.find(path)->second, id);
  }
  EXPECT_FALSE(assigned.contains("other.py"));
  size_t walked = 0;
  for (const auto& [path, id] : assigned) walked += oracle.at(std::string(path)) == id;
  EXPECT_EQ(walked, oracle.size());
}

// The builders that read a map of representatives of their own files take
// the empty map of a stopped run: no edge, no failure. A live run links the
// same files.
TEST(EdgesHelpers, BuildersThatReadRepresentativesTakeAStoppedRunsEmptyMap) {
  struct Row {
    const char* name;
    std::unique_ptr<EdgeBuilder> (*make)();
    std::vector<std::pair<const char*, const char*>> files;
  };
  const Row rows[] = {
      {"go", &make_go_edge_builder,
       {{"go.mod", "module example.com/m\n"},
        {"a/a.go", "package a\n\nimport \"example.com/m/b\"\n\nfunc A() int { return b.B() }\n"},
        {"b/b.go", "package b\n\nfunc B() int { return 1 }\n"}}},
      {"javascript", &make_javascript_edge_builder,
       {{"a.js", "import { b } from './b.js';\nexport function a() { return b(); }\n"},
        {"b.js", "export function b() { return 1; }\n"}}},
      {"rust", &make_rust_edge_builder,
       {{"src/lib.rs", "pub mod b;\nuse crate::b::b;\npub fn a() -> u32 { b() }\n"},
        {"src/b.rs", "pub fn b() -> u32 { 1 }\n"}}},
      {"terraform", &make_terraform_edge_builder,
       {{"a/main.tf", "module \"b\" {\n  source = \"../b\"\n}\n"},
        {"b/main.tf", "resource \"null_resource\" \"r\" {\n  count = 1\n}\n"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Fragment> fs;
    for (const auto& [path, text] : row.files) {
      const std::string content(text);
      fs.push_back(frag(path, 1, static_cast<uint32_t>(std::count(content.begin(), content.end(), '\n')), content));
    }
    const std::unique_ptr<EdgeBuilder> builder = row.make();
    EXPECT_FALSE(builder->build(fs, std::nullopt).empty());
    const RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    run->cancel_flag()->cancel();
    CurrentRunGuard guard(run);
    EdgeMap stopped;
    EXPECT_NO_THROW(stopped = builder->build(fs, std::nullopt));
    EXPECT_TRUE(stopped.empty());
  }
}

// The index's tables and texts are kept in its arena (a few blocks, freed at
// once), and they keep it through a move and a move assignment: lookups
// answer as before. The representatives are the map's.
TEST(EdgesHelpers, AReferenceIndexKeepsItsTablesInItsArena) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 300; ++i) {
    fs.push_back(counted("Dir" + std::to_string(i % 7) + "/File" + std::to_string(i % 50) + ".py", 1, 2, i % 3));
    fs.push_back(counted("Dir" + std::to_string(i % 7) + "/File" + std::to_string(i % 50) + ".py", 3, 9, i % 5));
  }
  ReferenceIndex index = build_reference_index(fs, std::nullopt);
  std::pmr::memory_resource* arena = index.arena.get();
  EXPECT_EQ(index.entries.get_allocator().resource(), arena);
  EXPECT_EQ(index.by_file_name.get_allocator().resource(), arena);
  EXPECT_EQ(index.by_segment.get_allocator().resource(), arena);
  ASSERT_FALSE(index.by_segment.empty());
  EXPECT_EQ(index.by_segment.begin()->second.get_allocator().resource(), arena);

  const RepresentativeMap reps = representative_fragment_by_path(fs);
  ASSERT_EQ(index.entries.size(), reps.size());
  for (const ReferenceEntry& e : index.entries) EXPECT_EQ(e.id(), reps.at(e.id().path_str()));

  ReferenceIndex moved(std::move(index));
  ReferenceIndex assigned = build_reference_index(files({"other.py"}), std::nullopt);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.arena.get(), arena);
  // Counted on the fragments: those of files named File7.py, and the
  // distinct paths of files named File3.py.
  size_t sevens = 0;
  std::set<std::string> threes;
  for (const Fragment& f : fs) {
    sevens += f.path().ends_with("/File7.py");
    if (f.path().ends_with("/File3.py")) threes.emplace(f.path());
  }
  EXPECT_EQ(assigned.by_file_name.at("file7.py").size(), sevens);
  EXPECT_EQ(entries_named(assigned, "file3.py").size(), threes.size());
  EXPECT_TRUE(entry_with_key(assigned, "dir0/file0.py").has_value());
}

TEST(EdgesHelpers, LinkReferenceByName) {
  const auto fs = files({"src/utils.py", "tests/utils.py", "main.py"});
  const ReferenceIndex index = build_reference_index(fs, std::nullopt);
  const FragmentId source = fid("main.py", 1, 1);
  EdgeMap m;
  link_reference(source, "Utils.PY", index, m, 0.6, 0.5);
  EXPECT_EQ(targets_from(m, source), (std::vector<std::string>{"src/utils.py", "tests/utils.py"}));
  EXPECT_DOUBLE_EQ(*m.weight(fid("src/utils.py", 1, 1), source), 0.3);

  // Nine files of that name: nothing, and no fallback to the path rule.
  std::vector<Fragment> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(frag("d" + std::to_string(i) + "/utils.py", 1, 1));
  nine.push_back(frag("utils.py/x.py", 1, 1));
  EdgeMap none;
  link_reference(source, "utils.py", build_reference_index(nine, std::nullopt), none, 0.6, 0.5);
  EXPECT_TRUE(none.empty());
}

TEST(EdgesHelpers, LinkReferenceFallsBackToDirectories) {
  const auto fs = files({"lib/helpers/a.js", "lib/helpers/b.js", "lib/other.js"});
  const ReferenceIndex index = build_reference_index(fs, std::nullopt);
  const FragmentId source = fid("lib/other.js", 1, 1);
  EdgeMap m;
  link_reference(source, "helpers", index, m, 0.5, 0.4);
  EXPECT_EQ(targets_from(m, source), (std::vector<std::string>{"lib/helpers/a.js", "lib/helpers/b.js"}));
}

TEST(EdgesHelpers, LinkPathReferenceMatchesWholeSegments) {
  const auto fs = files({"src/pkg/mod.py", "pkg/mod.py", "src/xpkg/mod.py", "pkg/mod.pyc", "z.py"});
  const ReferenceIndex index = build_reference_index(fs, std::nullopt);
  const FragmentId source = fid("z.py", 1, 1);
  for (const char* ref : {"/pkg/mod.py/", "pkg/mod.py"}) {
    EdgeMap m;
    link_path_reference(source, ref, index, m, 0.5, 0.4);
    EXPECT_EQ(targets_from(m, source), (std::vector<std::string>{"pkg/mod.py", "src/pkg/mod.py"})) << ref;
  }
  EdgeMap empty;
  link_path_reference(source, "///", index, empty, 0.5, 0.4);
  EXPECT_TRUE(empty.empty());
}

TEST(EdgesHelpers, LinksNeverPointAtTheSource) {
  // The only candidate is the source itself.
  const auto one = files({"a/util.py"});
  EdgeMap m;
  link_reference(fid("a/util.py", 1, 1), "util.py", build_reference_index(one, std::nullopt), m, 0.5, 0.4);
  EXPECT_TRUE(m.empty());
  // Eight candidates, one of them the source: seven edges.
  std::vector<Fragment> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(frag("d" + std::to_string(i) + "/util.py", 1, 1));
  EdgeMap seven;
  const FragmentId source = fid("d3/util.py", 1, 1);
  link_reference(source, "util.py", build_reference_index(eight, std::nullopt), seven, 0.5, 0.4);
  EXPECT_EQ(targets_from(seven, source).size(), 7u);
}

// The linking rules against the direct scan of every file under the
// reference's last segment, on random indexes: few segment names, so that
// files share names and directories and the limit of 8 is met both ways;
// references repeated from other sources; odd paths (empty, "." and ".."
// segments, outer '/', letters that lower-case outside ASCII).
TEST(EdgesHelpers, LinksMatchTheDirectScanOnRandomIndexes) {
  static const char* const kSegments[] = {"a", "B", "lib", "Lib", "util.py", "UTIL.PY", "index.js", "x.js",
                                          "src", "\xc3\x84", "\xc3\xa4.py", ".", "..", ""};
  static const std::string_view kExtensions[] = {"", ".py", "/index.js", "/"};
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t alphabet = std::size(kSegments);
  auto random_path = [&](size_t max_segments) {
    std::string p = pick(6) == 0 ? "/" : "";
    const size_t n = 1 + pick(max_segments);
    for (size_t i = 0; i < n; ++i) {
      if (i) p += '/';
      p += kSegments[pick(alphabet)];
    }
    if (pick(10) == 0) p += '/';
    return p;
  };
  size_t linked = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::optional<std::string> root = pick(3) == 0 ? std::optional<std::string>("/lib") : std::nullopt;
    std::vector<Fragment> fs;
    // Every fourth index is large and spelt with three segment names only,
    // so that runs of several segments too are held by more than 8 files.
    const bool crowded = trial % 4 == 0;
    alphabet = crowded ? 3 : std::size(kSegments);
    const size_t n_files = 1 + pick(crowded ? 80 : 20);
    for (size_t i = 0; i < n_files; ++i) {
      const std::string path = (root && pick(2) ? *root + "/" : std::string()) + random_path(4);
      for (size_t k = 0, n = 1 + pick(2); k < n; ++k) fs.push_back(frag(path, 1 + pick(5), 6 + pick(5)));
    }
    const ReferenceIndex index = build_reference_index(fs, root ? RepoRoot(*root) : std::nullopt);
    EdgeMap got, want;
    for (int r = 0; r < 40; ++r) {
      // A reference: random text, or a run of an indexed path in another case.
      std::string reference = random_path(3);
      if (pick(2)) {
        const std::string_view key = index.entries[pick(index.entries.size())].path_key;
        const size_t from = pick(key.size() + 1);
        reference = key.substr(from, pick(key.size() - from + 1));
        if (pick(2))
          for (char& c : reference) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      const FragmentId source = pick(4) ? fs[pick(fs.size())].id : fid("elsewhere/s.py", 1, 2);
      const double weight = 0.1 * static_cast<double>(1 + pick(9));
      switch (pick(3)) {
        case 0:
          link_reference(source, reference, index, got, weight, 0.5);
          link_oracle::link_reference(source, reference, index, want, weight, 0.5);
          break;
        case 1:
          link_path_reference(source, reference, index, got, weight, 0.5);
          link_oracle::link_path_reference(source, reference, index, want, weight, 0.5);
          break;
        default:
          ASSERT_EQ(link_resolved_paths(source, reference, kExtensions, index, weight, 0.5, got),
                    link_oracle::link_resolved_paths(source, reference, kExtensions, index, weight, 0.5, want))
              << reference;
      }
      ASSERT_EQ(got.size(), want.size()) << "trial " << trial << " reference '" << reference << "'";
    }
    for (const auto& [pair, w] : want) {
      ASSERT_EQ(got.weight(pair.source, pair.target), std::optional<double>(w)) << "trial " << trial;
    }
    linked += want.size();
  }
  EXPECT_GT(linked, 1000u);  // the inputs do link, often
}

TEST(EdgesHelpers, IndexNamesListsAFragmentOncePerLowerCasedName) {
  NameMap names;
  index_names(names, {"Foo", "foo", "Bar"}, fid("a.py", 1, 2));
  index_names(names, {"FOO"}, fid("a.py", 3, 4));
  EXPECT_EQ(names.at("foo"), (std::vector<FragmentId>{fid("a.py", 1, 2), fid("a.py", 3, 4)}));
  EXPECT_EQ(names.at("bar").size(), 1u);
}

TEST(EdgesHelpers, CaptureHelpers) {
  const Regex re("(\\w+)=(\\w*)");
  const std::string text = "a=1 bb= c=33";
  MatchCursor cursor(re, text);
  std::vector<std::pair<std::string, std::string>> pairs;
  while (auto p = capture_pairs_next(cursor)) pairs.push_back(*p);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"bb", ""}, {"c", "33"}}));
  EXPECT_EQ(capture_group1_string(text, *re.find(text, 4)), "bb");
  // An empty-matching pattern advances instead of stalling.
  const Regex empty("x*");
  MatchCursor walk(empty, "ab");
  int n = 0;
  while (walk.next() && n < 10) ++n;
  EXPECT_EQ(n, 3);
}

TEST(EdgesPaths, RelativePathString) {
  EXPECT_EQ(relative_path_string("/repo/Src/A.py", "/repo"), "src/a.py");
  EXPECT_EQ(relative_path_string("/elsewhere/B.py", "/repo"), "b.py");
  EXPECT_EQ(relative_path_string("/repository/B.py", "/repo"), "b.py");
  EXPECT_EQ(relative_path_string("src/C.py", std::nullopt), "c.py");
}

TEST(EdgesPaths, ModuleNames) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"pkg/sub/__init__.py", "pkg.sub"},
      {"src/app/main.py", "app.main"},
      {"packages/ui/src/index.ts", "ui.src"},
      {"lib/foo/bar.rb", "foo.bar"},
      {"src/mod.rs", ""},
      {"src/main/scala/a/B.scala", "a.B"},
      {"src/main/java/com/acme/App.java", "com.acme.App"},
      {"src/x/Y.java", "x.Y"},
      {"lib/src/foo.py", "src.foo"},
      {"a/b.py", "a.b"},
      {"lib/util/index.js", "util"},
      {"web/app/index.tsx", "web.app"},
      {"src/net/mod.rs", "net"},
      {"pkg/mod.py", "pkg.mod"},  // only __init__ is a package index in Python
      {"pkg/index.pyi", "pkg.index"},
      {"pkg/mod/__init__.py", "pkg.mod"},
      {"pkg/mod", "pkg.mod"},  // a directory
      {"web/__init__.js", "web.__init__"},
      {"lib/foo/index.rb", "foo.index"},
      {"src/mypkg/parser.py", "mypkg.parser"},
      {"a/B.PY", "a.B.PY"},  // extensions are matched case-sensitively
      {"docs/readme.md", "docs.readme.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(module_name_for_path(c.path, std::nullopt), c.want) << c.path;
  EXPECT_EQ(module_name_for_path("/repo/pkg/m.py", "/repo"), "pkg.m");
  EXPECT_EQ(relative_module_path("/repo/src/pkg/m.py", "/repo"), "pkg.m");
}

TEST(EdgesPaths, CandidateReferencePaths) {
  const std::vector<std::string_view> rb = {".rb"};
  using V = std::vector<std::string>;
  EXPECT_EQ(candidate_reference_paths("lib/app/main.rb", "util", rb), (V{"lib/app/util.rb", "util.rb"}));
  EXPECT_EQ(candidate_reference_paths("lib/app/main.rb", "../util", rb), (V{"lib/util.rb"}));
  EXPECT_EQ(candidate_reference_paths("lib/app/main.rb", "../../../x", rb), V{});
  EXPECT_EQ(candidate_reference_paths("lib/app/main.rb", "/lib/x", rb), (V{"lib/x.rb"}));
  EXPECT_EQ(candidate_reference_paths("main.rb", " ./a/./b ", std::vector<std::string_view>{"", ".rb"}),
            (V{"a/b", "a/b.rb"}));
}

TEST(EdgesPaths, LinkResolvedPaths) {
  const auto fs = files({"lib/app/main.rb", "lib/app/util.rb", "util.rb"});
  const ReferenceIndex index = build_reference_index(fs, std::nullopt);
  const std::vector<std::string_view> rb = {".rb"};
  EdgeMap m;
  EXPECT_TRUE(link_resolved_paths(fid("lib/app/main.rb", 1, 1), "util", rb, index, 0.6, 0.5, m));
  EXPECT_EQ(targets_from(m, fid("lib/app/main.rb", 1, 1)), (std::vector<std::string>{"lib/app/util.rb"}));
  // The first candidate is the source's own file: true, no edge, no later try.
  EdgeMap own;
  EXPECT_TRUE(link_resolved_paths(fid("lib/app/util.rb", 1, 1), "util", rb, index, 0.6, 0.5, own));
  EXPECT_TRUE(own.empty());
  EdgeMap nothing;
  EXPECT_FALSE(link_resolved_paths(fid("util.rb", 1, 1), "missing", rb, index, 0.6, 0.5, nothing));
  EXPECT_TRUE(nothing.empty());
}

TEST(EdgesPaths, ResolveRelatedFiles) {
  using V = std::vector<std::string>;
  auto related = [](std::unordered_set<std::string> refs, V changed, V candidates, RepoRoot root) {
    return resolve_related_files(refs, changed, candidates, root);
  };
  EXPECT_EQ(related({"./styles/Main.css"}, {}, {"a/b/main.css", "main.scss"}, std::nullopt), (V{"a/b/main.css"}));
  EXPECT_EQ(related({"styles/main"}, {}, {"/repo/src/styles/main.css", "/repo/src/mystyles/main.css"}, "/repo"),
            (V{"/repo/src/styles/main.css"}));
  EXPECT_EQ(related({"styles/main"}, {}, {"/repo/src/styles/main.css"}, std::nullopt), V{});
  EXPECT_EQ(related({"ab"}, {}, {"x/ab", "x/ab.py", "ab/c.py"}, std::nullopt), (V{"x/ab"}));
  EXPECT_EQ(related({}, {}, {"a.py"}, std::nullopt), V{});
  // Changed paths are skipped (compared by components); each candidate once.
  EXPECT_EQ(related({"a.py", "A.PY"}, {"src//a.py"}, {"src/a.py", "b/a.py", "b/a.py"}, std::nullopt),
            (V{"b/a.py"}));
}

// The indexed search answers exactly as testing every reference against every
// candidate, on random paths and references cut from them: boundaries of
// both kinds, a first occurrence that is not at a boundary, case and a capital
// whose lower case is longer, root-joined and relative candidates, changed
// paths respelled, repeated candidates.
TEST(EdgesPaths, ResolveRelatedFilesAgreesWithTheDirectSearch) {
  using V = std::vector<std::string>;
  std::mt19937 rng(20261213);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* segments[] = {"a", "ab", "abc", "Abc", "abc.d", "x.abc", "ab\\c", "\u0130x", "main.css", "..", ".", "sty"};
  auto random_path = [&] {
    std::string p;
    const size_t n = 1 + pick(4);
    for (size_t i = 0; i < n; ++i) p += std::string(i ? (pick(8) ? "/" : "//") : "") + segments[pick(std::size(segments))];
    return p;
  };
  size_t related_seen = 0;
  for (int round = 0; round < 1500; ++round) {
    const RepoRoot root = pick(2) ? RepoRoot("/repo") : std::nullopt;
    V candidates;
    for (size_t i = 0, n = 1 + pick(30); i < n; ++i) {
      const size_t form = pick(5);
      std::string p = random_path();
      candidates.push_back(form == 0 ? "/repo/" + p : form == 1 ? "/else/" + p : p);
      if (!pick(10)) candidates.push_back(candidates.back());
    }
    std::unordered_set<std::string> references;
    for (size_t i = 0, n = pick(25); i < n; ++i) {
      const std::string& from = candidates[pick(candidates.size())];
      const size_t start = pick(from.size()), length = 1 + pick(from.size() - start);
      std::string r = pick(4) ? from.substr(start, length) : random_path();
      if (!pick(6)) std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::toupper(c); });
      references.insert(pick(8) ? r : "./" + r);
    }
    V changed;
    if (pick(3)) changed.push_back(candidates[pick(candidates.size())]);
    if (!pick(4)) changed.push_back("./" + candidates[pick(candidates.size())]);
    const V want = related_oracle::resolve_related_files(references, changed, candidates, root);
    ASSERT_EQ(resolve_related_files(references, changed, candidates, root), want) << "round " << round;
    related_seen += want.size();
  }
  EXPECT_GT(related_seen, 1000u);
}

// Related-file answers are ordered component by component, each component by
// its bytes ("a/b" before "a-b", a directory's own path before its files), and
// hold each path once (the first spelling of paths equal by components).
TEST(EdgesPaths, SortPathsByComponents) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{"a-b.py", "a/b.py", "a.py", "a"}, {"a", "a/b.py", "a-b.py", "a.py"}},
      {{"b/c", "b", "a/z/y", "a/z"}, {"a/z", "a/z/y", "b", "b/c"}},
      {{"x//y", "x/y", "x/./y/", "w"}, {"w", "x//y"}},
      {{"B", "a", "\xC3\xA9", "_"}, {"B", "_", "a", "\xC3\xA9"}},
      // Components as bytes: "-x" (0x2D) < "." (0x2E) < ".." < the root "/" (0x2F).
      {{"/r", "../r", "./r", "-x/r"}, {"-x/r", "./r", "../r", "/r"}},
      {{}, {}},
  };
  for (const auto& [given, want] : cases) {
    V got = given;
    sort_paths_by_components(got);
    EXPECT_EQ(got, want);
  }
}

// The flat name table against a standard map: numbers in order of first
// insertion, through many growths, for texts of every short length (the hash
// reads them eight bytes at a time), prefixes of each other, empty and with
// NUL bytes; absent texts are not found.
TEST(EdgesNameNumbers, AgreesWithAStandardMap) {
  std::mt19937 rng(7);
  const std::string alphabet("ab_Z\0\xc3\xa9", 7);
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string t(rng() % 21, 'a');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    texts.push_back(std::move(t));
  }
  NameNumbers table;
  std::unordered_map<std::string, uint32_t> oracle;
  for (size_t i = 0; i < texts.size() / 2; ++i) {
    const auto [it, fresh] = oracle.try_emplace(texts[i], static_cast<uint32_t>(oracle.size()));
    EXPECT_EQ(table.insert(texts[i]), std::make_pair(it->second, fresh)) << i;
  }
  ASSERT_EQ(table.size(), oracle.size());
  for (const std::string& t : texts) {
    const auto it = oracle.find(t);
    EXPECT_EQ(table.find(t), it == oracle.end() ? NameNumbers::kNone : it->second);
    if (it != oracle.end()) {
      EXPECT_EQ(table.name(it->second), t);
    }
  }
  EXPECT_EQ(NameNumbers().find("x"), NameNumbers::kNone);
}

// Lists read a few at a time give each list's members in the order of the
// set it was made from, whatever the mix of sizes; null and empty lists give
// none.
TEST(EdgesSetMembers, EachSetInItsOwnOrder) {
  std::mt19937 rng(3);
  std::vector<IdentifierSet> sets(3 * SetMembers::kSets);
  for (IdentifierSet& set : sets)
    for (size_t i = 0, n = rng() % 40; i < n; ++i) set.insert("w" + std::to_string(rng() % 100));
  std::vector<IdentifierList> lists;
  for (const IdentifierSet& set : sets) lists.emplace_back(set);
  SetMembers members;
  for (size_t first = 0; first < sets.size(); first += 3) {
    const size_t count = std::min(SetMembers::kSets, sets.size() - first);
    auto list_of = [&](size_t k) -> const IdentifierList* {
      return (first + k) % 5 == 4 ? nullptr : &lists[first + k];
    };
    members.read(count, list_of);
    for (size_t k = 0; k < count; ++k) {
      std::vector<std::string_view> want;
      if (list_of(k))
        for (const std::string& s : sets[first + k]) want.push_back(s);
      EXPECT_EQ(members.of(k), want) << first << " " << k;
    }
  }
}

// A path rule is asked once per run of fragments with equal paths (shared or
// separate path texts), and the fragments it keeps are those a plain filter
// keeps, in order.
TEST(EdgesHelpers, PathRulesJudgeEachRunOfAFileOnce) {
  std::vector<Fragment> fs = {frag("a.py", 1, 2), frag("a.py", 3, 4), frag("b.txt", 1, 1), frag("a.py", 5, 6),
                              frag("c.py", 1, 1), frag("d.md", 1, 1)};
  fs.insert(fs.begin() + 2, fs[1]);  // a copy shares its path text
  std::vector<std::string> asked;
  const auto kept = fragments_where(std::span<const Fragment>(fs), [&](std::string_view path) {
    asked.emplace_back(path);
    return path.ends_with(".py");
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"a.py", "b.txt", "a.py", "c.py", "d.md"}));
  std::vector<const Fragment*> plain;
  for (const Fragment& f : fs)
    if (f.path().ends_with(".py")) plain.push_back(&f);
  EXPECT_EQ(kept, plain);

  // A verdict of any type is remembered until the path changes, whether the
  // next path is the same characters or an equal text.
  int calls = 0;
  PathVerdict length([&](std::string_view path) {
    ++calls;
    return path.size();
  });
  const std::vector<std::string> paths = {"x/y.go", "x/y.go", "z.go", "z.go", "x/y.go"};
  std::vector<size_t> lengths;
  for (const std::string& path : paths) lengths.push_back(length(path));
  lengths.push_back(length(paths[4]));
  EXPECT_EQ(lengths, (std::vector<size_t>{6, 6, 4, 4, 6, 6}));
  EXPECT_EQ(calls, 3);
}
