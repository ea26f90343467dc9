#pragma once
// The test seams of edges/config_edges/docker.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "edges/config_edges/docker.h"

namespace quorvel {

// "Dockerfile", "Dockerfile.*" or "*.dockerfile" (any case).
bool is_dockerfile(std::string_view path);
// "compose.yml", "compose.yaml", "docker-compose.yml", "docker-compose.yaml"
// (any case).
bool is_compose_file(std::string_view path);
// The sources of the COPY and ADD instructions of a Dockerfile text.
std::unordered_set<std::string> dockerfile_references(std::string_view text);
// The build directories and host volume paths of a compose text.
std::unordered_set<std::string> compose_references(std::string_view text);

}  // namespace quorvel
