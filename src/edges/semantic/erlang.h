#pragma once
// The Erlang builder: headers included with -include and -include_lib,
// modules imported or declared as behaviours (found by their -module
// attribute), remote calls module:function(, and calls of functions whose
// clause heads other Erlang fragments hold; related files are the included
// headers and the named modules.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class ErlangEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("ErlangEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"erlang_include", "erlang_behaviour", "erlang_call"};
  }
};

std::unique_ptr<EdgeBuilder> make_erlang_edge_builder();

}  // namespace quorvel
