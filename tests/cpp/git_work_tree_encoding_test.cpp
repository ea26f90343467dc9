// Work-tree files read as git reads them: a file with a working-tree-encoding
// attribute is converted to UTF-8 as git converts it when it adds the file,
// and a file git refuses to convert (a byte-order mark where git forbids or
// requires one, bytes invalid in the encoding) keeps its bytes. git itself is
// the oracle: what `git add` stores in the index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/work_tree_file.h"
#include "git_test_repo.h"

using namespace quorvel;
using quorvel::git_testing::TempDir;
using quorvel::git_testing::TestRepo;

namespace {

struct Row {
  const char* name;
  const char* attribute;  // the working-tree-encoding value, "" for none
  std::string bytes;      // the file on disk
};

std::string s(const char* bytes, size_t n) { return std::string(bytes, n); }

}  // namespace

TEST(WorkTreeEncoding, FilesReadAsGitAddsThem) {
  const std::vector<Row> rows = {
      {"utf16le", "UTF-16LE", s("d\0e\0f\0\n\0", 8)},
      {"utf16le_marked", "UTF-16LE", s("\xFF\xFE" "d\0e\0f\0\n\0", 10)},  // git forbids the mark
      {"utf16_marked", "UTF-16", s("\xFF\xFE" "d\0\xE9\0\n\0", 8)},
      {"utf16_unmarked", "UTF-16", s("d\0e\0f\0\n\0", 8)},                 // git requires a mark
      {"utf16be_wide", "UTF-16BE", s("\x4E\x2D\xD8\x3D\xDE\x00\0\n", 8)},  // U+4E2D, U+1F600 (a pair)
      {"utf32_marked", "UTF-32", s("\xFF\xFE\0\0" "x\0\0\0\n\0\0\0", 12)},
      {"utf16le_odd", "UTF-16LE", s("d\0e\0f", 5)},                         // a unit cut short
      {"latin1", "ISO-8859-1", "caf\xE9\n"},
      {"utf8_named", "utf8", s("a\0b\n", 4)},  // git never converts from UTF-8
      {"no_attribute", "", s("a\0b\n", 4)},
  };
  TestRepo repo;
  std::string attributes;
  for (const Row& row : rows)
    if (*row.attribute) attributes += std::string(row.name) + ".txt working-tree-encoding=" + row.attribute + "\n";
  repo.write(".gitattributes", attributes);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rel = std::string(row.name) + ".txt";
    repo.write(rel, row.bytes);
    const bool added = repo.git({"add", "--", rel}).status == 0;
    const std::string expected = added ? repo.git({"cat-file", "blob", ":" + rel}).out : row.bytes;
    EXPECT_EQ(as_git_reads_work_tree(repo.path(rel), row.bytes), expected);
  }
  // Outside any repository there is no attribute: the bytes stay.
  TempDir plain("plain");
  const std::string bytes = s("d\0e\0", 4);
  EXPECT_EQ(as_git_reads_work_tree(plain.path() + "/a.txt", bytes), bytes);
}
