// SQL edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/sql.h"
#include "edges/semantic/sql_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using Names = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

// Names come back in lower case without their schema, so analytics.Orders gives orders. An
// indented lower-case create still counts, while CREATE TABLE IF (x int) adds no name, because
// "if" is missing from the expected set.
TEST(EdgesSqlRead, CreatedAndReferencedNames) {
  EXPECT_EQ(sql_created_names("CREATE TABLE IF NOT EXISTS analytics.Orders (id int);\n"
                              "  create or replace view v_daily as select 1;\nCREATE INDEX idx ON t(x);\n"
                              "CREATE TABLE IF (x int);"),
            (Names{"orders", "v_daily", "idx"}));
  // Several keywords introduce a table here: FROM, JOIN, INSERT INTO and REFERENCES. The SET after
  // DO UPDATE, the IF after ALTER TABLE and the quoted name all stay out, whereas the word after
  // ON UPDATE is taken, which is why cascade is in the set.
  EXPECT_EQ(sql_referenced_tables("SELECT * FROM analytics.orders o JOIN items i ON true;\n"
                                  "INSERT INTO audit VALUES (1) ON CONFLICT DO UPDATE SET x = 1;\n"
                                  "ALTER TABLE IF EXISTS orders;\nFROM \"quoted\";\n"
                                  "a int REFERENCES users(id) ON UPDATE CASCADE"),
            (Names{"orders", "items", "audit", "users", "cascade"}));
  // Template placeholders stand where a table name would, and neither the braces nor the names
  // inside them may be taken for tables.
  EXPECT_TRUE(sql_referenced_tables("select {{ ref('x') }} from {{ ref('y') }}").empty());
}

TEST(EdgesSqlBuild, ForeignKeysAndTableReferences) {
  const SqlEdgeBuilder sql;
  // Two files create orders, so a reference to it has to reach both. The table t is also created
  // twice, once in the very file that inserts into it.
  const EdgeMap edges = sql.build(
      fragments({
          {"db/001_orders.sql", "CREATE TABLE IF NOT EXISTS analytics.Orders (id INT);"},
          {"db/002_items.sql", "CREATE TABLE order_items (order_id INT REFERENCES orders(id));"},
          {"db/003_orders_again.sql", "CREATE TABLE orders (id BIGINT);"},
          {"report.sql", "SELECT * FROM analytics.orders;"},
          {"fill.sql", "CREATE TABLE t (x int);\nINSERT INTO t VALUES (1);"},
          {"other_t.sql", "CREATE TABLE t (y int);"},
          {"app.py", "SELECT * FROM orders"},
          {"db/004_links.sql", "CREATE TABLE links (a INT REFERENCES t(x), b INT REFERENCES orders(id));"},
      }),
      std::nullopt);
  // A reverse edge has 0.4 of the forward weight: 0.6 gives 0.24 for a plain reference and 0.7
  // gives 0.28 for a foreign key. A nullopt row expects no edge: fill.sql creates t itself, so its
  // INSERT does not link it to other_t.sql, and two files creating the same table are not linked
  // for that.
  semantic_test::expect_weights(edges,
                                {
                                    {"report.sql", "db/001_orders.sql", 0.6},
                                    {"db/001_orders.sql", "report.sql", 0.24},
                                    {"report.sql", "db/003_orders_again.sql", 0.6},
                                    {"db/002_items.sql", "db/001_orders.sql", 0.7},
                                    {"db/001_orders.sql", "db/002_items.sql", 0.28},
                                    {"db/002_items.sql", "db/003_orders_again.sql", 0.7},
                                    {"fill.sql", "other_t.sql", std::nullopt},
                                    {"other_t.sql", "fill.sql", std::nullopt},
                                    {"db/001_orders.sql", "db/003_orders_again.sql", std::nullopt},
                                    {"app.py", "db/001_orders.sql", std::nullopt},
                                    // A foreign-key target through either of two clauses.
                                    {"db/004_links.sql", "fill.sql", 0.7},
                                    {"db/004_links.sql", "db/001_orders.sql", 0.7},
                                },
                                "sql");
  // With no SQL file among the fragments, SQL text in a Python file gives no edges.
  EXPECT_TRUE(sql.build(fragments({{"a.py", "SELECT * FROM x"}}), std::nullopt).empty());
}

TEST(EdgesSqlRelated, TablesNameFiles) {
  semantic_test::Repo repo({
      {"queries/report.sql", "SELECT * FROM orders JOIN customers c ON true;"},
      {"migrations/001.sql", "CREATE TABLE orders (id int);"},
      {"db/orders.sql", "CREATE TABLE orders (id int);"},
      {"db/customers/seed.sql", "INSERT INTO customers VALUES (1);"},
      {"db/other.sql", ""},
  });
  const Paths candidates = {"db/orders.sql", "db/customers/seed.sql", "db/other.sql", "queries/report.sql"};
  const SqlEdgeBuilder sql;
  // The report uses orders and customers. One matches a file name and the other a directory name,
  // and the changed report itself is not returned although it is a candidate.
  EXPECT_EQ(semantic_test::related(sql, repo, {"queries/report.sql"}, candidates),
            (Paths{"db/orders.sql", "db/customers/seed.sql"}));
  // Only creating orders is not enough: db/orders.sql is a candidate here and still is not
  // returned.
  EXPECT_TRUE(semantic_test::related(sql, repo, {"migrations/001.sql"}, candidates).empty());
  EXPECT_TRUE(semantic_test::related(sql, repo, {"README.md"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
