#pragma once
// GraphQL schema edges: a fragment that uses a type (as a field or argument
// type, an implemented interface or a union member) is linked to every
// fragment that defines it (`graphql_type_ref`), and an extension
// (`extend type User`) to every fragment that defines the extended type
// (`graphql_extend`). Read with patterns; names are compared lower-cased.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class GraphqlEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  // The candidates that the type names of the changed schema files designate.
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("GraphqlEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"graphql_type_ref", "graphql_extend"}; }
};

std::unique_ptr<EdgeBuilder> make_graphql_edge_builder();

}  // namespace quorvel
