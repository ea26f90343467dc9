#pragma once
// The Zig builder: files and packages named in @import, capitalised words
// that other Zig fragments define as functions or container types, and calls
// of words they define; related files are the imported files.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class ZigEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("ZigEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"zig_import", "zig_type", "zig_fn"}; }
};

std::unique_ptr<EdgeBuilder> make_zig_edge_builder();

}  // namespace quorvel
