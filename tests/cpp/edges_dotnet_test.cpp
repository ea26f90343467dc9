// .NET: extractors, edges of every kind, bounded groups and related files.
#include <gtest/gtest.h>

#include "edges/semantic/dotnet.h"
#include "edges/semantic/dotnet_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::expect_weights;
using semantic_test::fragments;
using semantic_test::Row;
using semantic_test::weight;
using Words = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

// Tests the .NET support in three steps: extractors that read imports, namespaces and base types
// from text, a builder that turns those facts into weighted edges, and a lookup of related files
// by candidate path. The constants are the weights expected for the different reasons to link.
// kBack scales the reverse direction, so a using edge of 0.65 returns as 0.26, while namespace and
// partial links weigh the same both ways. The limits on group size are tested apart from the edge
// kinds.
constexpr double kUsing = 0.65, kInherit = 0.75, kType = 0.6, kMember = 0.65, kNamespace = 0.05, kAttribute = 0.5,
                 kPartial = 0.8, kBack = 0.4;

TEST(DotNetFacts, ImportsNamespacesAndBases) {
  const std::string usings =
      "using System.Text;\nglobal using System;\nusing static System.Math;\nusing Db = Data.Access;\n"
      "using (var s = Open()) {}\nusing var t = Open();\nopen System.IO\n";
  // In C# the global and static prefixes are skipped, and an alias yields its target, Data.Access,
  // not Db. Using statements and declarations that open a resource are no imports. The upper-case
  // extension is still recognised.
  EXPECT_EQ(extract_dotnet_imports(usings, "a/B.CS"), (Words{"System.Text", "System", "System.Math", "Data.Access"}));
  // F# reads only the open lines of the same text, and the .vb path below reads none.
  EXPECT_EQ(extract_dotnet_imports(usings, "a/b.fsx"), Words{"System.IO"});
  EXPECT_TRUE(extract_dotnet_imports(usings, "a/b.vb").empty());
  // Both the file-scoped and the indented block form count, but a name starting in lower case does
  // not.
  EXPECT_EQ(extract_dotnet_namespaces("namespace Shop.Orders;\n  namespace Shop.Api {\nnamespace lower.x\n"),
            (Words{"Shop.Orders", "Shop.Api"}));
  EXPECT_EQ(extract_dotnet_base_types("public class OrderService : ServiceBase, IRepository<Order>\n"
                                      "class A : B {\nrecord Person(string Name) : Base\nstruct S : x, \u00c9t\n"),
            (Words{"ServiceBase", "IRepository", "B {", "\u00c9t"}));
  EXPECT_TRUE(is_dotnet_path("App.CSPROJ"));
  EXPECT_FALSE(is_dotnet_path("a.java"));
  // Pins the size of the word set, so adding or removing a word means updating this number.
  EXPECT_EQ(dotnet_builtin_words().size(), 68u);
}

