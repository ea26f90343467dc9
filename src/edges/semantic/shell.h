#pragma once
// The shell builder: files sourced with source or ".", scripts run through an
// interpreter or as a ./ path, and calls of shell functions defined in the
// caller's own file or in a file it sources; related files are the sourced
// and run files. Scripts count by extension, or when detected as bash (by
// their file name or their "#!" line).
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class ShellEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("ShellEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"shell_source", "shell_script", "shell_call"};
  }
};

std::unique_ptr<EdgeBuilder> make_shell_edge_builder();

}  // namespace quorvel
