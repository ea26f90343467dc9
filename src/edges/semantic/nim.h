#pragma once
// The Nim builder: modules imported or included (resolved as paths relative
// to the importing file, then to the root, with ".nim" appended), and calls
// or instantiations of routines and types that other Nim fragments define;
// related files are the imported modules' files.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class NimEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("NimEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"nim_import", "nim_type", "nim_fn"}; }
};

std::unique_ptr<EdgeBuilder> make_nim_edge_builder();

}  // namespace quorvel
