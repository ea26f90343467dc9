#pragma once
// OpenAPI (and Swagger) edges, for descriptions written in YAML: a `$ref` to
// `#/components/<kind>/<Name>` links to the fragments that define the schema
// `Name` (`openapi_internal_ref`), and a `$ref` into another file
// (`other.yaml#/...`) to that file (`openapi_external_ref`). A file is a
// description when one of its first five lines holds "openapi:" or
// "swagger:"; every fragment of such a file takes part, however the file is
// cut into fragments.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class OpenapiEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  // The candidates that the changed descriptions' external references name.
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("OpenapiEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"openapi_internal_ref", "openapi_external_ref"};
  }
};

std::unique_ptr<EdgeBuilder> make_openapi_edge_builder();

}  // namespace quorvel
