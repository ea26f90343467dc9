#pragma once
// The OCaml builder: modules opened or included (linked to their files and to
// the fragments that define them), modules named in qualified references, and
// names that other OCaml fragments define; related files are the modules
// opened, included or named.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class OCamlEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("OCamlEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"ocaml_open", "ocaml_module_ref", "ocaml_fn"};
  }
};

std::unique_ptr<EdgeBuilder> make_ocaml_edge_builder();

}  // namespace quorvel
