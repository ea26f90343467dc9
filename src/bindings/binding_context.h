#pragma once
// The per-analysis context of import resolution and call-site binding: the
// repository, the files it knows (every existence test is membership here),
// the tsconfig settings per directory, and the memos of import bindings,
// resolutions and workspace packages. Used by one thread at a time.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/import_bindings.h"
#include "bindings/tsconfig.h"

namespace quorvel {

class RunState;
class SourceStore;
struct BindingReach;

// Where a module specifier leads.
struct ImportResolution {
  enum class Kind : uint8_t { Resolved, Ambiguous, External, Unresolved };
  Kind kind = Kind::Unresolved;
  // One path for Resolved; the candidates, sorted byte-wise, for Ambiguous.
  std::vector<std::string> paths;

  static ImportResolution resolved(std::string path) { return {Kind::Resolved, {std::move(path)}}; }
  static ImportResolution ambiguous(std::vector<std::string> paths);
  static ImportResolution external() { return {Kind::External, {}}; }
  static ImportResolution unresolved() { return {Kind::Unresolved, {}}; }
  bool is_resolved_to(std::string_view path) const { return kind == Kind::Resolved && paths[0] == path; }
  bool operator==(const ImportResolution&) const = default;
};

// A workspace package: the directory of its package.json and its entry files
// relative to that directory, most preferred first.
struct WorkspacePackage {
  std::string dir;
  std::vector<std::string> entries;
  bool operator==(const WorkspacePackage&) const = default;
};

struct BindingContext {
  std::string root;                           // the repository root
  std::shared_ptr<SourceStore> source_store;  // none: the working tree
  // The run whose deadline and cancel token the configuration reads look at
  // (none: they read everything).
  RunState* run = nullptr;
  std::unordered_set<std::string> files;      // repository-relative paths the analysis knows
  std::map<std::string, TsConfigPaths> tsconfigs;  // directory -> the settings that govern it
  std::unordered_map<std::string, std::shared_ptr<const ImportBindings>> import_cache;
  std::map<std::pair<std::string, std::string>, ImportResolution> resolution_cache;
  std::optional<std::map<std::string, WorkspacePackage>> packages;  // built on first need
  // Python files by their last component ("b.py"), and package files by
  // their last two ("b/__init__.py"): the candidates of an absolute module
  // are looked up here instead of scanning every file. Built on first need.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> python_suffix_index;
  // The type text bound to a variable in a caller scope, which reads only the
  // scope: by the scope's path and text, then by the variable.
  std::unordered_map<std::string, std::unordered_map<std::string, std::optional<std::string>>> receiver_types;
  // The files each using file's names may bind to (see import_chain.h), and
  // the module files a Python scope names through its file's bindings, by the
  // scope's path and text (none: too many to keep, any file).
  std::unordered_map<std::string, std::shared_ptr<const BindingReach>> binding_reaches;
  std::unordered_map<std::string, std::optional<std::unordered_set<std::string>>> scope_member_files;

  // A context with `tsconfigs` loaded from every tsconfig*.json and
  // jsconfig*.json of `files` and merged per directory (tsconfig.json first,
  // the other files filling only what it leaves unset). Once `run` stops, the
  // configurations not yet read are left out and their directories' entries
  // are incomplete.
  static BindingContext create(std::string root, std::shared_ptr<SourceStore> store,
                               std::unordered_set<std::string> files, RunState* run = nullptr);

  SourceStore* store() const { return source_store.get(); }
  // The UTF-8 text of a repository file as the run sees it, or none.
  std::optional<std::string> read_text(std::string_view rel) const;
};

// Fills `ctx.packages` from every package.json outside node_modules (those
// read before `ctx.run` stopped).
void workspace_packages(BindingContext& ctx);

}  // namespace quorvel
