/*
 * Checks how references are read out of Makefiles and CMake files and turned into edges and
 * related files. The path chooses the syntax, the text yields a set of names, and those names are
 * matched against the paths of the other fragments or candidates. The tests follow that path in
 * order: recognising a build file, reading its lines, building weighted edges in both directions,
 * and the limit on names that fit too many files.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config_edges_test_support.h"
#include "edges/config_edges/build_system.h"

using namespace quorvel;
using namespace quorvel::edges_test;
using quorvel::config_test::ConfigRepo;

namespace {

// Collecting into a set makes the comparisons independent of the order of the references and of
// repeats.
std::set<std::string> refs(std::string_view path, std::string_view text) {
  const auto r = build_system_references(path, text);
  return {r.begin(), r.end()};
}

}  // namespace

TEST(BuildSystemFiles, Recognition) {
  // The Makefile extensions and ".cmake" ignore case, as "build.MAK" shows, whereas
  // "CMakeLists.txt" needs its exact spelling. "a/.." has no usable file name and is refused.
  for (const char* p : {"Makefile", "makefile", "GNUmakefile", "rules.mk", "build.MAK", "common.make",
                        "CMakeLists.txt", "cmake/Toolchain.CMake"})
    EXPECT_TRUE(is_build_file(p)) << p;
  for (const char* p : {"Makefile.am", "Makefile.in", "cmakelists.txt", "README", "a/.."})
    EXPECT_FALSE(is_build_file(p)) << p;
  EXPECT_TRUE(is_cmake_file("CMakeLists.txt"));
  EXPECT_FALSE(is_cmake_file("Makefile"));
}

TEST(BuildSystemReferences, MakefileAndCmakeLines) {
  using Set = std::set<std::string>;
  struct Case {
    const char* path;
    const char* text;
    Set refs;
  };
  // Includes and subdirectories keep their path, but source files are cut to the last name, so
  // "src/util.c" gives "util.c". A make `include` must start its line and a recipe line must start
  // with a tab. Words with a variable are skipped, as are CMake commands in capitals. Quotes stay
  // part of a CMake include, and source names in CMake comments still count.
  const Case cases[] = {
      {"Makefile", "include common.mk $(DEPS) other.mk\n", {"common.mk", "other.mk"}},
      {"Makefile", "-include deps.d\n", {"deps.d"}},
      {"Makefile", "  include x.mk\nsinclude y.mk\n", {}},
      // A lone include takes nothing from the next line (with or without
      // trailing blanks).
      {"Makefile", "include\nfoo.mk bar.mk\ninclude \t\nbaz.mk\n", {}},
      {"Makefile", "include a.mk\r\n", {"a.mk"}},
      {"rules.mk", "all:\n\tgcc -c src/util.c -o util.o\n    gcc -c src/other.c\n", {"util.c"}},
      // Any other name is read as a Makefile too.
      {"notes.txt", "include z.mk\n", {"z.mk"}},
      {"CMakeLists.txt", "add_subdirectory(src)\nadd_subdirectory( lib/core EXCLUDE_FROM_ALL)\n",
       {"src", "lib/core"}},
      {"CMakeLists.txt", "add_subdirectory(${DIR})\ninclude(${ROOT}/x.cmake)\nINCLUDE(x.cmake)\nADD_SUBDIRECTORY(s)\n",
       {}},
      {"x.cmake", "include(cmake/Warnings.cmake)\ninclude(\"q.cmake\")\n", {"cmake/Warnings.cmake", "\"q.cmake\""}},
      {"CMakeLists.txt", "add_executable(app main.cpp util/defs.h)\n# old: legacy.c\n",
       {"main.cpp", "defs.h", "legacy.c"}},
      // A CMake argument may follow on the next lines.
      {"CMakeLists.txt", "include(  \n   cmake/a.cmake\n)\n", {"cmake/a.cmake"}},
  };
  for (const Case& c : cases) EXPECT_EQ(refs(c.path, c.text), c.refs) << c.path << ": " << c.text;
}

TEST(BuildSystemEdges, MakeAndCmakeProject) {
  // docs/readme.md is named by no build file, so an edge touching it would show up as an extra
  // pair.
  const ConfigRepo repo({
      {"Makefile", "include common.mk\n\nall: app\n\tgcc -c src/util.c -o util.o\n"},
      {"common.mk", "CFLAGS = -O2\n"},
      {"src/util.c", "int util(void) { return 1; }\n"},
      {"CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nadd_subdirectory(lib)\nadd_executable(app main.cpp)\n"},
      {"main.cpp", "int main() { return 0; }\n"},
      {"lib/a.c", "int a;\n"},
      {"lib/b.c", "int b;\n"},
      {"docs/readme.md", "# Notes\n"},
  });
  const std::vector<Fragment> fs =
      repo.fragments({"Makefile", "common.mk", "src/util.c", "CMakeLists.txt", "main.cpp", "lib/a.c", "lib/b.c",
                      "docs/readme.md"});
  const EdgeMap edges = BuildSystemEdgeBuilder().build(fs, repo.root());
  // Every edge joins whole files here (each file is one fragment): forward
  // from the build file at 0.6, back at 0.6 x 0.35.
  std::map<std::pair<std::string, std::string>, double> want;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"Makefile", "common.mk"},
                                                                                 {"Makefile", "src/util.c"},
                                                                                 {"CMakeLists.txt", "lib/a.c"},
                                                                                 {"CMakeLists.txt", "lib/b.c"},
                                                                                 {"CMakeLists.txt", "main.cpp"}}) {
    want[{from, to}] = 0.6;
    // The map comparison below is exact on doubles, so the product is spelled out; a literal 0.21
    // could differ in its last bit.
    want[{to, from}] = 0.6 * 0.35;
  }
  // Whole maps are compared, so an unexpected edge fails just as a missing one does.
  // `add_subdirectory(lib)` accounts for both files under lib.
  EXPECT_EQ(repo.file_pairs(edges), want);
  // Without build files: nothing.
  EXPECT_TRUE(BuildSystemEdgeBuilder().build(repo.fragments({"main.cpp", "lib/a.c"}), repo.root()).empty());

  // Related files: what the changed build files name, among the unchanged
  // candidates.
  const auto candidates = repo.paths({"common.mk", "src/util.c", "lib/a.c", "lib/b.c", "main.cpp", "docs/readme.md"});
  // The Makefile names common.mk too, but that file is itself among the changed ones and drops
  // out, leaving src/util.c.
  EXPECT_EQ(BuildSystemEdgeBuilder().related_files(repo.paths({"Makefile", "common.mk"}), candidates, repo.root(),
                                                   nullptr),
            repo.paths({"src/util.c"}));
  EXPECT_EQ(BuildSystemEdgeBuilder().related_files(repo.paths({"CMakeLists.txt"}), candidates, repo.root(), nullptr),
            repo.paths({"lib/a.c", "lib/b.c", "main.cpp"}));
  // The search runs from build files outward: a changed main.cpp does not bring in the
  // CMakeLists.txt that names it.
  EXPECT_TRUE(
      BuildSystemEdgeBuilder().related_files(repo.paths({"main.cpp"}), candidates, repo.root(), nullptr).empty());
}

TEST(BuildSystemEdges, AReferenceNamingManyFilesLinksNone) {
  // "config.h" fits each m<i>/config.h equally well. Up to eight matches are linked, giving 8 x 2
  // = 16 entries with the reverses; a ninth makes the name too vague and drops all of them, not
  // just the surplus one.
  for (int n : {8, 9}) {
    std::vector<Fragment> fs{frag("CMakeLists.txt", 1, 1, "add_library(x config.h)\n")};
    for (int i = 0; i < n; ++i) fs.push_back(frag("m" + std::to_string(i) + "/config.h", 1, 1));
    EXPECT_EQ(BuildSystemEdgeBuilder().build(fs, {}).size(), n == 8 ? 16u : 0u) << n;
  }
}
