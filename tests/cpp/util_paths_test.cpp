// Path text: the extension and stem of a file name.
#include <gtest/gtest.h>

#include "util/paths.h"

using namespace quorvel;

TEST(Paths, ExtensionAndStem) {
  const struct {
    const char* path;
    const char* ext;
    const char* stem;
  } cases[] = {
      {"src/App.TSX", ".tsx", "App"}, {"Makefile", "", "Makefile"}, {".bashrc", "", ".bashrc"},
      {"a/..", "", ""},               {"notes.", ".", "notes"},     {"lib/Foo.Bar.rb", ".rb", "Foo.Bar"},
      {".env", "", ".env"},           {"prod.env", ".env", "prod"}, {"archive.tar.gz", ".gz", "archive.tar"},
      {"/", "", ""},                  {"dir/", "", "dir"},          {"a/b/.", "", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowercase_extension(c.path), c.ext) << c.path;
    EXPECT_EQ(file_stem_string(c.path), c.stem) << c.path;
  }
}
