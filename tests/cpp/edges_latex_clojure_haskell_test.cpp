// LaTeX, Clojure and Haskell patterns, edges and related files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "edges/semantic/clojure.h"
#include "edges/semantic/clojure_internal.h"
#include "edges/semantic/haskell.h"
#include "edges/semantic/latex.h"
#include "edges/semantic/latex_internal.h"
#include "semantic_test_support.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;

// Package and bibliography lists are split at commas and trimmed, with blank items dropped,
// whereas an \input name keeps its spaces. A space before the option bracket prevents a match, and
// \subimport yields its second argument without the directory in the first.
TEST(EdgesLatexScan, References) {
  const struct {
    const char* text;
    CaptureSet want;
  } cases[] = {
      {"\\usepackage[utf8]{inputenc, mystyle}\n\\usepackage{ a , , b }", {"inputenc", "mystyle", "a", "b"}},
      {"\\usepackage [utf8]{inputenc}", {}},
      {"\\subimport{parts/}{results.tex}\n\\subfile{chapters/intro}", {"results.tex", "chapters/intro"}},
      {"\\input{ spaced }\\include{chapters}", {" spaced ", "chapters"}},
      {"\\bibliography{refs,more}\\addbibresource{refs.bib}", {"refs", "more", "refs.bib"}},
  };
  for (const auto& c : cases) EXPECT_EQ(latex_references(c.text), c.want) << c.text;
  EXPECT_TRUE(is_latex_path("main.TEX"));
  EXPECT_FALSE(is_latex_path("main.ltx"));
}

// The package lists are found in one pass; the pattern they were once found
// with is the oracle. A scan that returns to a command it has passed never
// ends, so each check runs in a child process under an alarm: a hang fails
// it instead of holding the suite.
CaptureSet lists_as_the_pattern_finds_them(std::string_view text) {
  // The dot does not cross a line end, so options must close on the line they open on, while the
  // name list may run over several lines. Static, so the pattern is set up once for the many
  // thousands of texts.
  static const LazyRegex pattern(R"re(\\usepackage(?:\[.*?\])?\{([^{}]+)\})re");
  CaptureSet want;
  // Returning true asks for the next match; stopping early would leave out the later commands of a
  // text.
  pattern->for_each(text, [&](const RegexMatch& m) {
    for (std::string_view item : split_every(m.group(text, 1), ','))
      if (std::string_view name = trim_whitespace(item); !name.empty()) want.emplace(name);
    return true;
  });
  return want;
}

// Exits 0 when every text's references are the oracle's, 1 naming the first
// that is not; SIGALRM ends a scan still running after `alarm_secs`.
template <class Texts>
[[noreturn]] void child_package_lists(unsigned alarm_secs, Texts&& texts) {
  ::alarm(alarm_secs);
  // The texts are made after the alarm is set, so the limit covers building them as well as
  // scanning them.
  for (const std::string& text : texts()) {
    // A hang ends by signal rather than with an exit code, so it fails the check for code 0 just
    // as a difference does.
    if (latex_references(text) != lists_as_the_pattern_finds_them(text)) {
      std::fprintf(stderr, "lists differ on: %s\n", text.c_str());
      std::exit(1);
    }
  }
  // Exits explicitly, because a death test statement that returns counts as a failure.
  std::exit(0);
}

using EdgesLatexScanDeathTest = ::testing::Test;

