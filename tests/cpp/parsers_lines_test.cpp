// The parser interface helpers (line list, range text, status words, token
// count rule, caches) and the markdown, configuration and generic parsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/config_parser.h"
#include "parsers/fragment_make.h"
#include "parsers/generic.h"
#include "parsers/line_list.h"
#include "parsers/markdown.h"
#include "parsers/parse_caches.h"
#include "parsers/parse_status.h"
#include "parsers/parse_status_internal.h"
#include "parsers/token_count.h"
#include "tokenizer/o200k.h"

namespace quorvel {
namespace {

struct Span {
  uint32_t start, end;
  std::string content;
  bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const std::vector<Fragment>& fs) {
  std::vector<Span> out;
  for (const auto& f : fs) out.push_back({f.start_line(), f.end_line(), std::string(*f.content)});
  return out;
}

void PrintTo(const Span& s, std::ostream* os) { *os << s.start << "-" << s.end << " " << testing::PrintToString(s.content); }

TEST(ParsersLineList, LineListKeepsTheLastPieceAndCarriageReturns) {
  EXPECT_EQ(line_list(""), (LineList{""}));
  EXPECT_EQ(line_list("a\nb\n"), (LineList{"a", "b", ""}));
  EXPECT_EQ(line_list("a\r\nb"), (LineList{"a\r", "b"}));
}

TEST(ParsersLineList, RangeText) {
  const LineList lines = line_list("a\nb\n");
  EXPECT_EQ(line_range_text(lines, 1, 2), "a\nb\n");
  EXPECT_EQ(line_range_text(lines, 2, 2), "b\n");
  EXPECT_EQ(line_range_text(lines, 3, 3), std::nullopt);  // blank
  EXPECT_EQ(line_range_text(lines, 2, 4), std::nullopt);  // beyond the line count
  EXPECT_EQ(line_range_text(lines, 2, 1), std::nullopt);
  EXPECT_EQ(line_range_text(lines, 0, 1), std::nullopt);
  EXPECT_EQ(line_range_text(line_list("x\n\xE2\x80\x83\n"), 2, 2), std::nullopt);  // EM SPACE is blank
  EXPECT_EQ(line_range_text(line_list("x\r\n\r\n"), 2, 2), std::nullopt);
}

TEST(ParsersStatus, WordsAndMessages) {
  const std::pair<ParseStatus, std::pair<const char*, const char*>> rows[] = {
      {ParseStatus::NoGrammar, {"no_grammar", "no grammar in this build"}},
      {ParseStatus::ParseTimeout, {"parse_timeout", "parse timed out"}},
      {ParseStatus::ParsePartial, {"parse_partial", "parsed with errors"}},
      {ParseStatus::TooLarge, {"too_large", "over the size cap"}},
      {ParseStatus::Unreadable, {"unreadable", "could not be read"}},
      {ParseStatus::ParseFailed, {"parse_failed", "parse failed"}},
  };
  for (const auto& [status, texts] : rows) {
    EXPECT_EQ(parse_status_word(status), texts.first);
    EXPECT_EQ(parse_status_message(texts.first), texts.second);
    EXPECT_EQ(parse_status_message(status), texts.second);
    EXPECT_EQ(parse_status_from_word(texts.first), status);
  }
  EXPECT_EQ(parse_status_message(""), "parse failed");
  EXPECT_EQ(parse_status_message("NO_GRAMMAR"), "parse failed");
}

TEST(ParsersTokenCount, OverheadAndCountingOnce) {
  // The default safety factor is 1.0 unless the environment says otherwise.
  const uint32_t plain = count_o200k_tokens("hello").value();
  EXPECT_EQ(fragment_token_count(""), scale_token_count(0) + 40);
  EXPECT_EQ(fragment_token_count("hello"), scale_token_count(plain) + 40);
  Fragment f = make_fragment(make_shared_text("a.py"), 1, 1, "hello\n", FragmentKind::Chunk);
  EXPECT_EQ(f.token_count, 0u);
  count_fragment_tokens(f);
  EXPECT_GE(f.token_count, 41u);
  f.token_count = 7;
  count_fragment_tokens(f);
  EXPECT_EQ(f.token_count, 7u);  // an already counted fragment keeps its count
}

TEST(ParsersCaches, BoundedCacheEmptiesWhenFull) {
  BoundedHashCache<int> cache(3);
  cache.put(1, 10);
  cache.put(2, 20);
  cache.put(2, 21);  // replaces
  cache.put(3, 30);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get(2), 21);
  cache.put(4, 40);  // full: emptied first
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get(1), std::nullopt);
  EXPECT_EQ(cache.get(4), 40);
  EXPECT_EQ(parse_outcome_cache().capacity(), 16384u);
  EXPECT_EQ(masked_text_cache().capacity(), 16384u);
  EXPECT_EQ(content_hash("abc"), content_hash(std::string("abc")));
  EXPECT_NE(content_hash("abc"), content_hash("abd"));
  EXPECT_NE(masked_text_key("python", "x"), masked_text_key("ruby", "x"));
  EXPECT_NE(masked_text_key("python", "x"), masked_text_key("python", "y"));
}

