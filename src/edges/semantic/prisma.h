#pragma once
// Prisma edges: a schema block is linked to the blocks that declare the
// models and enums it uses (`prisma_schema`), and TypeScript or JavaScript
// code that uses the Prisma client to the schema (`prisma_client`). A client
// fragment reaches every schema fragment while the schema has at most
// `kPrismaClientFanOut` fragments; beyond that, the blocks of the models it
// accesses (`prisma.user` -> `model User`) and one fragment per schema file,
// so that the links stay bounded on large schemas.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

inline constexpr size_t kPrismaClientFanOut = 16;

class PrismaEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  // The candidates that the changed schemas' type names designate, and those
  // the word "prisma" designates (the client module).
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("PrismaEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"prisma_schema", "prisma_client"}; }
};

std::unique_ptr<EdgeBuilder> make_prisma_edge_builder();

}  // namespace quorvel
