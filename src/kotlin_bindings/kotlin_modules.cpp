/*
 * Maps files to the modules that own them and grades whether one module can see another.
 * kotlin_module_depends_on drives the rest: it finds both module roots by walking up the
 * directories, then searches breadth first through the project references read from Gradle
 * scripts. Roots and dependency lists are memoised in the KotlinFactsCache passed in, so later
 * questions about the same directories reuse them.
 */
#include "kotlin_bindings/kotlin_modules.h"

#include <set>
#include <unordered_set>

#include "bindings/module_paths.h"
#include "kotlin_bindings/kotlin_modules_internal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

constexpr std::string_view kModuleMarkers[] = {"build.gradle.kts", "build.gradle", "pom.xml"};
constexpr std::string_view kSettingsMarkers[] = {"settings.gradle.kts", "settings.gradle"};
// A pom.xml marks a module but is not scanned, so a module with no Gradle script has an empty
// dependency list.
constexpr std::string_view kBuildScripts[] = {"build.gradle.kts", "build.gradle"};

bool readable(const KotlinFactsCache& cache, std::string_view dir, std::string_view name) {
  return read_repo_bytes(cache.store(), cache.root, join_module_path(dir, name)).has_value();
}

// Walks up from the module to the nearest settings script. The empty result stands both for a
// script in the repository root and for none found, so project paths then resolve from the root.
std::string settings_dir(const KotlinFactsCache& cache, std::string_view module_dir) {
  std::string_view dir = module_dir;
  while (true) {
    for (std::string_view marker : kSettingsMarkers) {
      if (readable(cache, dir, marker)) return std::string(dir);
    }
    if (dir.empty()) return std::string();
    dir = parent_at_last_slash(dir);
  }
}

// The module directory a project path (":core:data") names under the settings
// directory; none when a component could leave that directory.
std::optional<std::string> project_dir(std::string_view settings, std::string_view project_path) {
  std::string dir(settings);
  // The leading colon yields an empty part, which is skipped: ":core:data" under "android" becomes
  // "android/core/data".
  for (std::string_view part : split_every(project_path, ':')) {
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    dir = join_module_path(dir, part);
  }
  return normalize_module_path(dir);
}

void scan_project_references(std::string_view script, std::string_view settings, std::vector<std::string>& out) {
  static constexpr std::string_view kCall = "project(";
  for (size_t at = script.find(kCall); at != std::string_view::npos; at = script.find(kCall, at + kCall.size())) {
    // Both project(":core") and project(path = ":core") are accepted. An argument that does not
    // start with a quote, such as a variable, is skipped because nothing here evaluates it.
    std::string_view rest = trim_leading_whitespace(script.substr(at + kCall.size()));
    while (rest.starts_with("path =")) rest.remove_prefix(6);
    rest = trim_leading_whitespace(rest);
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) continue;
    const size_t close = rest.find_first_of("\"'", 1);
    if (close == std::string_view::npos) continue;
    if (auto dir = project_dir(settings, rest.substr(1, close - 1))) out.push_back(std::move(*dir));
  }
}

}  // namespace

std::optional<std::string> kotlin_module_root(KotlinFactsCache& cache, std::string_view file) {
  if (file.empty()) return std::nullopt;
  std::string dir(parent_at_last_slash(file));
  std::vector<std::string> visited;
  std::optional<std::string> result;
  while (true) {
    // A cached empty optional is an answer too: it says that no module encloses this directory, so
    // the walk stops there as well.
    if (auto it = cache.module_roots.find(dir); it != cache.module_roots.end()) {
      result = it->second;
      break;
    }
    visited.push_back(dir);
    bool found = false;
    for (std::string_view marker : kModuleMarkers) {
      if (readable(cache, dir, marker)) {
        found = true;
        break;
      }
    }
    if (found) {
      result = dir;
      break;
    }
    if (dir.empty()) break;
    dir = std::string(parent_at_last_slash(dir));
  }
  // No visited directory below the stopping point holds a marker, so they all share the result.
  // With a build file only in "app", a file in "app/src/main" stores "app" for "app/src/main",
  // "app/src" and "app".
  for (std::string& v : visited) cache.module_roots.insert_or_assign(std::move(v), result);
  return result;
}

std::vector<std::string> kotlin_module_dependencies(KotlinFactsCache& cache, const std::string& module_dir) {
  if (auto it = cache.module_dependencies.find(module_dir); it != cache.module_dependencies.end()) return it->second;
  const std::string settings = settings_dir(cache, module_dir);
  std::vector<std::string> deps;
  for (std::string_view script : kBuildScripts) {
    std::optional<std::string> text = read_repo_text(cache.store(), cache.root, join_module_path(module_dir, script));
    if (text) scan_project_references(*text, settings, deps);
  }
  // A module named again adds nothing to the search: each is kept once, where
  // it is first named, so a script repeating one reference costs one entry.
  std::unordered_set<std::string> named;
  std::erase_if(deps, [&](const std::string& dep) { return !named.insert(dep).second; });
  cache.module_dependencies.insert_or_assign(module_dir, deps);
  return deps;
}

GradedBinding kotlin_module_depends_on(KotlinFactsCache& cache, std::string_view caller, std::string_view target) {
  const GradedBinding unknown = GradedBinding::maybe(binding_reason::kProjectDependencyUnknown);
  const std::optional<std::string> a = kotlin_module_root(cache, caller);
  const std::optional<std::string> b = kotlin_module_root(cache, target);
  // With neither file in a module, or only the target outside one, no module boundary is held
  // against the call. A caller outside any module stays unknown when the target has one.
  if (!a) return b ? unknown : GradedBinding::binds();
  if (!b || *a == *b) return GradedBinding::binds();
  std::set<std::string> expanded;
  std::vector<std::string> frontier{*a};
  // Level 0 checks the direct dependencies, so level 5 checks those six steps away, the furthest
  // that can bind.
  for (unsigned level = 0; level < kKotlinModuleSearchLevels; ++level) {
    std::vector<std::string> next;
    for (const std::string& module : frontier) {
      // Modules already expanded are skipped, which keeps dependency cycles and shared
      // dependencies from being walked again.
      if (!expanded.insert(module).second) continue;
      // The list is returned by value, so moving its strings out leaves the cached copy intact.
      for (std::string& dep : kotlin_module_dependencies(cache, module)) {
        if (dep == *b) return GradedBinding::binds();
        next.push_back(std::move(dep));
      }
    }
    if (next.empty()) return unknown;
    frontier = std::move(next);
  }
  return unknown;
}

}  // namespace quorvel
