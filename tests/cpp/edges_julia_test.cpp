// Julia patterns, edges and related files.
#include <gtest/gtest.h>

#include <random>

#include "edges/semantic/julia.h"
#include "semantic_test_support.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {
namespace {

using semantic_test::fragments;

TEST(EdgesJuliaScan, DefinedNames) {
  const struct {
    const char* text;
    CaptureSet want;
  } cases[] = {
      {"struct Point\nmutable struct Point{T}\nabstract type Shape end\nfunction area(s)\nmacro check(ex)",
       {"Point", "Shape", "area", "check"}},
      {"area(s) = 0\n  f(x) = 1\ncheck(a) == b", {"area", "check"}},
      {"function Base.show(io, x)", {"Base"}},
  };
  for (const auto& c : cases) EXPECT_EQ(julia_defined_names(c.text), c.want) << c.text;
}

TEST(EdgesJuliaScan, References) {
  const struct {
    const char* text;
    CaptureSet want;
  } cases[] = {
      {"using LinearAlgebra, Statistics", {"LinearAlgebra", "Statistics"}},
      {"import Base.Threads", {"Base.Threads"}},
      {"using Foo: bar, baz", {"Foo"}},
      {"import Foo: bar, baz", {"Foo"}},
      {"using A, , B", {"A", "B"}},
      // One statement per line, unless a comma carries the list on.
      {"using A\nusing B\n", {"A", "B"}},
      {"using A\n\nfunction f(x)\nend", {"A"}},
      {"using A,\n    B\nf(x)", {"A", "B"}},
      // Lines of white space (Unicode's too) after the comma do not end it.
      {"using A, \xc2\xa0\n \t\n\n  B\nf(x)", {"A", "B"}},
      {"include(\"src/util.jl\")\ninclude('x.jl')", {"src/util.jl", "x.jl"}},
      // A path left open ends at its line.
      {"include(\"a\ninclude(\"b.jl\")", {"b.jl"}},
  };
  for (const auto& c : cases) EXPECT_EQ(julia_references(c.text), c.want) << c.text;
}

// The oracle of the using and import lists: the whole run of list characters
// (line breaks included) after the keyword, cut at the first line feed that
// does not follow a comma, white space between them aside.
CaptureSet lists_by_whole_runs(std::string_view text) {
  CaptureSet out;
  for (const char* p : {R"re((?m)^\s*using\s+([\w.,\s]+))re", R"re((?m)^\s*import\s+([\w.,:\s]+))re"}) {
    const Regex pattern(p);
    size_t offset = 0;
    while (offset <= text.size()) {
      const std::optional<RegexMatch> m = pattern.find(text, offset);
      if (!m) break;
      const std::string_view capture = m->group(text, 1);
      size_t length = capture.size(), pos = 0;
      bool after_comma = false;
      while (pos < capture.size()) {
        const size_t at = pos;
        const char32_t c = next_code_point(capture, pos);
        if (c == '\n' && !after_comma) {
          length = at;
          break;
        }
        if (c != '\n' && !is_whitespace_cp(c)) after_comma = c == ',';
      }
      const std::string_view list = capture.substr(0, length);
      for (std::string_view item : split_every(list.substr(0, list.find(':')), ','))
        if (std::string_view name = trim_whitespace(item); !name.empty()) out.emplace(name);
      offset = m->groups[1].first + list.size();
    }
  }
  return out;
}

TEST(EdgesJuliaScan, ListsEndWhereTheWholeRunScanEndsThem) {
  const std::vector<std::string> tokens = {"using", "import", "using ", "import ", "A", "Base.Threads", "b_2",
                                           "\u00e9t\u00e9", ",", ", ", ":", ".", " ", "\t", "\n", "\n\n", "\r\n",
                                           "\xc2\xa0", "\u2028", "(", "x = 1", "end", "#"};
  std::mt19937 random(25);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 25);
    for (int k = 0; k < length; ++k) text += tokens[random() % tokens.size()];
    EXPECT_EQ(julia_references(text), lists_by_whole_runs(text)) << text;
  }
}

TEST(EdgesJuliaBuild, EachRelationWithItsWeight) {
  const EdgeMap edges = JuliaEdgeBuilder().build(
      fragments({
          {"src/Main.jl", "include(\"src/util.jl\")\nusing Geometry\np = Point(1, 2)\narea(p)"},
          {"src/util.jl", "helper(x) = x"},
          {"Geometry/src/Geometry.jl", "module Geometry\nend"},
          {"src/point.jl", "struct Point\n  x\nend"},
          {"src/area.jl", "function area(s)\n  Area(s)\nend"},
          {"src/area2.jl", "function Area(s) end"},
          {"src/own.jl", "struct Point end\nPoint(1)"},
          {"Main.JL", "f(x) = area(x)"},
      }),
      std::nullopt);
  semantic_test::expect_weights(edges,
                                {
                                    {"src/Main.jl", "src/util.jl", 0.6},
                                    {"src/util.jl", "src/Main.jl", 0.24},
                                    // A module names a package directory, not a file.
                                    {"src/Main.jl", "Geometry/src/Geometry.jl", 0.65},
                                    {"Geometry/src/Geometry.jl", "src/Main.jl", 0.26},
                                    {"src/Main.jl", "src/point.jl", 0.6},
                                    {"src/Main.jl", "src/area.jl", 0.55},
                                    {"src/point.jl", "src/Main.jl", 0.24},
                                    // Area in area.jl: not a type word of its own (case differs), an identifier
                                    // it defines itself as written.
                                    {"src/area.jl", "src/area2.jl", 0.6},
                                    // Point defined and used: no type edge, but identifier edges to the others.
                                    {"src/own.jl", "src/point.jl", 0.55},
                                    {"Main.JL", "src/area.jl", 0.55},
                                },
                                "julia");
}

TEST(EdgesJuliaRelated, IncludedFilesAndModules) {
  semantic_test::Repo repo({{"src/Main.jl", "include(\"util.jl\")\nusing Geometry\n"},
                            {"src/util.jl", ""},
                            {"src/Geometry.jl", ""},
                            {"src/Other.jl", ""}});
  EXPECT_EQ(semantic_test::related(JuliaEdgeBuilder(), repo, {"src/Main.jl"},
                                   {"src/Geometry.jl", "src/Other.jl", "src/util.jl", "src/Main.jl"}),
            (std::vector<std::string>{"src/Geometry.jl", "src/util.jl"}));
}

}  // namespace
}  // namespace quorvel