// Several complete option-bearing commands: each one's closer and line end
// lie before the next command, and must be looked up again for it.
TEST_F(EdgesLatexScanDeathTest, SeveralOptionBearingCommands) {
  // The counts follow the pattern, not LaTeX: commands behind a percent sign count,
  // \RequirePackage does not, and options broken over two lines lose their command. In the
  // unclosed case only x and y are found, since neither of the other openers has a closer on its
  // line.
  const struct {
    const char* name;
    const char* text;
    size_t names;  // the oracle's package names
  } cases[] = {
      {"two lines", "\\usepackage[utf8]{inputenc}\n\\usepackage[T1]{fontenc}\n", 2},
      {"three on one line", "\\usepackage[a]{x}\\usepackage[b]{y} \\usepackage[c]{z}", 3},
      {"with and without options", "\\usepackage{x}\n\\usepackage[a]{y}\n\\usepackage{z}\n\\usepackage[b]{w}\n", 4},
      {"RequirePackage between", "\\RequirePackage[o]{r}\n\\usepackage[a]{x}\n\\RequirePackage{s}\n"
                                 "\\usepackage[b]{y}\n\\RequirePackage[p]{t}\n", 2},
      {"comments", "% \\usepackage[a]{c1}\n\\usepackage[b]{x} % \\usepackage[c]{c2}\n%\n\\usepackage[d]{y}\n", 4},
      {"options across lines", "\\usepackage[a,\n  b]{x}\n\\usepackage[c]{y}\n\\usepackage[d]{z}\n", 2},
      {"list across lines", "\\usepackage[a]{x,\n  y}\n\\usepackage[b]{z}\n\\usepackage[c]{w}\n", 4},
      {"unclosed opener between", "\\usepackage[a]{x}\n\\usepackage[\n\\usepackage[b]{y}\n\\usepackage[c{z}\n", 2},
      {"empty options and lists", "\\usepackage[]{x}\\usepackage[a]{}\\usepackage[b]{y}\\usepackage[c]{z}", 3},
  };
  for (const auto& c : cases) {
    // Pins the oracle first. Without this count, a text in which both sides find nothing would
    // pass while testing nothing.
    ASSERT_EQ(lists_as_the_pattern_finds_them(c.text).size(), c.names) << c.name;
    EXPECT_EXIT(child_package_lists(10, [&] { return std::vector<std::string>{c.text}; }),
                ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// Random texts of the pieces that decide a match: unclosed and repeated
// openers, closers on other lines, empty lists, and whole option-bearing
// commands and their parts, so that texts hold several complete commands.
TEST_F(EdgesLatexScanDeathTest, PackageListsAsThePatternFindsThem) {
  // Called once here to count and again in the child to check; both calls must give the same
  // texts.
  auto texts = [] {
    // Of the 17 pieces the bare command appears twice, which doubles its chance of being drawn.
    // The ready-made parts make complete commands frequent, where single characters would seldom
    // line up into one.
    const std::string_view pieces[] = {"\\usepackage", "\\usepackage", "[", "]", "{", "}", "a", "b,", " ", "\n",
                                       "\r", "\\usepackage[o]{p}", "\\usepackage[o]", "[o]{p}", "{p}",
                                       "\\RequirePackage[o]{r}", "%"};
    // The fixed seed makes each call produce the same sequence. The engine's output is set by the
    // standard, and taking remainders avoids the library's distributions, whose results may differ
    // between platforms.
    std::mt19937 random(40);
    std::vector<std::string> out;
    for (int round = 0; round < 20000; ++round) {
      std::string text;
      // Between 1 and 14 pieces, so the text is never empty.
      const size_t length = 1 + random() % 14;
      for (size_t i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
      out.push_back(std::move(text));
    }
    return out;
  };
  size_t with_two_commands = 0;
  // The first and last positions differ only when the command occurs at least twice; with one
  // occurrence they are equal, and with none both are npos.
  for (const std::string& text : texts())
    with_two_commands += text.find("\\usepackage[o]{p}") != text.rfind("\\usepackage[o]{p}");
  // Makes sure the random texts really cover repeated commands: more than 1,000 of the 20,000 must
  // hold two or more.
  ASSERT_GT(with_two_commands, 1000u);
  EXPECT_EXIT(child_package_lists(60, texts), ::testing::ExitedWithCode(0), "");
}

// Naming a file twice, with and without its extension, still gives a single edge at the plain
// weight. Reverse edges carry 0.4 of the forward weight: 0.65 gives 0.26 and 0.55 gives 0.22.
TEST(EdgesLatexBuild, InputsPackagesAndBibliographies) {
  std::vector<Row> rows = {
      {"main.tex", "\\input{chapters/intro.tex}\n\\input{chapters/intro}\n\\usepackage{mystyle.sty}\n"
                   "\\addbibresource{refs.bib}\n\\bibliography{refs}\n\\include{parts}"},
      {"chapters/intro.tex", "Intro."},
      {"mystyle.sty", "\\ProvidesPackage{mystyle}"},
      {"refs.bib", "@book{x}"},
      {"parts/a.tex", "A"},
      {"parts/b.tex", "B"},
      {"thesis.TEX", "\\include{many}"},
  };
  // An \include naming a directory links to the files in it, as with the two under parts, but not
  // when there are as many as these nine.
  for (int i = 0; i < 9; ++i) rows.push_back({"many/c" + std::to_string(i) + ".tex", "C"});
  semantic_test::expect_weights(LatexEdgeBuilder().build(fragments(rows), std::nullopt),
                                {
                                    {"main.tex", "chapters/intro.tex", 0.65},
                                    {"chapters/intro.tex", "main.tex", 0.26},
                                    {"main.tex", "mystyle.sty", 0.55},
                                    {"mystyle.sty", "main.tex", 0.22},
                                    {"main.tex", "refs.bib", 0.55},
                                    {"main.tex", "parts/a.tex", 0.65},
                                    {"main.tex", "parts/b.tex", 0.65},
                                    {"thesis.TEX", "many/c0.tex", std::nullopt},
                                },
                                "latex");
}

TEST(EdgesLatexRelated, ReferencesWithoutExtensions) {
  // The referenced files are empty, so they can be found only through their paths.
  semantic_test::Repo repo({{"main.tex", "\\input{chapters/intro}\n\\usepackage{mystyle}\n\\bibliography{refs}\n"},
                            {"chapters/intro.tex", ""},
                            {"mystyle.sty", ""},
                            {"refs.bib", ""},
                            {"other.tex", ""}});
  // main.tex is a candidate as well as the seed and must not be returned, and other.tex is named
  // by nothing.
  EXPECT_EQ(semantic_test::related(LatexEdgeBuilder(), repo, {"main.tex"},
                                   {"chapters/intro.tex", "main.tex", "mystyle.sty", "other.tex", "refs.bib"}),
            (std::vector<std::string>{"chapters/intro.tex", "mystyle.sty", "refs.bib"}));
}

// A :require gives the full namespace and its last segment, so that app.db can also be found as
// db. Words in a nested vector are captured too, including refer itself, but an :as alias is not.
// :use and :import add no last segment, and an :import in round brackets is not read.
TEST(EdgesClojureScan, RequiredNamespaces) {
  const struct {
    const char* text;
    CaptureSet want;
  } cases[] = {
      {"(ns app.core (:require [clojure.string :as str]))", {"clojure.string", "string"}},
      {"(:require [app.db :refer [query]])", {"app.db", "db", "refer", "query"}},
      {"(:require [a.b :as x] [c.d])", {"a.b", "b"}},  // only the first vector
      {"(:use [clojure.test])", {"clojure.test"}},
      {"(:import [java.util Date UUID])\n(:import (java.net URL))", {"java.util", "Date", "UUID"}},
      {"(:import [java.util.concurrent Executors$Factory])", {"java.util.concurrent", "Executors$Factory"}},
  };
  for (const auto& c : cases) EXPECT_EQ(clojure_required_namespaces(c.text), c.want) << c.text;
  // Case is ignored, but the extension must be the last one.
  EXPECT_TRUE(is_clojure_path("src/core.CLJ"));
  EXPECT_FALSE(is_clojure_path("deps.clj.bak"));
}

// Covers the ways one file can reach another: a required namespace, an imported one, and a
// function defined elsewhere.
TEST(EdgesClojureBuild, NamespacesCallsAndIdentifiers) {
  const EdgeMap edges = ClojureEdgeBuilder().build(
      fragments({
          {"src/app/core.clj",
           "(ns app.core (:require [app.db :as db] [clojure.string :as str]))\n(db/query! conn)\n(parse x)\n"
           "(str/join xs)\n(map inc xs)"},
          {"src/app/db.clj", "(ns app.db)\n(defn query! [c] c)"},
          {"src/other/db.cljs", "(ns other.db)"},
          {"src/parse.clj", "(defn parse [s] s)\n(defn map [f] f)"},
          {"src/util.cljc", "(ns util (:import [java.util Date]))\n(defn- parse-config [s] (parse s))"},
          {"java/util.clj", "(ns java.util)"},
          {"db/x.edn", "{}"},
          {"src/q.clj", "(ns q (:require [missing.db]))"},
      }),
      std::nullopt);
  // The single require of app.db reaches two files, since other.db shares its last segment. The
  // call to parse gives 0.6, and the reverse edges are again 0.4 of the forward ones.
  semantic_test::expect_weights(edges,
                                {
                                    {"src/app/core.clj", "src/app/db.clj", 0.65},
                                    {"src/app/db.clj", "src/app/core.clj", 0.26},
                                    {"src/app/core.clj", "src/other/db.cljs", 0.65},
                                    {"src/app/core.clj", "src/parse.clj", 0.6},  // parse; map is a common word
                                    {"src/parse.clj", "src/app/core.clj", 0.24},
                                    {"src/util.cljc", "java/util.clj", 0.65},
                                    {"src/util.cljc", "src/parse.clj", 0.6},
                                    // db is declared by namespaces here, so it is never a file reference.
                                    {"src/q.clj", "db/x.edn", std::nullopt},
                                },
                                "clojure");
  // Without a namespace declaring it, a reference falls back to the files.
  semantic_test::expect_weights(
      ClojureEdgeBuilder().build(fragments({{"a.clj", "(:require [x.db])"}, {"db/x.edn", "{}"}}), std::nullopt),
      {{"a.clj", "db/x.edn", 0.65}}, "clojure file reference");
}

TEST(EdgesClojureRelated, NamespacesByLastSegment) {
  // The namespace is written with a dash and the directory with an underscore; the match works
  // because the last segment, database, equals the file's stem. my-app.db stands in the second
  // vector, which the scan does not read, so db.clj stays out.
  semantic_test::Repo repo({{"src/my_app/core.clj", "(ns my-app.core (:require [my-app.database] [my-app.db]))"},
                            {"src/my_app/database.clj", ""},
                            {"src/my_app/db.clj", ""}});
  EXPECT_EQ(semantic_test::related(ClojureEdgeBuilder(), repo, {"src/my_app/core.clj"},
                                   {"src/my_app/database.clj", "src/my_app/db.clj"}),
            (std::vector<std::string>{"src/my_app/database.clj"}));
}

// Each file sets up one relation, and some hold a near miss beside it, such as a name that several
// files define or one that the using file defines itself.
TEST(EdgesHaskellBuild, EachRelationWithItsWeight) {
  const EdgeMap edges = HaskellEdgeBuilder().build(
      fragments({
          {"src/A.hs", "import qualified Data.Map as M\nimport data.map\nimport Data.MAP"},
          {"src/Data/Map.hs", "module Data.Map where"},
          {"src/Foo.hs", "module Foo where\nimport Foo"},
          {"src/Color.hs", "data Color = Red | Green\nclass (Monad m) => MonadLogger m where"},
          {"src/Paint.hs", "paint :: Color -> IO ()\nscale :: Int -> Int"},
          {"src/Use.hs", "x = scale 2\ny = render 1"},
          {"src/R1.hs", "render :: Doc -> String\nz = render d"},
          {"src/R2.hs", "render :: Doc -> String"},
          {"src/Inst.hs", "instance Show Color where\ninstance (Eq a) => Eq (Tree a)\ninstance MonadLogger IO"},
          {"src/Io.hs", "data IO = IO"},
          {"Main.HS", "main = paint"},
          {"src/Where.hs", "f = g\n  where\n  scale2 :: Int -> Int"},
      }),
      std::nullopt);
  // Where two relations join the same pair the larger weight stands and they are not summed: Inst
  // to Color is 0.65, not 1.2. A name defined in two files links to both, so Use reaches R1 and R2
  // alike.
  semantic_test::expect_weights(edges,
                                {
                                    {"src/A.hs", "src/Data/Map.hs", 0.7},
                                    {"src/Data/Map.hs", "src/A.hs", 0.28},
                                    {"src/Paint.hs", "src/Color.hs", 0.65},
                                    {"src/Color.hs", "src/Paint.hs", 0.26},
                                    {"src/Paint.hs", "src/Io.hs", std::nullopt},  // IO is a keyword
                                    {"src/Use.hs", "src/Paint.hs", 0.6},
                                    {"src/Paint.hs", "src/Use.hs", 0.24},
                                    {"src/Use.hs", "src/R1.hs", 0.6},
                                    {"src/Use.hs", "src/R2.hs", 0.6},
                                    {"src/R1.hs", "src/R2.hs", std::nullopt},  // defines render itself
                                    {"src/Inst.hs", "src/Color.hs", 0.65},  // instance 0.55, type mention 0.65
                                    {"Main.HS", "src/Paint.hs", 0.6},
                                },
                                "haskell");
  // An instance alone: its class and type at 0.55.
  semantic_test::expect_weights(
      HaskellEdgeBuilder().build(fragments({{"a.hs", "instance Pretty Doc where"},
                                            {"b.hs", "class Pretty a where"},
                                            {"c.hs", "newtype Doc = Doc String"}}),
                                 std::nullopt),
      {{"a.hs", "b.hs", 0.65}, {"a.hs", "c.hs", 0.65}}, "haskell instance and mention");
}

TEST(EdgesHaskellRelated, ImportedAndDeclaredModules) {
  // Two different reasons to match: Data.Text is imported and equals a file's whole stem, dots
  // included, while test/Utils.hs carries the name of the module that the seed declares.
  semantic_test::Repo repo({{"src/Utils.hs", "module Utils where\nimport Data.Text\n"},
                            {"test/Utils.hs", ""},
                            {"Data.Text.hs", ""},
                            {"src/Other.hs", ""}});
  const std::vector<std::string> candidates = {"Data.Text.hs", "src/Other.hs", "src/Utils.hs", "test/Utils.hs"};
  // The seed also has the stem Utils but is left out of its own result.
  EXPECT_EQ(semantic_test::related(HaskellEdgeBuilder(), repo, {"src/Utils.hs"}, candidates),
            (std::vector<std::string>{"Data.Text.hs", "test/Utils.hs"}));
  // The candidates are the same as above, so the empty result comes from the seed.
  EXPECT_TRUE(semantic_test::related(HaskellEdgeBuilder(), repo, {"pkg.cabal"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
