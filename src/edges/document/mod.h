#pragma once
// Markdown document edges: consecutive sections of one document, in-document
// anchor links to the section whose heading they name, and fragments that cite
// the same bibliography key.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"

namespace quorvel {

// Chains the Section and Chunk fragments of each file in start-line order.
class DocumentStructureEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::string name() const override;
  std::vector<std::string_view> emitted_kinds() const override { return {"doc_structure"}; }
};

// Links a fragment holding [text](#anchor) to the section whose heading slugs
// to the same anchor (one index over all files of the run).
class AnchorLinkEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::string name() const override;
  std::vector<std::string_view> emitted_kinds() const override { return {"anchor_link"}; }
};

// Joins the first fragment that cites a key as [@key] to every later citation
// of the same key, both ways.
class CitationEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::string name() const override;
  std::vector<std::string_view> emitted_kinds() const override { return {"citation"}; }
};

std::unique_ptr<EdgeBuilder> make_document_structure_edge_builder();
std::unique_ptr<EdgeBuilder> make_anchor_link_edge_builder();
std::unique_ptr<EdgeBuilder> make_citation_edge_builder();

}  // namespace quorvel
