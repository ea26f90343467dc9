// The parent directory of a path as a grouping key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/paths.h"

using namespace quorvel;

TEST(ParentKey, EveryComponentButTheLast) {
  const struct {
    const char* path;
    std::optional<std::string> key;
  } cases[] = {
      {"src/lib.rs", "src"},
      {"a//b///c.py", "a/b"},
      {"a/./b/c.py", "a/b"},
      {"dir/", std::string()},
      {"main.rs", std::string()},
      {"/main.rs", "/"},
      {"/usr/src/x.c", "/usr/src"},
      {"./x.py", "."},
      {"./a/x.py", "./a"},
      {"a/..", "a"},
      {".", std::string()},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_key(c.path), c.key) << '"' << c.path << '"';
}

// Paths in one directory, however written, share a key; paths in different
// directories never do, even where a joined text could run two names together.
TEST(ParentKey, GroupsByDirectory) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"pkg/mod.rs", "pkg//lib.rs", true},
      {"pkg/a.py", "pkg/sub/a.py", false},
      {"a/b/c.py", "a.b/c.py", false},
      {"/a/x.py", "a/x.py", false},
      {"x.py", "y.py", true},
      {"x.py", "", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(parent_key(p.a) == parent_key(p.b), p.same) << p.a << " | " << p.b;
}
