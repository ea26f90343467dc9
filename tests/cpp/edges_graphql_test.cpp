// GraphQL schema edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/graphql.h"
#include "edges/semantic/graphql_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using Names = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

// Pins the exact set of names that graphql_type_references takes from raw text; no fragments,
// files or weights are involved.
TEST(EdgesGraphqlRead, TypeReferences) {
  // Built-in scalars (ID, String, Int) yield nothing, and neither do a lower-case type, the single
  // letter T or a doubly nested list. The scan works on text, so a capitalised word after a colon
  // inside a description also counts.
  const std::vector<std::pair<std::string, Names>> cases = {
      {"type User { posts: [Post!]! id: ID! name: String count: Int = 0 }", {"Post"}},
      {"type A { name: string kind: T matrix: [[Cell]] }", {}},
      {"\"Owner: The account\"", {"The"}},
      {"type User implements Node & Entity {", {"Node", "Entity"}},
      {"type User implements Node, Entity {", {"Node"}},
      {"union SearchResult = User | Post\n\"doc\"", {"User", "Post"}},
      {"union SearchResult = User | Post\ntype Query {", {"User", "Post\ntype Query"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(graphql_type_references(text), want) << text;
}

TEST(EdgesGraphqlBuild, TypeReferencesAndExtensions) {
  const GraphqlEdgeBuilder graphql;
  // The mixed spellings matter: .GQL must be accepted as a schema file, and USER must find the
  // type User.
  const EdgeMap edges = graphql.build(
      fragments({
          {"schema/user.graphql", "type User implements Node {\n  posts: [Post!]!\n  self: User\n}"},
          {"schema/post.GQL", "type Post {\n  author: USER\n}"},
          {"schema/node.graphql", "interface Node {\n  id: ID!\n}"},
          {"schema/ext.graphql", "extend type User {\n  age: Int\n}\ntype User {\n  x: Int\n}"},
          {"schema/other.graphql", "type User { y: Int }"},
          {"schema/user.ts", "const t: User = {}"},
      }),
      std::nullopt);
  // A reference weighs 0.65 and an extension 0.55; the reverse edge gets 0.4 of that, 0.65 * 0.4 =
  // 0.26 and 0.55 * 0.4 = 0.22. User and Post refer to each other, so both directions keep 0.65
  // rather than 0.26. The field self: User gives no edge to other.graphql, because user.graphql
  // defines User itself.
  semantic_test::expect_weights(edges,
                                {
                                    {"schema/user.graphql", "schema/post.GQL", 0.65},
                                    {"schema/post.GQL", "schema/user.graphql", 0.65},
                                    {"schema/user.graphql", "schema/node.graphql", 0.65},
                                    {"schema/node.graphql", "schema/user.graphql", 0.26},
                                    {"schema/user.graphql", "schema/other.graphql", std::nullopt},
                                    {"schema/ext.graphql", "schema/user.graphql", 0.55},
                                    {"schema/ext.graphql", "schema/other.graphql", 0.55},
                                    {"schema/user.graphql", "schema/ext.graphql", 0.22},
                                    {"schema/post.GQL", "schema/ext.graphql", 0.65},
                                },
                                "graphql");
  // The text reads as GraphQL, but the .ts path keeps it out.
  EXPECT_TRUE(graphql.build(fragments({{"a.ts", "type User { p: Post }"}}), std::nullopt).empty());
}

TEST(EdgesGraphqlRelated, TypeNamesNameFiles) {
  semantic_test::Repo repo(std::map<std::string, std::string>{
      {"graphql/user.graphql", "type User {\n  posts: [Post]\n  ad: Ad\n}\nextend type Query { me: User }\n"},
  });
  // Post matches by file stem under any extension, whereas the two-letter Ad matches only the
  // extensionless ads/ad, not ads/ad.ts.
  const Paths candidates = {"graphql/post.graphql", "models/post.ts", "ads/ad", "ads/ad.ts", "graphql/query.graphql",
                            "graphql/user.graphql"};
  const GraphqlEdgeBuilder graphql;
  // Query comes from the extend line; the changed file is left out although User names it.
  EXPECT_EQ(semantic_test::related(graphql, repo, {"graphql/user.graphql"}, candidates),
            (Paths{"graphql/post.graphql", "models/post.ts", "ads/ad", "graphql/query.graphql"}));
}

}  // namespace
}  // namespace quorvel