TEST(DotNetEdges, EveryKind) {
  const std::vector<Row> rows = {
      {"src/Shop.Orders/Order.cs", "namespace Shop.Orders;\npublic class Order {\n}\n", 1, 0, 0, "Order",
       FragmentKind::Class},
      {"src/Shop.Orders/Misc.cs", "namespace Shop.Orders;\nclass Misc {}\n", 1, 0, 0, "Misc", FragmentKind::Class},
      {"src/Shop.Orders/OrderRepo.cs", "namespace Shop.Orders\n{\n  public class OrderRepo : RepoBase, IRepository<Order>\n",
       1, 3, 0, "OrderRepo", FragmentKind::Class},
      {"src/Shop.Orders/OrderRepo.cs", "    public void SaveChanges() {}\n", 4, 4, 0, "SaveChanges",
       FragmentKind::Function},
      {"src/Base/RepoBase.cs", "abstract class RepoBase {}\n"},
      {"src/Base/IRepository.cs", "public interface IRepository<T> {}\n"},
      {"src/Shop.Api/Program.cs",
       "using Shop.Orders;\n[A]\n[Obsolete(\"x\")]\nclass Program {\n  void Run(OrderRepo repo) { repo.SaveChanges(); }\n}\n",
       1, 0, 0, "Program", FragmentKind::Class},
      {"src/Web/A.cs", "class A {}\n"},
      {"src/Web/ObsoleteAttribute.cs", "class ObsoleteAttribute {}\n"},
      {"src/Other/Other.cs", "class Other { void F(object o) { o.SaveChanges(); } }\n", 1, 0, 0, "Other",
       FragmentKind::Class},
      {"p/P1.cs", "public partial class Big {}\n"},
      {"p/P2.cs", "public partial class Big {}\n"},
      {"p/P3.cs", "public static partial class Big {}\n"},
      {"x.java", "class Order {}\n"},
  };
  // When several reasons apply, the stronger weight is expected: OrderRepo and Order share a
  // namespace (0.05), yet the type reference gives 0.6. Program and Other both call SaveChanges,
  // but only Program also imports Shop.Orders and names OrderRepo, and only it gets the member
  // edge. The Java file declares an Order as well and stays unlinked.
  expect_weights(DotNetEdgeBuilder().build(fragments(rows), std::nullopt),
                 {
                     {"src/Shop.Api/Program.cs", "src/Shop.Orders/Order.cs", kUsing},
                     {"src/Shop.Orders/Order.cs", "src/Shop.Api/Program.cs", kUsing * kBack},
                     {"src/Shop.Api/Program.cs", "src/Shop.Orders/Misc.cs", kUsing},
                     {"src/Shop.Orders/Misc.cs", "src/Shop.Orders/Order.cs", kNamespace},
                     {"src/Shop.Orders/Order.cs", "src/Shop.Orders/Misc.cs", kNamespace},
                     {"src/Shop.Orders/OrderRepo.cs", "src/Base/RepoBase.cs", kInherit},
                     {"src/Shop.Orders/OrderRepo.cs", "src/Base/IRepository.cs", kInherit},
                     {"src/Shop.Orders/OrderRepo.cs:1", "src/Shop.Orders/Order.cs", kType},
                     {"src/Shop.Api/Program.cs", "src/Web/A.cs", kAttribute},
                     {"src/Shop.Api/Program.cs", "src/Web/ObsoleteAttribute.cs", std::nullopt},
                     {"src/Shop.Api/Program.cs", "src/Shop.Orders/OrderRepo.cs:4", kMember},
                     {"src/Shop.Orders/OrderRepo.cs:4", "src/Shop.Api/Program.cs", kMember * kBack},
                     {"src/Other/Other.cs", "src/Shop.Orders/OrderRepo.cs:4", std::nullopt},
                     {"p/P1.cs", "p/P2.cs", kPartial},
                     {"p/P2.cs", "p/P1.cs", kPartial},
                     // Two modifiers of one group declare nothing: P3 only names Big.
                     {"p/P3.cs", "p/P1.cs", kType},
                     {"src/Shop.Orders/Order.cs", "x.java", std::nullopt},
                 },
                 ".net");
  EXPECT_TRUE(DotNetEdgeBuilder().build(fragments({{"a.java", "using X;\n"}}), std::nullopt).empty());
}

