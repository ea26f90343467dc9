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
