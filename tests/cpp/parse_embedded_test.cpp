// Embedded script and style blocks of html, vue and svelte files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/embedded.h"
#include "parsers/embedded_internal.h"
#include "parsers/grammars.h"
#include "parsers/tree_sitter_strategy.h"

namespace quorvel {
namespace {

// Parses small html and svelte pages and checks which fragments their script and style blocks
// yield, and at which lines of the page. Most tests go through block_fragments, which parses the
// page as markup, hands the tree root to embedded_blocks and reduces the result to comparable Frag
// values. One test runs the whole strategy instead, and the last calls start_tag_attribute
// directly on a parsed start tag. Expected line numbers are counted by hand from the page text, so
// moving a line in a helper or literal shifts them.
struct Frag {
  FragmentKind kind;
  std::optional<std::string> label;
  uint32_t start;
  uint32_t end;
  bool operator==(const Frag&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Frag. A missing label prints as "-", for example the css rule of a style block.
void PrintTo(const Frag& f, std::ostream* os) {
  *os << fragment_kind_text(f.kind) << ":" << f.label.value_or("-") << "@" << f.start << "-" << f.end;
}

// The fragments that the embedded blocks add to a markup file.
std::vector<Frag> block_fragments(std::string_view grammar, std::string_view text) {
  TreePtr tree = parse_with_cached_parser(grammar, grammar_for_name(grammar), text);
  EXPECT_TRUE(tree);
  std::vector<Frag> out;
  // EXPECT_TRUE records the failure but does not leave the function, so this return keeps the null
  // tree from being dereferenced below.
  if (!tree) return out;
  std::vector<Fragment> fragments;
  // The walk starts at depth 0 here; the depth limit test counts its levels from this root.
  embedded_blocks(ts_tree_root_node(tree.get()), text, make_shared_text("page"), fragments, 0);
  for (const Fragment& f : fragments) out.push_back({f.kind, f.label, f.start_line(), f.end_line()});
  return out;
}

std::string page_with_script(std::string_view open_tag, std::string_view body) {
  return "<div>\n</div>\n" + std::string(open_tag) + "\n" + std::string(body) + "</script>\n";
}

const std::string kJsFunction = "function greet(name) {\n  return name;\n}\n";

TEST(EmbeddedBlocks, VueTypescriptBlockMovesToFileLines) {
  std::string text = "<template>\n";
  for (int i = 0; i < 8; ++i) text += "  <p>line</p>\n";  // lines 2..9
  text += "</template>\n";                                 // 10
  text += "<script lang=\"ts\">\n";                       // 11
  text += "export function load(id: number): string {\n";  // 12
  for (int i = 0; i < 7; ++i) text += "  const v" + std::to_string(i) + " = id;\n";  // 13..19
  text += "}\n";         // 20
  text += "</script>\n";  // 21
  const auto fragments = block_fragments("html", text);
  ASSERT_FALSE(fragments.empty());
  // Counted from the start of the block the numbers would be much smaller; 12 to 20 comes out only
  // when the lines above the block are added.
  EXPECT_EQ(fragments[0], (Frag{FragmentKind::Function, "load", 12, 20}));

  // Through the strategy: the file's own walk first, then the block fragments.
  TreeSitterStrategy strategy;
  const auto all = strategy.parse(make_shared_text("src/App.vue"), text);
  bool found = false;
  // Searches the whole list because fragments of the markup itself may precede the one from the
  // block.
  for (const Fragment& f : all) {
    found = found || (f.kind == FragmentKind::Function && f.label == "load" && f.start_line() == 12 &&
                      f.end_line() == 20 && f.path() == "src/App.vue");
  }
  EXPECT_TRUE(found);
}

// The type is compared without regard to case and without its parameters, and an empty type counts
// as code just like an absent one. A type that is not accepted yields no fragments at all, rather
// than falling back to javascript.
TEST(EmbeddedBlocks, ScriptTypeDecidesWhetherItIsCode) {
  struct Case {
    const char* open_tag;
    bool is_code;
  };
  const std::vector<Case> cases = {
      {"<script>", true},
      {"<script type=\"module\">", true},
      {"<script type='TEXT/JAVASCRIPT; charset=utf-8'>", true},
      {"<script type=\"\">", true},
      {"<script type=\"text/babel\">", false},
      {"<script type=\"application/json\">", false},
      {"<script type=\"text/x-template\">", false},
  };
  for (const Case& c : cases) {
    const auto fragments = block_fragments("html", page_with_script(c.open_tag, kJsFunction));
    // Comparing the whole vector also catches extra fragments, not just a missing greet.
    if (c.is_code) {
      EXPECT_EQ(fragments, (std::vector<Frag>{{FragmentKind::Function, "greet", 4, 6}})) << c.open_tag;
    } else {
      EXPECT_TRUE(fragments.empty()) << c.open_tag;
    }
  }
}

TEST(EmbeddedBlocks, LangSelectsTheGrammar) {
  const std::string ts_body = "interface Point {\n  x: number;\n}\n";
  // typescript and tsx know interfaces; javascript does not.
  for (const char* tag : {"<script lang=\"ts\">", "<script lang=\"TypeScript\">", "<script lang=\"tsx\">"}) {
    EXPECT_EQ(block_fragments("html", page_with_script(tag, ts_body)),
              (std::vector<Frag>{{FragmentKind::Interface, "Point", 4, 6}}))
        << tag;
  }
  // Any other lang is javascript.
  EXPECT_EQ(block_fragments("html", page_with_script("<script lang=\"coffee\">", kJsFunction)),
            (std::vector<Frag>{{FragmentKind::Function, "greet", 4, 6}}));
}

TEST(EmbeddedBlocks, StyleIsCssWhateverItsLang) {
  const std::string text = "<p>x</p>\n<style lang=\"scss\">\n.card {\n  color: red;\n}\n</style>\n";
  EXPECT_EQ(block_fragments("html", text), (std::vector<Frag>{{FragmentKind::Definition, std::nullopt, 3, 5}}));
}

TEST(EmbeddedBlocks, BlankBlocksAreSkipped) {
  EXPECT_TRUE(block_fragments("html", "<script>\n\n   \n</script>\n<style>\n</style>\n").empty());
}

TEST(EmbeddedBlocks, SvelteScripts) {
  const std::string text = "<script>\n" + kJsFunction + "</script>\n<h1>{greet('a')}</h1>\n";
  EXPECT_EQ(block_fragments("svelte", text), (std::vector<Frag>{{FragmentKind::Function, "greet", 2, 4}}));
}

// Counted in levels, 100 divs put the script near 200 and 600 divs near 1200, clearly on either
// side of 500.
TEST(EmbeddedBlocks, NothingBelowTheWalkDepthLimit) {
  // Each div is two levels (element, then its children); a script 600
  // elements deep lies beyond level 500, one 100 deep does not.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<div>";
    text += "<script>\n" + kJsFunction + "</script>";
    for (int i = 0; i < depth; ++i) text += "</div>";
    return text + "\n";
  };
  EXPECT_EQ(block_fragments("html", nested(100)).size(), 1u);
  EXPECT_TRUE(block_fragments("html", nested(600)).empty());
}

// The value comes back trimmed, in lower case and cut at the semicolon. An attribute without a
// value gives an empty string, whereas an absent one gives nullopt. The attribute name matches in
// either case but only as a whole, so "typo" is not taken for "type".
TEST(EmbeddedBlocks, StartTagAttributeNormalisation) {
  struct Case {
    const char* tag;
    std::optional<std::string> type;
  };
  const std::vector<Case> cases = {
      {"<script type=\" Text/JavaScript ; charset=utf-8\">", "text/javascript"},
      {"<script TYPE='module'>", "module"},
      {"<script type=module>", "module"},
      {"<script type>", ""},
      {"<script lang=\"ts\">", std::nullopt},
      {"<script typo=\"x\">", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(c.tag) + "</script>\n";
    TreePtr tree = parse_with_cached_parser("html", grammar_for_name("html"), text);
    ASSERT_TRUE(tree);
    // The text begins with the tag, so the script element is the first named child of the root,
    // and its own child 0 is the start tag passed on below.
    TSNode script = ts_node_named_child(ts_tree_root_node(tree.get()), 0);
    ASSERT_STREQ(ts_node_type(script), "script_element") << c.tag;
    EXPECT_EQ(start_tag_attribute(ts_node_child(script, 0), text, "type"), c.type) << c.tag;
  }
}

}  // namespace
}  // namespace quorvel
