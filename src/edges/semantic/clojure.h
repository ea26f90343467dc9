#pragma once
// The Clojure builder: namespaces and classes named in :require, :use and
// :import vectors (found by the ns declarations among the fragments, else as
// file references), namespace-qualified calls and identifiers of vars that
// other Clojure fragments define; related files are the named namespaces and
// classes.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class ClojureEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("ClojureEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"clojure_require", "clojure_fn"}; }
};

std::unique_ptr<EdgeBuilder> make_clojure_edge_builder();

}  // namespace quorvel
