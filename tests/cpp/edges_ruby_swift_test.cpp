// Ruby and Swift: their extractors, edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/ruby.h"
#include "edges/semantic/ruby_internal.h"
#include "edges/semantic/swift.h"
#include "edges/semantic/swift_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::expect_weights;
using semantic_test::fragments;
using semantic_test::Row;
using Words = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

// Share of a forward weight that the reverse edge gets in both languages, for example 0.65 * 0.4 =
// 0.26.
constexpr double kBack = 0.4;

// ---- Ruby ----

TEST(RubyFacts, DefinitionsAndRequires) {
  // A qualified class gives its last segment, so Admin::User defines User. For def self.build the
  // captured word is self, not build.
  EXPECT_EQ(extract_ruby_definitions("class Admin::User < Base\nmodule Billing\n  def total; end\n  def self.build\n"),
            (Words{"User", "Billing", "total", "self"}));
  // A require must begin its line, indentation aside, so the one inside the puts string is not
  // taken.
  EXPECT_EQ(extract_ruby_requires("require 'json'\n  require_relative \"lib/x\"\nputs 'require \"no\"'\n"),
            (Words{"json", "lib/x"}));
  EXPECT_TRUE(is_ruby_path("Rakefile.Rake"));
  EXPECT_TRUE(is_ruby_path("a.GEMSPEC"));
  // A name that is nothing but the extension is not a Ruby path, although case is ignored for real
  // extensions.
  EXPECT_FALSE(is_ruby_path("d/.rb"));
}

TEST(RubyEdges, RequiresMixinsAndConstants) {
  // Paths are absolute because the build below gets /r as its root. Two files end in
  // concerns/auditable.rb so that only correct relative resolution picks the right one.
  const std::vector<Row> rows = {
      {"/r/app/models/user.RB",
       "require_relative 'concerns/auditable'\nrequire_relative 'user'\nclass User\n  include Comparable\n"
       "  include Admin::Roles, Other\n  def total; end\nend\n"},
      {"/r/app/models/concerns/auditable.rb", "module Auditable\nend\n"},
      {"/r/concerns/auditable.rb", "module Auditable2\nend\n"},
      {"/r/lib/cmp.rb", "module Comparable\nend\n"},
      {"/r/lib/roles.rb", "module Admin::Roles\nend\n"},
      {"/r/lib/other.rb", "module Other\nend\n"},
      {"/r/report.rb", "# README JSON HTTP2Client\nTotal\n"},
      {"/r/a/b/c.rb", "require '../../lib/other'\nrequire 'json'\n"},
      {"/r/vendor/json/parser.rb", "x = 1\n"},
      {"/r/foo.rb", "class Foo::Bar\n  Bar.new\nend\n"},
      {"/r/bar.rb", "def bar; end\n  Bar\n"},
  };
  // require_relative is resolved from the requiring file's directory, so /r/concerns/auditable.rb
  // gets no edge. A path with ../ also resolves from there: /r/a/b/c.rb reaches /r/lib/other.rb. A
  // bare json matches a directory of that name. Requires weigh 0.65, the first name of an include
  // 0.6 and other constants 0.55. In bar.rb, def bar does not count as defining Bar, so the
  // constant still links to foo.rb.
  expect_weights(RubyEdgeBuilder().build(fragments(rows), std::string_view("/r")),
                 {
                     {"/r/app/models/user.RB", "/r/app/models/concerns/auditable.rb", 0.65},
                     {"/r/app/models/concerns/auditable.rb", "/r/app/models/user.RB", 0.65 * kBack},
                     {"/r/app/models/user.RB", "/r/concerns/auditable.rb", std::nullopt},
                     {"/r/app/models/user.RB", "/r/lib/cmp.rb", 0.6},
                     {"/r/app/models/user.RB", "/r/lib/roles.rb", 0.6},
                     {"/r/app/models/user.RB", "/r/lib/other.rb", 0.55},  // a constant, not the second mixin
                     {"/r/report.rb", "/r/app/models/user.RB", 0.55},     // Total reaches def total
                     {"/r/a/b/c.rb", "/r/lib/other.rb", 0.65},
                     {"/r/a/b/c.rb", "/r/vendor/json/parser.rb", 0.65},
                     // Bar is foo.rb's own definition: only the reverse of bar.rb's link.
                     {"/r/foo.rb", "/r/bar.rb", 0.55 * kBack},
                     {"/r/bar.rb", "/r/foo.rb", 0.55},
                 },
                 "ruby");
  const Row user{"use.rb", "include Helpers\n"};
  // The limit on definers is inclusive: with 8 of them the mixin edge remains, with 9 the name is
  // too common and links to nothing.
  EXPECT_EQ(semantic_test::weight_to_definers(RubyEdgeBuilder(), 8, "h.rb", "module Helpers\nend\n", user), 0.6);
  EXPECT_EQ(semantic_test::weight_to_definers(RubyEdgeBuilder(), 9, "h.rb", "module Helpers\nend\n", user), std::nullopt);
  // The require line would match, but a fragment that is not Ruby produces no edges.
  EXPECT_TRUE(RubyEdgeBuilder().build(fragments({{"a.py", "require 'x'\n"}}), std::nullopt).empty());
}

