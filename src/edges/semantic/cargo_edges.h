#pragma once
// The Cargo manifest builder: links each Cargo.toml to the crate-root Rust
// files of its targets, to the manifests of its path dependencies and to the
// manifests of its workspace members; its related files are the files a
// changed manifest names. Manifests are read table by table with patterns
// (no TOML parser); every path is joined under the manifest's directory and
// normalised ("crates/app/../util" is "crates/util").
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/base.h"

namespace quorvel {

// Whether the file name, lower-cased, is "cargo.toml".
bool is_cargo_manifest(std::string_view path);

// The targets' crate roots as written: every [[bin]] path, the [lib] path,
// then "src/lib.rs" and "src/main.rs" unless already listed.
std::vector<std::string> cargo_entry_points(std::string_view text);
// (name, path) of every path dependency, inline (`util = { path = "..." }`)
// or as a table of its own (`[dependencies.util]` with a `path` key).
std::vector<std::pair<std::string, std::string>> cargo_path_dependencies(std::string_view text);
// The members array of the [workspace] table, as written (globs included).
std::vector<std::string> cargo_workspace_members(std::string_view text);

// `relative` placed under `directory` and normalised lexically; none when it
// climbs above the top of the directory's path. A directory that begins with
// "/" (a root-joined path) keeps it; an absolute `relative` stays as it is.
std::optional<std::string> cargo_join(std::string_view directory, std::string_view relative);

class CargoEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::optional<std::string_view> category() const override { return "semantic"; }
  std::string name() const override { return builder_name_from_type("CargoEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"cargo_entry_point", "cargo_path_dep", "cargo_workspace"};
  }
};

std::unique_ptr<EdgeBuilder> make_cargo_edge_builder();

}  // namespace quorvel
