#pragma once
// The test seams of edges/config_edges/cicd.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/config_edges/cicd.h"

namespace quorvel {

bool is_gitlab_ci_file(std::string_view path);
bool is_jenkinsfile(std::string_view path);

// A GitHub, GitLab, Jenkins, CircleCI, Travis, Azure, tox or nox pipeline file.
bool is_ci_file(std::string_view path);

// The references of one pipeline text, read the way its CI system writes
// commands.
std::unordered_set<std::string> extract_ci_references(std::string_view path, std::string_view text);

}  // namespace quorvel
