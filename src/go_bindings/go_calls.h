#pragma once
// Grading Go uses against a changed Go definition without the Go toolchain:
// under which qualifiers a caller reaches the definition's package, whether
// an import path names a directory's package, and how surely one use binds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/call_site.h"
#include "go_bindings/go_facts.h"

namespace quorvel {

struct GoTarget {
  std::string path;     // repository-relative file of the definition
  std::string package;  // that file's package name
  std::string name;
  std::optional<std::string> receiver;  // a method's receiver type name
};

struct GoPackageQualifiers {
  std::vector<std::string> qualifiers;  // per import of the package: its alias or the package name
  bool same_package = false;
  bool dot_import = false;
};

// None when the caller file cannot reach the target at all.
std::optional<GoPackageQualifiers> go_package_qualifiers(GoFactsCache& cache, std::string_view caller_path,
                                                         const GoFacts& caller, const GoTarget& target);

// Whether `import_path` names the package in repository directory `dir`.
bool go_import_path_matches(GoFactsCache& cache, std::string_view import_path, std::string_view dir);

// None, Maybe ("receiver_unresolved") or Binds for one use.
GradedBinding go_call_match_strength(const GoPackageQualifiers& qualifiers, const GoReference& reference,
                                     const GoTarget& target);

}  // namespace quorvel
