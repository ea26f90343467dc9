#pragma once
// Configuration keys and the config-to-code builder. Configuration files are
// recognised by extension and their keys read with one line pattern per format
// (no YAML, TOML or JSON parser); each key also yields its parts and its
// separator-free form. The builder links configuration fragments to the code
// fragments that mention their keys: plain ASCII keys through one
// multi-pattern matcher pass per code fragment, other keys through one
// case-insensitive word-bounded expression each. Keys that are short, generic,
// common among configuration files or common in code link nothing.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"

namespace quorvel {

// Key (lower-cased) -> whether it was, in at least one match, the whole key
// (false when it only arose as a part or separator-free form).
using ConfigKeyMap = std::unordered_map<std::string, bool>;

class ConfigToCodeEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::optional<std::string_view> category() const override { return "config_generic"; }
  std::string name() const override;
  std::vector<std::string_view> emitted_kinds() const override { return {"config_code"}; }
};

std::unique_ptr<EdgeBuilder> make_config_to_code_edge_builder();

}  // namespace quorvel
