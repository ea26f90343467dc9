// The data, schema and infrastructure builders poll the run while they build
// and stop with the edges they have once it says stop.
#include <gtest/gtest.h>

#include <functional>

#include "edges/semantic/ansible.h"
#include "edges/semantic/bazel.h"
#include "edges/semantic/css.h"
#include "edges/semantic/dbt.h"
#include "edges/semantic/graphql.h"
#include "edges/semantic/openapi.h"
#include "edges/semantic/prisma.h"
#include "edges/semantic/protobuf.h"
#include "edges/semantic/sql.h"
#include "edges/semantic/terraform.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::Row;

// Runs ten edge builders over the same shape of input, one target fragment and 600 fragments that
// refer to it, and compares a full build with one that is told to stop. Each case supplies the
// builder, the target row and a function that makes the i-th referrer, so the loop in the test
// needs no knowledge of the language involved. A new builder joins by adding a case whose
// referrers all yield edges to the target.
struct Case {
  std::unique_ptr<EdgeBuilder> builder;
  Row target;                                  // what every referrer names
  std::function<Row(const std::string&)> referrer;  // the i-th referrer
};

TEST(EdgesDataPolling, EveryBuilderStopsWhenTheRunStops) {
  std::vector<Case> cases;
  cases.push_back({make_sql_edge_builder(), {"schema.sql", "CREATE TABLE t (x int);"},
                   [](const std::string& i) { return Row{"q" + i + ".sql", "SELECT * FROM t"}; }});
  cases.push_back({make_dbt_edge_builder(), {"models/t.sql", "select 1"},
                   [](const std::string& i) { return Row{"m" + i + ".sql", "{{ ref('t') }}"}; }});
  cases.push_back({make_css_edge_builder(), {"base.css", "p {}"},
                   [](const std::string& i) { return Row{"s" + i + ".css", "@import 'base.css';"}; }});
  cases.push_back({make_protobuf_edge_builder(), {"t.proto", "message Tee {}"},
                   [](const std::string& i) { return Row{"p" + i + ".proto", "  Tee t = 1;"}; }});
  cases.push_back({make_graphql_edge_builder(), {"t.graphql", "type Tee { a: Int }"},
                   [](const std::string& i) { return Row{"g" + i + ".graphql", "type X { t: Tee }"}; }});
  cases.push_back({make_prisma_edge_builder(), {"schema.prisma", "model Tee {\n  id Int\n}"},
                   [](const std::string& i) { return Row{"s.prisma", "model M" + i + " {\n  t Tee\n}", 10}; }});
  cases.push_back({make_openapi_edge_builder(), {"t.yaml", "openapi: 3.0.3\ncomponents:\n  schemas:\n    Tee:\n"},
                   [](const std::string& i) {
                     return Row{"o" + i + ".yaml", "openapi: 3.0.3\n$ref: '#/components/schemas/Tee'"};
                   }});
  cases.push_back({make_terraform_edge_builder(), {"vars.tf", "variable \"t\" {}"},
                   [](const std::string& i) { return Row{"m" + i + ".tf", "x = var.t"}; }});
  cases.push_back({make_bazel_edge_builder(), {"lib/x.cc", "int x;"},
                   [](const std::string& i) { return Row{"p" + i + "/BUILD", "deps = [\"//lib:x\"]"}; }});
  cases.push_back({make_ansible_edge_builder(), {"setup.yml", "- debug: {}"},
                   [](const std::string& i) { return Row{"p" + i + ".yml", "include_tasks: setup.yml"}; }});
  for (Case& c : cases) {
    // The target comes first and the referrers follow, giving 601 rows for each builder.
    std::vector<Row> rows = {c.target};
    for (int i = 0; i < 600; ++i) {
      Row r = c.referrer(std::to_string(i));
      // The Prisma referrers share the path s.prisma, so only their line numbers can tell them
      // apart. Their start of 10 serves as the signal to spread them out: i = 0 stays at 10, i = 3
      // moves to 40.
      if (r.start == 10) r.start = 10 + 10 * static_cast<uint32_t>(i);  // blocks of one file
      rows.push_back(r);
    }
    const std::vector<Fragment> frags = semantic_test::fragments(rows);
    // The full and the stopped build get the same fragments, so a difference in size comes from
    // the stop and not from the input.
    const size_t full = c.builder->build(frags, std::nullopt).size();
    const size_t stopped = semantic_test::build_stopping_at_poll(*c.builder, frags, 2).size();
    // One edge each way for 600 referrers makes 1200, so a floor of 1000 shows that the referrers
    // really matched. Without it, a case whose text no longer matches could pass the next check
    // with a handful of edges.
    EXPECT_GE(full, 1000u) << c.builder->name();
    // With 1200 edges in the full build, the stopped one must stay below 600.
    EXPECT_LT(stopped, full / 2) << c.builder->name();
  }
}

}  // namespace
}  // namespace quorvel
