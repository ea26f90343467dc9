/*
 * Decides how surely one use of a name in a Go file refers to a given definition.
 * go_package_qualifiers first works out how the caller file can reach the definition's package,
 * and go_call_match_strength then weighs single uses against that result. Import paths are tied to
 * directories through the module path when there is one, and by path suffix otherwise.
 */
#include "go_bindings/go_calls.h"

#include <algorithm>

#include "bindings/module_paths.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

bool is_exported(std::string_view name) {
  if (name.empty()) return false;
  size_t pos = 0;
  return is_upper_cp(next_code_point(name, pos));
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool go_import_path_matches(GoFactsCache& cache, std::string_view import_path, std::string_view dir) {
  if (std::optional<std::string> module_path = go_module_import_path(cache, dir)) return import_path == *module_path;
  if (dir.empty()) return false;
  // The suffix has to start right after a slash: for dir "util", "example.com/util" matches but
  // "example.com/myutil" does not.
  return import_path == dir ||
         (import_path.size() > dir.size() && import_path.ends_with(dir) && import_path[import_path.size() - dir.size() - 1] == '/');
}

std::optional<GoPackageQualifiers> go_package_qualifiers(GoFactsCache& cache, std::string_view caller_path,
                                                         const GoFacts& caller, const GoTarget& target) {
  const std::string_view target_dir = parent_at_last_slash(target.path);
  GoPackageQualifiers q;
  // The directory alone is not enough, because Go lets package p and its external test package
  // p_test share one.
  q.same_package = parent_at_last_slash(caller_path) == target_dir && caller.package == target.package;
  for (const GoImport& import : caller.imports) {
    if (!go_import_path_matches(cache, import.path, target_dir)) continue;
    if (!import.alias) {
      q.qualifiers.push_back(target.package);
    } else if (*import.alias == ".") {
      q.dot_import = true;
    } else if (*import.alias != "_") {
      q.qualifiers.push_back(*import.alias);
    }
  }
  // Go hides an unexported name from other packages, so imports of the package cannot make it
  // reachable.
  if (!is_exported(target.name)) {
    if (!q.same_package) return std::nullopt;
    return q;
  }
  if (q.same_package || q.dot_import || !q.qualifiers.empty()) return q;
  return std::nullopt;
}

GradedBinding go_call_match_strength(const GoPackageQualifiers& q, const GoReference& r, const GoTarget& target) {
  const GradedBinding maybe = GradedBinding::maybe(binding_reason::kReceiverUnresolved);
  if (!target.receiver) {
    if (auto* bare = std::get_if<GoQualifier::Bare>(&r.qualifier.value)) {
      return !bare->local && (q.same_package || q.dot_import) ? GradedBinding::binds() : GradedBinding::none();
    }
    if (auto* named = std::get_if<GoQualifier::Named>(&r.qualifier.value)) {
      return !named->local && contains(q.qualifiers, named->name) ? GradedBinding::binds() : GradedBinding::none();
    }
    return GradedBinding::none();
  }
  if (std::holds_alternative<GoQualifier::Bare>(r.qualifier.value)) return GradedBinding::none();
  if (auto* named = std::get_if<GoQualifier::Named>(&r.qualifier.value)) {
    if (!named->local && contains(q.qualifiers, named->name)) return GradedBinding::none();  // a package-level use
    if (!named->receiver_type || named->receiver_type->name != *target.receiver) return maybe;
    // A receiver type without a package belongs to the caller's own package, so it is the target's
    // type only when both share one.
    if (!named->receiver_type->package) return q.same_package ? GradedBinding::binds() : maybe;
    return contains(q.qualifiers, *named->receiver_type->package) ? GradedBinding::binds() : maybe;
  }
  return maybe;
}

}  // namespace quorvel
