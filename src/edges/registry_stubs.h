#pragma once
// Factories of the registered builders whose own code does not exist yet.
// Each stands in the registry under its builder's name and category and emits
// nothing; a builder's real code replaces its line here when it lands.
#include <memory>

#include "edges/base.h"

namespace quorvel {

// Semantic registry.
std::unique_ptr<EdgeBuilder> make_sql_edge_builder();
std::unique_ptr<EdgeBuilder> make_css_edge_builder();
std::unique_ptr<EdgeBuilder> make_protobuf_edge_builder();
std::unique_ptr<EdgeBuilder> make_graphql_edge_builder();
std::unique_ptr<EdgeBuilder> make_prisma_edge_builder();
std::unique_ptr<EdgeBuilder> make_openapi_edge_builder();
std::unique_ptr<EdgeBuilder> make_dbt_edge_builder();
std::unique_ptr<EdgeBuilder> make_bazel_edge_builder();
std::unique_ptr<EdgeBuilder> make_ansible_edge_builder();
std::unique_ptr<EdgeBuilder> make_terraform_edge_builder();

}  // namespace quorvel