TEST(DotNetEdges, CapsAndBoundedGroups) {
  const Row user{"use.cs", "class Use : Thing\n{ Thing t; }\n"};
  // Eight files defining Thing are all still linked; a ninth makes the name too common and the
  // edges disappear. Use both inherits from Thing and has a field of that type, and the higher
  // inheritance weight of 0.75 is the one expected.
  EXPECT_EQ(semantic_test::weight_to_definers(DotNetEdgeBuilder(), 8, "Thing.cs", "class Thing {}\n", user), kInherit);
  EXPECT_EQ(semantic_test::weight_to_definers(DotNetEdgeBuilder(), 9, "Thing.cs", "class Thing {}\n", user),
            std::nullopt);

  // A namespace of 100 fragments and a partial type of 100 parts: each
  // member links to a window of 32 others, not to all 99.
  std::vector<Row> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({"n/F" + std::to_string(i) + ".cs", "namespace Big.Space;\n"});
  for (int i = 0; i < 100; ++i) rows.push_back({"q/P" + std::to_string(i) + ".cs", "partial class Huge {}\n"});
  const EdgeMap edges = DotNetEdgeBuilder().build(fragments(rows), std::nullopt);
  std::map<std::string, int> namespace_out, partial_out;
  // The weight tells the two groups apart, 0.05 for namespace edges and 0.8 for partial ones, so
  // one pass can count the outgoing edges of each file for both.
  for (const auto& [pair, w] : edges) {
    if (w == kNamespace) ++namespace_out[std::string(pair.source.path_str())];
    if (w == kPartial) ++partial_out[std::string(pair.source.path_str())];
  }
  // A file without edges would have no entry in the map and the loop would not notice it, so the
  // number of sources is checked first.
  ASSERT_EQ(namespace_out.size(), 100u);
  for (const auto& [path, n] : namespace_out) EXPECT_EQ(n, 32) << path;
  // Parts link both ways, so a part near an end of the list also links to
  // the parts whose window holds it.
  ASSERT_EQ(partial_out.size(), 100u);
  for (const auto& [path, n] : partial_out) {
    EXPECT_GE(n, 32) << path;
    EXPECT_LE(n, 64) << path;
  }
  // P0 opens the list and reaches P1 to P32. P33 is the first part outside, and its own window
  // does not reach back to P0 either, as that would have linked both ways.
  EXPECT_EQ(weight(edges, "q/P0.cs", "q/P32.cs"), kPartial);
  EXPECT_EQ(weight(edges, "q/P0.cs", "q/P33.cs"), std::nullopt);
  // A small group still links all its pairs.
  const EdgeMap small = DotNetEdgeBuilder().build(
      fragments({{"a.cs", "partial class S {}\n"}, {"b.cs", "partial class S {}\n"}, {"c.cs", "partial class S {}\n"}}),
      std::nullopt);
  // Three parts form 3 * 2 = 6 ordered pairs.
  EXPECT_EQ(small.size(), 6u);
}

TEST(DotNetRelated, ImportsNamespacesAndBases) {
  semantic_test::Repo repo({
      {"src/Shop.Api/OrderController.cs",
       "using Shop.Orders;\nnamespace Shop.Api\n{\n  class OrderController : ControllerBase\n  {\n  }\n}\n"},
      {"src/App.fs", "open Shop.Orders\nusing Skipped.Name;\n"},
      {"notes.md", "x\n"},
  });
  // Most candidates have no file in the repo, so they are matched by path: a directory named like
  // a namespace, or a file named like a base type.
  const Paths candidates = {"src/Shop.Orders/Order.cs", "src/Shop.Api/Program.cs", "src/Web/ControllerBase.cs",
                            "src/Web/Other.cs", "src/Shop.Api/OrderController.cs", "src/Skipped.Name/X.cs"};
  DotNetEdgeBuilder b;
  // The three results come from the using, from the file's own namespace and from its base class,
  // in that order. The changed file also lies under Shop.Api but is not returned.
  EXPECT_EQ(semantic_test::related(b, repo, {"src/Shop.Api/OrderController.cs"}, candidates),
            (Paths{"src/Shop.Orders/Order.cs", "src/Shop.Api/Program.cs", "src/Web/ControllerBase.cs"}));
  // The using line in the F# file is not read as an import, so the candidate under Skipped.Name is
  // left out.
  EXPECT_EQ(semantic_test::related(b, repo, {"src/App.fs"}, candidates), (Paths{"src/Shop.Orders/Order.cs"}));
  EXPECT_TRUE(semantic_test::related(b, repo, {"notes.md"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