TEST(RubyRelated, ResolvedRequiresThenNamesAndSegments) {
  semantic_test::Repo repo({
      {"app/models/user.rb", "require_relative 'concerns/auditable'\nrequire 'json'\nrequire 'foo/bar'\n"},
      {"notes.md", "x\n"},
  });
  // The order is deliberately different from the expected one, and lib/jsonx.rb shares just a
  // prefix with json.
  const Paths candidates = {"lib/json/parser.rb",  "json.rb",        "lib/foo/bar.rb", "concerns/auditable.rb",
                            "app/models/user.rb",  "lib/jsonx.rb",   "app/models/concerns/auditable.rb"};
  RubyEdgeBuilder b;
  // Candidates that a require resolves to come first: the relative auditable.rb and then json.rb,
  // although both stand later in the list than lib/json/parser.rb. Matches by name or segment
  // follow in candidate order. Here concerns/auditable.rb is related by name, unlike in the edge
  // test, where no edge reaches it.
  EXPECT_EQ(semantic_test::related(b, repo, {"app/models/user.rb"}, candidates),
            (Paths{"app/models/concerns/auditable.rb", "json.rb", "lib/json/parser.rb", "lib/foo/bar.rb",
                   "concerns/auditable.rb"}));
  EXPECT_TRUE(semantic_test::related(b, repo, {"notes.md"}, candidates).empty());
}

// ---- Swift ----

TEST(SwiftFacts, ImportsAndDefinitions) {
  // A kind word such as class or func is skipped and the module is cut at the first dot, so all
  // three MyKit forms give one entry. The @testable import is not taken.
  EXPECT_EQ(extract_swift_imports("import Foundation\nimport class MyKit.Widget\nimport func MyKit.make\n"
                                  "import MyKit.Sub\n@testable import Hidden\n"),
            (Words{"Foundation", "MyKit"}));
  // Modifiers before class are allowed, but the private static func is left out. A type needs a
  // capital, which excludes lower, while a function such as render does not.
  EXPECT_EQ(extract_swift_definitions("public final class Cart: Store {\n  func render() {}\n"
                                      "  private static func hidden() {}\nactor Bank {}\nstruct lower {}\n"),
            (Words{"Cart", "render", "Bank"}));
  EXPECT_TRUE(is_swift_path("A.SWIFT"));
  EXPECT_FALSE(is_swift_path("x/.swift"));
}

TEST(SwiftEdges, EveryKind) {
  // main.swift exercises an import, a conformance, a type use and a call together. No file belongs
  // to Foundation, so that import has nothing to reach.
  const std::vector<Row> rows = {
      {"Sources/MyKit/A.swift", "struct Store2 {}\n"},
      {"Sources/MyKit/B.swift", "let b = 1\n"},
      {"Sources/MyKit/C.swift", "let c = 1\n"},
      {"App/store.swift", "protocol Store {}\n"},
      {"App/invoice.swift", "struct Invoice {}\nlet again = Invoice()\n"},
      {"App/render.swift", "func render() {}\n"},
      {"App/array.swift", "struct Array {}\nprotocol Shape {}\nstruct Element {}\n"},
      {"App/main.swift",
       "import MyKit\nimport Foundation\nclass Cart: Store, Codable {\n  let i: Invoice\n  func x() { Render() }\n}\n"},
      {"App/ext.swift", "extension Array where Element: Shape {}\n"},
      {"App/box.swift", "class Box<T>: Store {}\n"},
  };
  // The relations are ranked: conformance 0.7, import and extension 0.65, type use and call 0.6.
  // Importing MyKit reaches files under the directory of that name, whatever they define. Render()
  // finds func render, so calls ignore case. Box<T> still reaches Store, but at 0.6 as a plain
  // type use.
  expect_weights(SwiftEdgeBuilder().build(fragments(rows), std::nullopt),
                 {
                     {"App/main.swift", "Sources/MyKit/A.swift", 0.65},
                     {"App/main.swift", "Sources/MyKit/C.swift", 0.65},
                     {"Sources/MyKit/C.swift", "App/main.swift", 0.65 * kBack},
                     {"App/main.swift", "App/store.swift", 0.7},
                     {"App/store.swift", "App/main.swift", 0.7 * kBack},
                     {"App/main.swift", "App/invoice.swift", 0.6},
                     {"App/main.swift", "App/render.swift", 0.6},
                     {"App/ext.swift", "App/array.swift", 0.65},
                     {"App/box.swift", "App/store.swift", 0.6},  // a generic class lists no conformance
                 },
                 "swift");
  const Row user{"use.swift", "class Use: Thing {}\n"};
  // Conformance has the same limit as the Ruby mixins: 8 definers keep the edge, 9 remove it.
  EXPECT_EQ(semantic_test::weight_to_definers(SwiftEdgeBuilder(), 8, "t.swift", "protocol Thing {}\n", user), 0.7);
  EXPECT_EQ(semantic_test::weight_to_definers(SwiftEdgeBuilder(), 9, "t.swift", "protocol Thing {}\n", user),
            std::nullopt);
  // An import in a file of another language is ignored.
  EXPECT_TRUE(SwiftEdgeBuilder().build(fragments({{"a.kt", "import MyKit\n"}}), std::nullopt).empty());
}

TEST(SwiftRelated, ModulesByNameAndSegment) {
  semantic_test::Repo repo({
      {"App/main.swift", "import MyKit\nimport Foundation\n"},
      {"notes.md", "x\n"},
  });
  // MyKitExtras shows that a path segment must equal the module name; a shared prefix is not
  // enough.
  const Paths candidates = {"Sources/MyKit/View.swift", "MyKit.swift", "Sources/MyKitExtras/X.swift",
                            "Sources/Other/Y.swift", "App/main.swift"};
  SwiftEdgeBuilder b;
  // The module matches as a directory segment in the first path and as a file stem in the second,
  // and the answer keeps candidate order. The changed file is itself a candidate but is not
  // returned.
  EXPECT_EQ(semantic_test::related(b, repo, {"App/main.swift"}, candidates),
            (Paths{"Sources/MyKit/View.swift", "MyKit.swift"}));
  // With no Swift file among the changed ones there are no imports to follow, so the same
  // candidates give an empty answer.
  EXPECT_TRUE(semantic_test::related(b, repo, {"notes.md"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
