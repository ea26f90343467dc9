#pragma once
// The Perl builder: modules and files loaded with use and require, parent
// classes named by use parent, use base and @ISA, arrow method calls, and
// identifiers that other Perl fragments define as subs or packages; related
// files are the loaded modules and files.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class PerlEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("PerlEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"perl_use", "perl_fn", "perl_method", "perl_inheritance"};
  }
};

std::unique_ptr<EdgeBuilder> make_perl_edge_builder();

}  // namespace quorvel
