#pragma once
// The C# and F# builder (with the Visual Basic, project and solution files
// beside them): using and open directives, base lists, capitalised type
// names, attributes, member accesses between related files, shared
// namespaces and the parts of partial types. Its related files are the
// candidates named by the changed files' imports, namespaces and base types.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class DotNetEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("DotNetEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"dotnet_using",          "dotnet_inheritance", "dotnet_type",   "dotnet_member",
            "dotnet_same_namespace", "dotnet_attribute",   "dotnet_partial"};
  }
};

std::unique_ptr<EdgeBuilder> make_dotnet_edge_builder();

}  // namespace quorvel
