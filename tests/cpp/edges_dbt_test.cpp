// dbt edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/dbt.h"
#include "edges/semantic/dbt_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using Names = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

// Covers dbt from text readers to finished edges. The readers find markers, source tables and
// macro calls in templated SQL; the build test then joins ref, source and macro names to the
// fragments that provide them, and the last test does the same against candidate paths. Plain SQL
// without template calls must stay unlinked at every stage.
TEST(EdgesDbtRead, MarkersSourcesAndMacroCalls) {
  EXPECT_TRUE(has_dbt_marker("{{ config(materialized='table') }}"));
  // Spacing matters: a ref written tight against the braces is no marker. The models/plain.sql row
  // of the build test relies on the same rule.
  EXPECT_FALSE(has_dbt_marker("select * from {{ref('orders')}}"));
  EXPECT_TRUE(is_dbt_text("{%- macro cents(x) -%} {{ x }} / 100 {% endmacro %}"));
  EXPECT_FALSE(is_dbt_text("select 1"));
  // The second argument, the table, is what is kept, with either quote style and with or without a
  // space after the comma. A source call with one argument yields nothing.
  EXPECT_EQ(dbt_source_tables("{{ source('raw', 'orders') }} {{ source(\"raw\",\"payments\") }} {{ source('x') }}"),
            (Names{"orders", "payments"}));
  // The calls to config, ref and source are not reported as macros, and neither is a call
  // qualified by a package, as in dbt_utils.star. Extra blanks around the name and before the
  // parenthesis are accepted.
  EXPECT_EQ(dbt_macro_calls("{{ config(a=1) }} {{ ref('x') }} {{ source('a', 'b') }} {{ my_macro(amount) }} "
                            "{{ dbt_utils.star(ref('x')) }} {{  other ( 1) }}"),
            (Names{"my_macro", "other"}));
}

TEST(EdgesDbtBuild, ModelsSourcesAndMacros) {
  const DbtEdgeBuilder dbt;
  const EdgeMap edges = dbt.build(
      fragments({
          {"models/orders.sql", "select * from {{ ref('customers') }} join {{ source('raw', 'payments') }}\n"
                                "{{ cents_to_dollars(amount) }} {{ ref('orders') }}"},
          {"models/customers.sql", "{{ config(materialized='view') }}\nselect 1"},
          {"models/plain.sql", "select * from {{ref('customers')}} {{ cents_to_dollars(x) }}"},
          {"raw/payments/schema.yml", "tables: [payments]"},
          {"macros/cents.sql", "{% macro Cents_To_Dollars(x) %} ({{ x }} / 100) {% endmacro %}"},
          {"macros/cents_again.sql", "{%- macro cents_to_dollars(y) -%} {{ y }} {%- endmacro %}"},
          {"seeds/country_codes.csv", "code,name"},
          {"models/countries.sql", "select * from {{ ref('country_codes') }}"},
      }),
      std::nullopt);
  // Reverse edges carry 0.4 of the forward weight: 0.65 gives 0.26, 0.6 gives 0.24 and 0.55 gives
  // 0.22. The macro is defined in two files, once in mixed case, and the lower-case call links to
  // both. A model that refs its own name gets no edge to itself.
  semantic_test::expect_weights(edges,
                                {
                                    {"models/orders.sql", "models/customers.sql", 0.65},
                                    {"models/customers.sql", "models/orders.sql", 0.26},
                                    {"models/orders.sql", "raw/payments/schema.yml", 0.6},
                                    {"raw/payments/schema.yml", "models/orders.sql", 0.24},
                                    {"models/orders.sql", "macros/cents.sql", 0.55},
                                    {"models/orders.sql", "macros/cents_again.sql", 0.55},
                                    {"macros/cents.sql", "models/orders.sql", 0.22},
                                    {"models/plain.sql", "models/customers.sql", std::nullopt},
                                    {"models/countries.sql", "seeds/country_codes.csv", 0.65},
                                    {"models/orders.sql", "models/orders.sql", std::nullopt},
                                },
                                "dbt");
  EXPECT_TRUE(dbt.build(fragments({{"a.sql", "select * from orders"}}), std::nullopt).empty());
}

TEST(EdgesDbtRelated, ReferencesNameFiles) {
  semantic_test::Repo repo({
      {"models/orders.sql", "select * from {{ ref('customers') }} {{ source('raw', 'payments') }}"},
      {"models/customers.sql", "select 1"},
      {"models/plain.sql", "select * from customers"},
      {"macros/cents.sql", "{% macro cents(x) %}{{ x }}{% endmacro %}"},
  });
  // No file in the repo backs staging/payments.sql, so it can only be matched by its path, through
  // the table name in source('raw', 'payments').
  const Paths candidates = {"models/customers.sql", "staging/payments.sql", "models/orders.sql", "other.sql"};
  const DbtEdgeBuilder dbt;
  EXPECT_EQ(semantic_test::related(dbt, repo, {"models/orders.sql"}, candidates),
            (Paths{"models/customers.sql", "staging/payments.sql"}));
  // Naming customers as a bare table is not a ref, so nothing is related even though
  // models/customers.sql is a candidate.
  EXPECT_TRUE(semantic_test::related(dbt, repo, {"models/plain.sql"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