TEST(ParsersMarkdown, AcceptsBySuffixOnly) {
  MarkdownParser md;
  EXPECT_TRUE(md.can_parse("docs/README.MD", ""));
  EXPECT_TRUE(md.can_parse("a.markdown", ""));
  EXPECT_TRUE(md.can_parse("a.mdx", ""));
  EXPECT_FALSE(md.can_parse("a.md.bak", "# x"));
  EXPECT_FALSE(md.can_parse("docs.md/README", "# x"));
  EXPECT_FALSE(md.can_parse("README", "# x"));
}

TEST(ParsersMarkdown, SectionsPerHeading) {
  MarkdownParser md;
  const auto path = make_shared_text("doc.md");
  EXPECT_EQ(spans(md.parse(path, "plain\n\n# Title\ntext\n")),
            (std::vector<Span>{{3, 4, "# Title\ntext\n"}}));
  EXPECT_EQ(spans(md.parse(path, "# A\na\n## B\nb")),
            (std::vector<Span>{{1, 2, "# A\na\n"}, {3, 4, "## B\nb\n"}}));
  // Not headings: seven hashes, a hash glued to a word, a hash and one blank.
  EXPECT_TRUE(md.parse(path, "####### x\n#word\n# \nplain\n").empty());
  // One hash alone is a heading.
  EXPECT_EQ(spans(md.parse(path, "#\nbody")), (std::vector<Span>{{1, 2, "#\nbody\n"}}));
  // Fenced code is not recognised.
  EXPECT_EQ(md.parse(path, "# A\n```\n# not really\n```\n").size(), 2u);
  const auto fs = md.parse(path, "# Alpha\nx\n");
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].kind, FragmentKind::Section);
  EXPECT_FALSE(fs[0].label.has_value());
  EXPECT_EQ(fs[0].token_count, 0u);
  EXPECT_TRUE(fs[0].identifiers->contains("alpha"));
}

TEST(ParsersConfig, TomlTables) {
  ConfigParser toml;
  EXPECT_TRUE(toml.can_parse("Cargo.TOML", ""));
  EXPECT_FALSE(toml.can_parse("a.tomlx", ""));
  const auto path = make_shared_text("cfg.toml");
  EXPECT_EQ(spans(toml.parse(path, "name = 1\n[dep]\nx = 2\n")),
            (std::vector<Span>{{1, 3, "name = 1\n[dep]\nx = 2\n"}}));
  EXPECT_EQ(spans(toml.parse(path, "top = 1\n[a]\nx = 1\n\n  \n[[b]]\ny = 2\n")),
            (std::vector<Span>{{2, 3, "[a]\nx = 1\n"}, {6, 7, "[[b]]\ny = 2\n"}}));
  // Trailing blank lines leave every table, the last included; a header stays.
  EXPECT_EQ(spans(toml.parse(path, "[a]\n\n[b]\n")), (std::vector<Span>{{1, 1, "[a]\n"}, {3, 3, "[b]\n"}}));
  EXPECT_TRUE(toml.parse(path, "  \n\n").empty());
  // An indented bracket is not a header.
  EXPECT_EQ(toml.parse(path, " [a]\nx\n [b]\n").size(), 1u);
  EXPECT_EQ(toml.parse(path, "[a]\n").at(0).kind, FragmentKind::Chunk);
}

TEST(ParsersGeneric, WindowsOf200Lines) {
  GenericParser gen;
  EXPECT_TRUE(gen.can_parse("anything", ""));
  const auto path = make_shared_text("f.txt");
  EXPECT_TRUE(gen.parse(path, "").empty());
  EXPECT_TRUE(gen.parse(path, " \n\t\n").empty());
  EXPECT_EQ(spans(gen.parse(path, "one\n")), (std::vector<Span>{{1, 1, "one\n"}}));
  std::string text;
  for (int i = 1; i <= 450; ++i) text += "l" + std::to_string(i) + "\n";
  const auto fs = gen.parse(path, text);
  ASSERT_EQ(fs.size(), 3u);
  EXPECT_EQ(fs[0].start_line(), 1u);
  EXPECT_EQ(fs[0].end_line(), 200u);
  EXPECT_EQ(fs[1].start_line(), 201u);
  EXPECT_EQ(fs[1].end_line(), 400u);
  EXPECT_EQ(fs[2].start_line(), 401u);
  EXPECT_EQ(fs[2].end_line(), 450u);
  EXPECT_TRUE(fs[2].content->view().ends_with("l450\n"));
  // A window of blank lines is still a chunk when the text as a whole is not blank.
  const auto blank_window = gen.parse(path, "x" + std::string(300, '\n'));
  ASSERT_EQ(blank_window.size(), 2u);
  EXPECT_EQ(blank_window[1].kind, FragmentKind::Chunk);
}

}  // namespace
}  // namespace quorvel
