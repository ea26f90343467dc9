#pragma once
// The Elixir builder: modules named by use, alias, import, require and
// @behaviour directives and by name in code (found by their defmodule lines,
// by full name or last segment), and calls of functions that other Elixir
// fragments define; related files are the modules the directives name.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class ElixirEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("ElixirEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"elixir_use", "elixir_alias", "elixir_behaviour", "elixir_fn"};
  }
};

std::unique_ptr<EdgeBuilder> make_elixir_edge_builder();

}  // namespace quorvel
