// Prisma edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/prisma.h"
#include "edges/semantic/prisma_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;
using Names = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

TEST(EdgesPrismaRead, ClientsAndTypes) {
  // One sign is enough: an import of @prisma/client or a member access on prisma. The extension is
  // read without regard to case, so .JSX passes, while .mjs is refused with the very text that
  // passes there. The bare word prisma in d.ts is not a sign.
  const std::vector<std::pair<Row, bool>> clients = {
      {{"src/a.ts", "import { PrismaClient } from '@prisma/client'"}, true},
      {{"src/b.JSX", "await prisma.user.findMany()"}, true},
      {{"src/c.mjs", "await prisma.user.findMany()"}, false},
      {{"src/d.ts", "const prisma = 1; prisma"}, false},
  };
  for (const auto& [row, want] : clients) EXPECT_EQ(is_prisma_client_fragment(fragments({row})[0]), want) << row.path;
  // Capitalised words are collected, even the default value USER. Built-in types such as Int and
  // DateTime are dropped, and so is the one-letter T.
  EXPECT_EQ(prisma_referenced_types("model Post {\n  id Int @id\n  author User @relation(fields: [authorId])\n"
                                    "  role Role @default(USER)\n  at DateTime\n  t T\n}"),
            (Names{"Post", "User", "Role", "USER"}));
}

TEST(EdgesPrismaBuild, SchemaBlocksAndClients) {
  const PrismaEdgeBuilder prisma;
  const EdgeMap edges = prisma.build(
      fragments({
          {"prisma/schema.prisma", "model User {\n  id Int @id\n  posts Post[]\n  role Role @default(USER)\n}", 1},
          {"prisma/schema.prisma", "model Post {\n  author User @relation(fields: [authorId], references: [id])\n}",
           10},
          {"prisma/schema.prisma", "enum Role {\n  USER\n  ADMIN\n}", 20},
          {"prisma/schema.prisma", "model Category {\n  parent Category?\n  title String\n}", 30},
          {"src/db.ts", "import { PrismaClient } from '@prisma/client'"},
          {"src/other.ts", "export const x = 1"},
      }),
      std::nullopt);
  // Blocks 1 and 10 name each other, so both directions hold a full 0.65 instead of a reduced
  // reverse. Names match without regard to case, which lets the enum value USER reach model User.
  // Category names just itself and String, so it has no edge to User. The client names no model
  // and still reaches blocks 1 and 30, with 0.55 * 0.4 = 0.22 on the way back.
  semantic_test::expect_weights(edges,
                                {
                                    {"prisma/schema.prisma:10", "prisma/schema.prisma:1", 0.65},
                                    {"prisma/schema.prisma:1", "prisma/schema.prisma:10", 0.65},
                                    {"prisma/schema.prisma:1", "prisma/schema.prisma:20", 0.65},
                                    {"prisma/schema.prisma:20", "prisma/schema.prisma:1", 0.65},  // USER
                                    {"prisma/schema.prisma:30", "prisma/schema.prisma:1", std::nullopt},
                                    {"src/db.ts", "prisma/schema.prisma:1", 0.55},
                                    {"src/db.ts", "prisma/schema.prisma:30", 0.55},
                                    {"prisma/schema.prisma:30", "src/db.ts", 0.22},
                                    {"src/other.ts", "prisma/schema.prisma:1", std::nullopt},
                                },
                                "prisma");
  // A client alone has nothing to link to when no schema is among the fragments.
  EXPECT_TRUE(prisma.build(fragments({{"src/db.ts", "prisma.user.findMany()"}}), std::nullopt).empty());
}

// On a schema of many blocks a client reaches the blocks of the models it
// accesses and one fragment of each schema file, not every block.
TEST(EdgesPrismaBuild, ClientLinksStayBoundedOnLargeSchemas) {
  std::vector<Row> rows;
  for (uint32_t i = 0; i < 40; ++i)
    rows.push_back({"schema.prisma", "model M" + std::to_string(i) + " {\n  id Int\n}", 1 + 10 * i, 0, 100 - i});
  // The accessor is written m7 and the model M7, so the lookup must ignore case.
  rows.push_back({"src/users.ts", "export const f = () => prisma.m7.findMany()"});
  const EdgeMap edges = PrismaEdgeBuilder().build(fragments(rows), std::nullopt);
  semantic_test::expect_weights(edges,
                                {
                                    {"src/users.ts", "schema.prisma:71", 0.55},  // model M7
                                    {"src/users.ts", "schema.prisma:1", 0.55},   // the file's representative
                                    {"src/users.ts", "schema.prisma:11", std::nullopt},
                                },
                                "bounded");
  // The table above rules out a single other block, so this count is what proves that none of the
  // remaining ones is linked: each comparison adds one or zero.
  size_t client_edges = 0;
  for (const auto& [pair, w] : edges) client_edges += pair.source.path_str() == "src/users.ts";
  EXPECT_EQ(client_edges, 2u);
}

TEST(EdgesPrismaRelated, TypeNamesAndTheClientModule) {
  // The TypeScript files are empty because candidates are matched by their paths. Just the
  // schema's text matters.
  semantic_test::Repo repo({
      {"prisma/schema.prisma", "model User {\n  id Int @id\n}\n"},
      {"src/models/user.ts", ""},
      {"src/lib/prisma.ts", ""},
      {"src/lib/other.ts", ""},
  });
  const Paths candidates = {"src/lib/other.ts", "src/lib/prisma.ts", "src/models/user.ts"};
  const PrismaEdgeBuilder prisma;
  // User selects user.ts without regard to case, and prisma.ts is selected by the word prisma,
  // which a readable schema adds to its type names. other.ts matches neither.
  EXPECT_EQ(semantic_test::related(prisma, repo, {"prisma/schema.prisma"}, candidates),
            (Paths{"src/lib/prisma.ts", "src/models/user.ts"}));
  // An unreadable schema contributes nothing, not even the word "prisma".
  EXPECT_TRUE(semantic_test::related(prisma, repo, {"prisma/gone.prisma"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
