// Document structure, anchor-link and citation edges.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "edges/document/mod.h"
#include "edges/document/mod_internal.h"
#include "edges/weights.h"
#include "edges/weights_internal.h"
#include "edges_test_support.h"
#include "types/fragment.h"

namespace quorvel {
namespace {

// Checks the three document builders with tables of small cases: neighbouring sections of a file,
// links to heading anchors, and shared citation keys. Each case lists fragments as specs, which
// are turned into real fragments, passed to a builder and compared with an expected edge list
// written as path:start-end pairs. Section is the default kind because most builders here work on
// sections; a case names another kind when the kind itself matters. Specs keep their listed order,
// which decides ties and which fragment counts as first.
struct Spec {
  std::string path;
  uint32_t start;
  uint32_t end;
  FragmentKind kind = FragmentKind::Section;
  std::string content = {};
};

// Fills in only the id, content and kind. The output keeps the order of the specs; the cases on
// equal start lines and on duplicate slugs depend on that.
std::vector<Fragment> make_fragments(const std::vector<Spec>& specs) {
  std::vector<Fragment> out;
  for (const Spec& s : specs) {
    Fragment f;
    f.id = FragmentId::make(s.path, s.start, s.end);
    f.content = make_shared_text(s.content);
    f.kind = s.kind;
    out.push_back(std::move(f));
  }
  return out;
}

using edges_test::EdgeList;

// An empty expected list means that the builder must produce no edges. The name labels the case
// when a check fails.
struct Case {
  const char* name;
  std::vector<Spec> fragments;
  EdgeList expected;
};

// One builder instance serves all cases in turn, so a build must not carry anything over from the
// case before it.
void check_cases(const EdgeBuilder& builder, const std::vector<Case>& cases) {
  for (const Case& c : cases)
    edges_test::expect_edges(builder.build(make_fragments(c.fragments), std::nullopt), c.expected, c.name);
}

constexpr FragmentKind kSection = FragmentKind::Section;
constexpr FragmentKind kChunk = FragmentKind::Chunk;
constexpr FragmentKind kFunction = FragmentKind::Function;

// ---- Document structure ----

TEST(EdgesDocumentStructure, ChainsSectionsAndChunksByStartLine) {
  const double w = 0.3, back = 0.3 * 0.83;
  // Pins the exact double. The product is not the literal 0.249, so expected weights are computed
  // by the same multiplication instead of being written as decimals.
  EXPECT_EQ(back, 0.24899999999999997);
  // Fragments are ordered by start line within a file, and each is linked to the next one in both
  // directions. In the first case the starts 30, 1, 12 become 1, 12, 30, which makes two links and
  // four edges. Skipped kinds do not break the chain: the chunk at 7-9 links to the one at 20-30
  // across the function at 11-12.
  check_cases(DocumentStructureEdgeBuilder(),
              {
                  {"three sections, out of input order",
                   {{"a.md", 30, 40}, {"a.md", 1, 11}, {"a.md", 12, 29}},
                   {{{"a.md:1-11", "a.md:12-29"}, w},
                    {{"a.md:12-29", "a.md:1-11"}, back},
                    {{"a.md:12-29", "a.md:30-40"}, w},
                    {{"a.md:30-40", "a.md:12-29"}, back}}},
                  {"nesting plays no part",
                   {{"a.md", 1, 50}, {"a.md", 5, 20}},
                   {{{"a.md:1-50", "a.md:5-20"}, w}, {{"a.md:5-20", "a.md:1-50"}, back}}},
                  {"other kinds are skipped",
                   {{"a.py", 1, 5, kFunction}, {"a.py", 7, 9, kChunk}, {"a.py", 11, 12, kFunction},
                    {"a.py", 20, 30, kChunk}},
                   {{{"a.py:7-9", "a.py:20-30"}, w}, {{"a.py:20-30", "a.py:7-9"}, back}}},
                  {"functions only", {{"a.py", 1, 5, kFunction}, {"a.py", 7, 9, kFunction}}, {}},
                  {"one section per file", {{"a.md", 1, 5}, {"b.md", 7, 9}}, {}},
                  {"same start line keeps input order",
                   {{"a.md", 3, 9}, {"a.md", 3, 4}, {"a.md", 1, 2}},
                   {{{"a.md:1-2", "a.md:3-9"}, w},
                    {{"a.md:3-9", "a.md:1-2"}, back},
                    {{"a.md:3-9", "a.md:3-4"}, w},
                    {{"a.md:3-4", "a.md:3-9"}, back}}},
              });
}

// ---- Anchor links ----

TEST(EdgesAnchorLink, HeadingSlugs) {
  // Letters are lower-cased beyond ASCII too, whitespace and underscores become hyphens, other
  // punctuation is dropped and hyphens at the ends are trimmed. Runs of hyphens are not merged: "a
  // - b" turns each blank into a hyphen around the existing one and gives three, while dropping
  // the emoji leaves the two from its surrounding blanks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Getting Started", "getting-started"},
      {"API_Reference", "api-reference"},
      {"Q&A: Tips!", "qa-tips"},
      {"a - b", "a---b"},
      {"Résumé 2024", "résumé-2024"},
      {"-- Notes --", "notes"},
      {"???", ""},
      {"", ""},
      {"ÉCOLE x²", "école-x²"},
      {"中文 標題", "中文-標題"},
      {"tab\there\u00a0nbsp", "tab-here-nbsp"},
      {"emoji 🎉 party", "emoji--party"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(heading_slug(text), slug) << text;
}

TEST(EdgesAnchorLink, LinksToTheSectionOfTheAnchor) {
  const double w = 0.55, back = 0.55 * 0.64;
  EXPECT_EQ(back, 0.35200000000000004);
  // Only sections can be link targets, but a fragment of another kind can hold the link, as the
  // chunk and function rows show. When two sections share a slug, the earlier one in the input
  // wins, so b.md is linked and c.md is not. The case with no edges covers a heading whose slug is
  // empty, a section linking to itself, link text broken across lines and an anchor that matches
  // no heading.
  check_cases(
      AnchorLinkEdgeBuilder(),
      {
          {"heading and linker",
           {{"a.md", 1, 5, kSection, "## Getting Started\nbody\n"},
            {"a.md", 6, 9, kSection, "# Other\nsee [the intro](#getting-started).\n"}},
           {{{"a.md:6-9", "a.md:1-5"}, w}, {{"a.md:1-5", "a.md:6-9"}, back}}},
          {"anchors are normalised like headings",
           {{"a.md", 1, 5, kSection, "## Getting Started\r\nbody\n"},
            {"a.md", 6, 9, kChunk, "[x](#Getting-Started)"},
            {"a.md", 10, 12, kChunk, "[y](#getting_started)"}},
           {{{"a.md:6-9", "a.md:1-5"}, w},
            {{"a.md:1-5", "a.md:6-9"}, back},
            {{"a.md:10-12", "a.md:1-5"}, w},
            {{"a.md:1-5", "a.md:10-12"}, back}}},
          {"the first section with a slug keeps it; the index spans files",
           {{"b.md", 1, 5, kSection, "# Installation\n"},
            {"c.md", 1, 5, kSection, "#Installation"},
            {"README.md", 1, 3, kSection, "# Readme\nSee [install](#installation)\n"}},
           {{{"README.md:1-3", "b.md:1-5"}, w}, {{"b.md:1-5", "README.md:1-3"}, back}}},
          {"a section without a heading marker is indexed by its first line",
           {{"a.md", 1, 3, kSection, "  Preamble text  \nmore"}, {"b.py", 1, 2, kFunction, "# [p](#preamble-text)"}},
           {{{"b.py:1-2", "a.md:1-3"}, w}, {{"a.md:1-3", "b.py:1-2"}, back}}},
          {"punctuation-only heading, self link, split link, unknown anchor",
           {{"a.md", 1, 3, kSection, "## ???\n[q](#)"},
            {"a.md", 4, 6, kSection, "## Usage\nsee [usage](#usage)\n"},
            {"a.md", 7, 9, kChunk, "[split\nlink](#usage) [none](#nothing-here)"}},
           {}},
          {"no sections", {{"a.py", 1, 3, kFunction, "[a](#x)"}, {"b.py", 1, 3, kChunk, "# x"}}, {}},
      });
}

// ---- Citations ----

TEST(EdgesCitation, StarFromTheFirstCitation) {
  const double w = 0.25;
  // The first fragment citing a key is the hub and the later ones link only to it, with the same
  // weight both ways. Three citing fragments thus give 4 edges, not the 6 of a full mesh. Keys are
  // the raw text in the brackets, so a missing blank after the semicolon makes a different key.
  check_cases(CitationEdgeBuilder(),
              {
                  {"three citing fragments",
                   {{"a.md", 1, 3, kSection, "as shown [@smith2020]"},
                    {"b.md", 1, 3, kSection, "[@smith2020]"},
                    {"c.py", 1, 3, kFunction, "# see [@smith2020]"}},
                   {{{"a.md:1-3", "b.md:1-3"}, w},
                    {{"b.md:1-3", "a.md:1-3"}, w},
                    {{"a.md:1-3", "c.py:1-3"}, w},
                    {{"c.py:1-3", "a.md:1-3"}, w}}},
                  {"a key cited once, and keys compared exactly",
                   {{"a.md", 1, 3, kSection, "[@Smith2020] [@a; @b]"},
                    {"b.md", 1, 3, kSection, "[@smith2020] [@a;@b]"}},
                   {}},
                  {"a multi-key citation is one key as written",
                   {{"a.md", 1, 3, kSection, "[@a; @b]"}, {"b.md", 1, 3, kSection, "[@a; @b]"}},
                   {{{"a.md:1-3", "b.md:1-3"}, w}, {{"b.md:1-3", "a.md:1-3"}, w}}},
                  {"the first fragment citing twice pairs with itself",
                   {{"a.md", 1, 3, kSection, "[@k] and again [@k]"}},
                   {{{"a.md:1-3", "a.md:1-3"}, w}}},
              });
}

TEST(EdgesDocument, NamesAndKinds) {
  DocumentStructureEdgeBuilder structure;
  AnchorLinkEdgeBuilder anchor;
  CitationEdgeBuilder citation;
  EXPECT_EQ(structure.name(), "documentstructure");
  EXPECT_EQ(anchor.name(), "anchorlink");
  EXPECT_EQ(citation.name(), "citation");
  for (const EdgeBuilder* b : std::vector<const EdgeBuilder*>{&structure, &anchor, &citation}) {
    EXPECT_EQ(b->category(), std::nullopt);
    EXPECT_FALSE(b->is_fallback());
    // Keeps the loop below from passing without having checked a single kind.
    EXPECT_FALSE(b->emitted_kinds().empty());
    // Each kind a builder emits needs an entry in the edge type weight table; a lookup that finds
    // none returns null.
    for (std::string_view kind : b->emitted_kinds()) EXPECT_NE(find_edge_type_weight(kind), nullptr) << kind;
  }
  // The factories must hand out builders that report the same names as the classes constructed
  // directly above.
  EXPECT_EQ(make_document_structure_edge_builder()->name(), "documentstructure");
  EXPECT_EQ(make_anchor_link_edge_builder()->name(), "anchorlink");
  EXPECT_EQ(make_citation_edge_builder()->name(), "citation");
}

}  // namespace
}  // namespace quorvel
