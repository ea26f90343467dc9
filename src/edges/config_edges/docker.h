#pragma once
// Docker edges: Dockerfile fragments are linked to the sources their COPY and
// ADD instructions copy and, when they declare ENV or ARG, to the fragments
// of the repository's environment files; compose-file fragments to the
// Dockerfiles beside or one directory below them, to their build and volume
// references, and to the files of their build context directories.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"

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

class DockerEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override;
};

std::unique_ptr<EdgeBuilder> make_docker_edge_builder();

}  // namespace quorvel
