// Every file's fragments, whichever parser took it, hold each non-blank line
// of the file and end no later than its last line: the lines above a
// document's first heading (setext headings and front matter among them), the
// keys above a configuration file's first table, with or without a final line
// feed and with CR LF line ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "parsers/config_parser.h"
#include "parsers/fragment_make.h"
#include "parsers/generic.h"
#include "parsers/line_cover.h"
#include "parsers/line_list.h"
#include "parsers/markdown.h"
#include "parsers/registry.h"

namespace quorvel {
namespace {

// The file's lines as git counts them (a final line feed ends the last line;
// a "\r" before it is kept), cut here without the parsers' line list.
std::vector<std::string> git_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    const size_t nl = text.find('\n', from);
    if (nl == std::string::npos) {
      out.push_back(text.substr(from));
      break;
    }
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

bool blank_line(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// The text with "\n" line ends, as written below, given its final line feed
// or not and CR LF line ends or not.
std::string shaped(const std::string& lf_text, bool final_newline, bool crlf) {
  std::string text = lf_text;
  if (!final_newline) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
  } else if (text.empty() || text.back() != '\n') {
    text += '\n';
  }
  if (!crlf) return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct Shape {
  const char* name;
  const char* path;
  std::string text;  // "\n" line ends, ending with one
};

std::string long_preamble() {
  std::string text;
  for (int i = 1; i <= 45; ++i) text += (i % 12 == 0) ? "\n" : "badge line " + std::to_string(i) + "\n";
  return text + "# Title\nbody\n";
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> rows = {
      {"atx preamble", "README.md",
       "<p align=\"center\">\n  <img src=\"logo.png\">\n</p>\n\nintro text\n\n# Title\nbody\n## Two\nmore\n"},
      {"long preamble", "README.md", long_preamble()},
      {"setext = title", "README.md", "Title\n=====\n\nIntro.\n\n# Usage\nrun it\n"},
      {"setext - title", "README.md", "Sub\n---\ntext under it\n# Next\nmore\n"},
      {"setext only", "README.md", "Title\n=====\ntext\n\nSub\n-----\nmore\n"},
      {"setext under a heading", "README.md", "# Top\nintro\n\nSub\n-----\nmore\n"},
      {"front matter", "docs/page.md", "---\ntitle: Page\ntags: [a, b]\n---\n\n# Heading\ntext\n"},
      {"empty last section", "README.md", "intro\n# A\ntext\n# B\n"},
      {"trailing blank lines", "README.md", "lead\n# A\ntext\n\n\n"},
      {"toml keys above two tables", "Cargo.toml",
       "name = \"x\"\nversion = \"1\"\n\n[dependencies]\nserde = \"1\"\n\n[features]\ndefault = []\n"},
      {"toml keys above one table", "pyproject.toml", "top = 1\n[tool.x]\nk = 2\n"},
      {"toml comment above tables", "cfg.toml", "# settings\n\n[a]\nx = 1\n\n\n[[b]]\ny = 2\n\n"},
      {"ini keys above sections", "setup.cfg", "top = 1\n[a]\nk = 1\n[b]\nk = 2\n"},
      {"ini file", "app.ini", "; comment\nroot = yes\n[server]\nport = 80\n"},
      {"yaml comment above keys", "config.yaml", "# head\n# more\nkey: v\nlist:\n  - a\nother: 2\n"},
      {"plain text", "notes.txt", "a\nb\n\nc\n"},
      {"python", "app.py", "import os\n\n\ndef f():\n    return 1\n\nX = f()\n"},
      {"makefile", "build.mk", "all: app\n\napp: main.o\n\tcc -o app main.o\n"},
  };
  return rows;
}

TEST(LineCover, EveryNonBlankLineIsInAFragmentAndNoneEndsPastTheLastLine) {
  for (const Shape& shape : shapes()) {
    for (bool final_newline : {true, false}) {
      for (bool crlf : {false, true}) {
        const std::string text = shaped(shape.text, final_newline, crlf);
        const std::vector<std::string> lines = git_lines(text);
        const auto last = static_cast<uint32_t>(lines.size());
        SCOPED_TRACE(std::string(shape.name) + (final_newline ? ", final line feed" : ", no final line feed") +
                     (crlf ? ", CR LF" : ", LF"));
        const std::vector<Fragment> fragments = parse_with_registry(make_shared_text(shape.path), text);
        ASSERT_FALSE(fragments.empty());
        for (const Fragment& f : fragments) {
          EXPECT_GE(f.start_line(), 1u);
          EXPECT_LE(f.start_line(), f.end_line());
          EXPECT_LE(f.end_line(), last) << f.start_line() << "-" << f.end_line() << " of " << last;
        }
        for (uint32_t line = 1; line <= last; ++line) {
          const std::string& want = lines[line - 1];
          if (blank_line(want)) continue;
          const bool held = std::any_of(fragments.begin(), fragments.end(), [&](const Fragment& f) {
            return f.start_line() <= line && line <= f.end_line() && f.content->view().find(want) != std::string::npos;
          });
          EXPECT_TRUE(held) << "line " << line << ": " << want;
        }
      }
    }
  }
}

using Range = std::tuple<FragmentKind, uint32_t, uint32_t>;

std::vector<Range> ranges_of(const std::vector<Fragment>& fragments) {
  std::vector<Range> out;
  for (const Fragment& f : fragments) out.emplace_back(f.kind, f.start_line(), f.end_line());
  return out;
}

// The sections of a document without a preamble stay as they were but for a
// last line that no longer counts the empty piece after the final line feed;
// a preamble follows them as chunks (cut like any run of uncovered lines),
// and a configuration file's keys above its tables likewise.
TEST(LineCover, ThePreambleIsAChunkOfItsOwnAndTheSectionsStay) {
  struct Case {
    const char* path;
    std::string text;
    std::vector<Range> expected;
  };
  const std::vector<Case> cases = {
      {"doc.md", "# A\na\n## B\nb\n", {{FragmentKind::Section, 1, 2}, {FragmentKind::Section, 3, 4}}},
      {"doc.md", "# A\na\n## B\nb", {{FragmentKind::Section, 1, 2}, {FragmentKind::Section, 3, 4}}},
      {"doc.md",
       "[![ci](x)](y)\n\nText.\n\n# A\na\n",
       {{FragmentKind::Section, 5, 6}, {FragmentKind::Chunk, 1, 3}}},
      {"doc.md", long_preamble(),
       {{FragmentKind::Section, 46, 47},
        {FragmentKind::Chunk, 1, 23},
        {FragmentKind::Chunk, 25, 35},
        {FragmentKind::Chunk, 37, 45}}},
      {"Cargo.toml",
       "name = \"x\"\n\n[a]\nk = 1\n\n[b]\nk = 2\n",
       {{FragmentKind::Chunk, 3, 4}, {FragmentKind::Chunk, 6, 7}, {FragmentKind::Chunk, 1, 1}}},
      {"notes.txt", "one\n", {{FragmentKind::Chunk, 1, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ranges_of(parse_with_registry(make_shared_text(c.path), c.text)), c.expected) << c.text;
  }
}

// Each line parser ends its last fragment at the file's last line on its own.
TEST(LineCover, TheLineParsersEndAtTheLastLine) {
  const auto path = make_shared_text("f");
  struct Case {
    const char* text;
    uint32_t last;
  };
  const Case markdown[] = {{"# A\nx\n", 2}, {"# A\nx", 2}, {"# A\r\nx\r\n", 2}, {"# A\n# B\n", 2}, {"# A\n\n", 2}};
  for (const Case& c : markdown) {
    const auto fs = MarkdownParser().parse(path, c.text);
    ASSERT_FALSE(fs.empty()) << c.text;
    EXPECT_EQ(fs.back().end_line(), c.last) << c.text;
  }
  const Case toml[] = {{"[a]\nx = 1\n", 2}, {"top = 1\n[a]\nx = 1", 3}, {"[a]\r\nx = 1\r\n[b]\r\ny = 2\r\n", 4}};
  for (const Case& c : toml) {
    const auto fs = ConfigParser().parse(path, c.text);
    ASSERT_FALSE(fs.empty()) << c.text;
    EXPECT_EQ(fs.back().end_line(), c.last) << c.text;
  }
  const Case generic[] = {{"one\n", 1}, {"one", 1}, {"one\r\ntwo\r\n", 2}, {"x\n\n", 2}};
  for (const Case& c : generic) {
    const auto fs = GenericParser().parse(path, c.text);
    ASSERT_FALSE(fs.empty()) << c.text;
    EXPECT_EQ(fs.back().end_line(), c.last) << c.text;
  }
  // A file of exactly one window and its final line feed is one window, not
  // two with a second of the empty piece alone.
  std::string window;
  for (int i = 1; i <= 200; ++i) window += "l" + std::to_string(i) + "\n";
  const auto fs = GenericParser().parse(path, window);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].end_line(), 200u);
}

TEST(LineCover, FileLineCountIsGits) {
  const std::pair<const char*, uint32_t> rows[] = {
      {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\r\nb\r\n", 2}, {"\n", 1}, {"a\n\n", 2}};
  for (const auto& [text, count] : rows) EXPECT_EQ(file_line_count(line_list(text)), count) << text;
}

// The rule on any list: an end past the last line comes back to it, a
// fragment that starts past it goes, and what no fragment holds is chunked.
TEST(LineCover, CoverEveryLineClampsDropsAndFills) {
  const auto path = make_shared_text("x.py");
  const std::string text = "a = 1\nb = 2\n\ndef f():\n    pass\n";
  std::vector<Fragment> fragments;
  fragments.push_back(make_fragment(path, 4, 6, "def f():\n    pass\n", FragmentKind::Function));
  fragments.push_back(make_fragment(path, 6, 6, "\n", FragmentKind::Chunk));
  cover_every_line(path, text, fragments);
  EXPECT_EQ(ranges_of(fragments), (std::vector<Range>{{FragmentKind::Function, 4, 5}, {FragmentKind::Chunk, 1, 2}}));
}

}  // namespace
}  // namespace quorvel
