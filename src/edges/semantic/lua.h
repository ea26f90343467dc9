#pragma once
// The Lua builder: modules and scripts loaded with require and dofile, the
// receivers of x.f( and x:f( calls, and identifiers that other Lua fragments
// define as functions; related files are the loaded modules and scripts.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class LuaEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("LuaEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"lua_require", "lua_fn", "lua_method"}; }
};

std::unique_ptr<EdgeBuilder> make_lua_edge_builder();

}  // namespace quorvel
