#pragma once
// Ansible edges: playbooks, task files and templates are linked to what they
// include (`ansible_include`) and to the directories of the roles they apply
// (`ansible_role`), and the files of one role to each other (0.6 times the
// include weight, for roles of at most the sibling builder's group limit).
// Every YAML and Jinja file counts; roles follow the `roles/<name>/` layout.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class AnsibleEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  // The candidates that the changed files include, and the entry files and
  // template directories of the roles they apply or belong to.
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::optional<std::string_view> category() const override { return "semantic"; }
  std::string name() const override { return builder_name_from_type("AnsibleEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"ansible_include", "ansible_role"}; }
};

std::unique_ptr<EdgeBuilder> make_ansible_edge_builder();

}  // namespace quorvel
