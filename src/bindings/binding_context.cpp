/*
 * Prepares what import resolution needs to know about a repository's configuration.
 * BindingContext::create takes over the file set, picks out the tsconfig and jsconfig files and
 * folds their settings into one entry per directory. workspace_packages runs later, on a context
 * already created, and indexes the package.json manifests by package name. Both sort the paths
 * they pick from the unordered file set, because the order of reading decides which setting or
 * package wins.
 */
#include "bindings/binding_context.h"

#include <algorithm>

#include "bindings/module_paths.h"
#include "resource/run_state.h"
#include "util/json.h"
#include "util/paths.h"

namespace quorvel {
namespace {

bool is_config_file_name(std::string_view name) {
  return name.size() > 7 && (name.starts_with("tsconfig") || name.starts_with("jsconfig")) && name.ends_with(".json");
}

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void merge_into_directory(TsConfigPaths& entry, TsConfigPaths loaded) {
  if (!entry.base_url) entry.base_url = std::move(loaded.base_url);
  if (!entry.paths_dir) entry.paths_dir = std::move(loaded.paths_dir);
  std::unordered_set<std::string> known;
  for (const PathMapping& have : entry.mappings) known.insert(have.pattern);
  for (PathMapping& m : loaded.mappings) {
    if (known.insert(m.pattern).second) entry.mappings.push_back(std::move(m));
  }
  entry.complete = entry.complete && loaded.complete;
}

// The entry candidates of a manifest, in preference order.
std::vector<std::string> package_entries(const Json& manifest) {
  const Json* exports = nullptr;
  if (auto it = manifest.find("exports"); it != manifest.end()) {
    // exports may be a plain string, an object of conditions, or an object keyed by subpath, in
    // which case the "." value replaces it. For {"exports": {".": {"import": "./dist/a.mjs"}},
    // "main": "index.js"} the result is "dist/a.mjs", "index.js".
    exports = &*it;
    if (it->is_object()) {
      if (auto dot = it->find("."); dot != it->end()) exports = &*dot;
    }
  }
  std::vector<const Json*> candidates;
  auto member = [](const Json* object, const char* key) -> const Json* {
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
  };
  candidates.push_back(member(&manifest, "source"));
  candidates.push_back(exports);
  candidates.push_back(member(exports, "import"));
  candidates.push_back(member(exports, "default"));
  candidates.push_back(member(&manifest, "module"));
  candidates.push_back(member(&manifest, "main"));
  std::vector<std::string> entries;
  for (const Json* c : candidates) {
    // Only strings count: exports itself is a candidate just when it is a string, and a condition
    // holding a nested object is passed over.
    if (c == nullptr || !c->is_string()) continue;
    std::string_view value = c->get_ref<const std::string&>();
    while (value.starts_with("./")) value.remove_prefix(2);
    entries.emplace_back(value);
  }
  return entries;
}

}  // namespace

ImportResolution ImportResolution::ambiguous(std::vector<std::string> paths) {
  // Equality compares paths element by element, so sorting makes results with the same candidates
  // equal whatever order they were found in.
  std::sort(paths.begin(), paths.end());
  return {Kind::Ambiguous, std::move(paths)};
}

BindingContext BindingContext::create(std::string root, std::shared_ptr<SourceStore> store,
                                      std::unordered_set<std::string> files, RunState* run) {
  BindingContext ctx;
  ctx.run = run;
  ctx.root = std::move(root);
  ctx.source_store = std::move(store);
  // The file set, root and store must be in place before the loop below, which passes them to
  // load_tsconfig_paths.
  ctx.files = std::move(files);
  std::vector<std::string> exact, others;
  for (const std::string& path : ctx.files) {
    const std::string_view name = file_name(path);
    if (!is_config_file_name(name)) continue;
    (name == "tsconfig.json" ? exact : others).push_back(path);
  }
  std::sort(exact.begin(), exact.end());
  std::sort(others.begin(), others.end());
  exact.insert(exact.end(), others.begin(), others.end());
  TsConfigMemo memo{.results = {}, .run = run};  // configurations extending the same files load them once
  for (const std::string& path : exact) {
    TsConfigPaths loaded = load_tsconfig_paths(ctx.store(), ctx.root, ctx.files, path, 0, memo);
    auto [it, inserted] = ctx.tsconfigs.try_emplace(std::string(parent_at_last_slash(path)));
    // Only a new entry starts as complete; resetting it for a second file in the directory would
    // hide that an earlier one was incomplete.
    if (inserted) it->second.complete = true;
    merge_into_directory(it->second, std::move(loaded));
  }
  return ctx;
}

std::optional<std::string> BindingContext::read_text(std::string_view rel) const {
  return read_repo_text(store(), root, rel);
}

void workspace_packages(BindingContext& ctx) {
  // An index is built once per context, so later changes to files do not reach it.
  if (ctx.packages) return;
  // Walked in byte order, so that of two manifests with one name the later
  // path wins on every run.
  std::vector<std::string_view> manifests;
  for (const std::string& path : ctx.files) {
    // The slash in the suffix keeps out names such as "my-package.json".
    if (path != "package.json" && !path.ends_with("/package.json")) continue;
    if (path.find("node_modules/") != std::string::npos) continue;
    // These views point into the strings of ctx.files, which must stay unchanged until the loop
    // below ends.
    manifests.push_back(path);
  }
  std::sort(manifests.begin(), manifests.end());
  std::map<std::string, WorkspacePackage> index;
  for (std::string_view path : manifests) {
    // Leaving the loop still stores the packages found so far, and later calls then return at once
    // with that partial index.
    if (ctx.run != nullptr && run_stop_requested(*ctx.run)) break;
    std::optional<std::string> text = ctx.read_text(path);
    if (!text) continue;
    Result<Json> parsed = parse_json(*text);
    // A manifest that cannot be read or parsed, is not an object or has no string name is skipped
    // without failing the others.
    if (!parsed || !parsed->is_object()) continue;
    const Json& manifest = *parsed;
    auto name = manifest.find("name");
    if (name == manifest.end() || !name->is_string()) continue;
    index.insert_or_assign(name->get<std::string>(),
                           WorkspacePackage{std::string(parent_at_last_slash(path)), package_entries(manifest)});
  }
  ctx.packages = std::move(index);
}

}  // namespace quorvel
