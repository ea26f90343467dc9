#pragma once
// The withheld-path filter: which repository-relative paths must never be
// disclosed (credential stores, anything under ".git", anything an ignore
// rule excludes).
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvel {

// The withheld subset of `paths`, in input order, duplicates kept; the
// ignore evaluation runs once for the whole list. When it cannot be made
// (git failing or stopped, an unreadable ignore file, no usable temporary
// directory), its error: no answer could tell which paths are safe to show.
Result<std::vector<std::string>> filter_withheld_paths(std::string_view root, const std::vector<std::string>& paths);

// True when one of the "/"-separated components of `path` is exactly ".git".
bool has_git_component(std::string_view path);

}  // namespace quorvel
