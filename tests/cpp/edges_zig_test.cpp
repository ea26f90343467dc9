// Zig patterns, edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/zig.h"
#include "edges/semantic/zig_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;

// The cases that expect an empty set matter as much as the filled ones: `export fn`, `pub inline
// fn`, a plain alias and `extern struct` yield no name, while `packed struct`, `enum(c_int)` and
// `union(enum)` do. A change to the patterns that widens them shows up here first.
TEST(EdgesZigScan, DefinedNamesImportsAndKeywords) {
  const struct {
    const char* text;
    CaptureSet defined;
  } cases[] = {
      {"pub fn main() void {}\nfn parse(x: i32) i32", {"main", "parse"}},
      {"export fn c_api() void {}\npub inline fn fast() void {}", {}},
      {"pub const Point = struct { x: i32 };\nconst Color = enum { red };\nconst E = enum(c_int) { a };\n"
       "pub const Packed = packed struct { a: u4 };\nconst U = union(enum) {};",
       {"Point", "Color", "E", "Packed", "U"}},
      {"const Alias = Point;\nconst S = extern struct {};", {}},
      {"const T = structure_of(x);", {"T"}},  // no word boundary after the keyword
  };
  for (const auto& c : cases) EXPECT_EQ(zig_defined_names(c.text), c.defined) << c.text;
  // Three imports give two entries: both quote styles are read, and the repeated file collapses in
  // the set. "std" is returned like a file name, so telling packages from files is left to the
  // step that uses the captures.
  EXPECT_EQ(zig_imports("const u = @import(\"utils.zig\");\nconst v = @import('utils.zig');\nconst s = @import(\"std\");"),
            (CaptureSet{"utils.zig", "std"}));
  EXPECT_TRUE(is_zig_keyword("catch"));
  EXPECT_FALSE(is_zig_keyword("If"));
}

TEST(EdgesZigBuild, EachRelationWithItsWeight) {
  const EdgeMap edges = ZigEdgeBuilder().build(
      fragments({
          {"src/main.zig", "const u = @import(\"utils.zig\");\nvar p = Point{};\nconst q = Parse(1);\nif (x) {}"},
          {"src/utils.zig", "pub fn parse(s: []const u8) void {}"},
          {"src/point.zig", "pub const Point = struct {};\npub fn @\"if\"() void {}"},
          {"src/self.zig", "fn parse() void {}\nparse();\nvar t: T = undefined;"},
          {"src/t.zig", "const T = struct {};"},
          {"MAIN.ZIG", "const p = Point(1);"},
      }),
      std::nullopt);
  // The backward rows are 0.4 of the forward ones: 0.65 gives 0.26 and 0.6 gives 0.24. A change to
  // a forward weight therefore needs its backward row changed as well.
  semantic_test::expect_weights(edges,
                                {
                                    {"src/main.zig", "src/utils.zig", 0.65},  // the import (above the call's 0.55)
                                    {"src/utils.zig", "src/main.zig", 0.26},
                                    {"src/main.zig", "src/point.zig", 0.6},
                                    {"src/point.zig", "src/main.zig", 0.24},
                                    {"src/self.zig", "src/utils.zig", std::nullopt},  // defines parse itself
                                    {"src/self.zig", "src/t.zig", std::nullopt},  // T is too short for a type
                                    {"MAIN.ZIG", "src/point.zig", 0.6},  // a type word and a call: the larger
                                },
                                "zig");
}

TEST(EdgesZigRelated, ImportedFiles) {
  semantic_test::Repo repo({{"main.zig", "const u = @import(\"utils.zig\");\nconst s = @import(\"std\");"},
                            {"lib/utils.zig", "pub fn f() void {}"},
                            {"lib/other.zig", ""}});
  // The bare name "utils.zig" reaches a file in another folder than the importer's. "std" matches
  // no candidate, and the changed file stays out of its own result although it is among the
  // candidates.
  EXPECT_EQ(semantic_test::related(ZigEdgeBuilder(), repo, {"main.zig"}, {"lib/other.zig", "lib/utils.zig", "main.zig"}),
            (std::vector<std::string>{"lib/utils.zig"}));
}

}  // namespace
}  // namespace quorvel
