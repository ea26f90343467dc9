#pragma once
// The Swift builder: imported modules linked to the files and directories of
// that name, and conformances, extensions and capitalised names linked to the
// Swift fragments declaring those types and functions (any letter case). Its
// related files are the candidates named like the imported modules.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class SwiftEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("SwiftEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"swift_import", "swift_conformance", "swift_extension", "swift_type"};
  }
};

std::unique_ptr<EdgeBuilder> make_swift_edge_builder();

}  // namespace quorvel
