#pragma once
// The Dart builder: import, export and part directives linked to the files
// they name, and capitalised names, calls and identifiers linked to the Dart
// fragments defining them (exact letter case). Its related files are the
// candidates named by the changed files' directives.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class DartEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("DartEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"dart_import", "dart_type", "dart_fn", "dart_inheritance"};
  }
};

std::unique_ptr<EdgeBuilder> make_dart_edge_builder();

}  // namespace quorvel
