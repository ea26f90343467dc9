// R and Perl patterns, edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/perl.h"
#include "edges/semantic/r_lang.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;

// The cases fix which assignments count as definitions. Both spacings of <- followed by function
// are found, while h = function and the dotted my.fun are left out. setClass counts with a
// positional quoted name but not with Class =, and the setGeneric line adds nothing beside the
// setMethod name.
TEST(EdgesRScan, DefinedNamesAndSources) {
  const struct {
    const char* text;
    CaptureSet defined;
  } cases[] = {
      {"f <- function(x) x\n  g<-function (z) z\nh = function(a) a\nmy.fun <- function(y) y", {"f", "g"}},
      {"setClass(\"Person\", representation(name = \"character\"))\nsetClass(Class = \"Emp\")", {"Person"}},
      {"setMethod(\"show\", \"Person\", function(object) 1)\nsetGeneric('area', function(s) 1)", {"show"}},
  };
  for (const auto& c : cases) EXPECT_EQ(r_defined_names(c.text), c.defined) << c.text;
  // Both source and sys.source count, with either quote style.
  EXPECT_EQ(r_sourced_paths("source('R/utils.R')\nsys.source(\"x.R\")"), (CaptureSet{"R/utils.R", "x.R"}));
  // The word list is case-sensitive: Print is no common word, which is why Print(2) can act as a
  // call in the build test below.
  EXPECT_TRUE(is_r_common_word("data.frame"));
  EXPECT_FALSE(is_r_common_word("Print"));
}

TEST(EdgesRBuild, SourcesCallsAndS4) {
  // The fragments set traps beside the real links. self.r defines area itself, so its own call
  // must not reach R/utils.R, and model.rds holds a matching call in a file that is not treated as
  // R source.
  const EdgeMap edges = RLangEdgeBuilder().build(
      fragments({
          {"analysis.R", "source('R/utils.R')\nx <- area(1)\nprint(1)\ny <- data.frame(a)"},
          {"R/utils.R", "area <- function(s) s\nprint <- function(x) x\n.frame <- function() 1"},
          {"report.Rmd", "setClass('Circle', representation())\nArea(2)"},
          {"self.r", "area <- function(s) area(s - 1)"},
          {"model.rds", "area(1)"},
      }),
      std::nullopt);
  // A std::nullopt row expects no edge. Reverse weights are 0.4 of the forward ones: 0.6 gives
  // 0.24 and 0.55 gives 0.22. Area(2) reaches the function area, so calls are matched to
  // definitions without regard to case.
  semantic_test::expect_weights(edges,
                                {
                                    {"analysis.R", "R/utils.R", 0.6},  // the source link outweighs the calls
                                    {"R/utils.R", "analysis.R", 0.24},
                                    {"report.Rmd", "R/utils.R", 0.55},  // S4 fragment: all its calls at 0.55
                                    {"R/utils.R", "report.Rmd", 0.22},
                                    {"self.r", "R/utils.R", std::nullopt},
                                    {"model.rds", "R/utils.R", std::nullopt},
                                },
                                "r");
  // A common word is never a call; data.frame( calls .frame, which no
  // assignment can define.
  const EdgeMap plain = RLangEdgeBuilder().build(
      fragments({{"a.R", "print(1)\nz <- data.frame(q)"},
                 {"b.R", "print <- function(x) x\nframe <- function() 1"},
                 {"c.R", "Print(2)"}}),
      std::nullopt);
  // An ordinary call weighs 0.5, and its reverse 0.5 * 0.4 = 0.2. Print(2) passes the common-word
  // filter because of its capital and then matches print in b.R, while print(1) in a.R is dropped
  // before any matching.
  semantic_test::expect_weights(plain, {{"a.R", "b.R", std::nullopt}, {"c.R", "b.R", 0.5}, {"b.R", "c.R", 0.2}},
                                "r calls");
}

TEST(EdgesRRelated, SourcedFiles) {
  semantic_test::Repo repo({{"main.R", "source('R/utils.R')\n"}, {"R/utils.R", ""}, {"R/other.R", ""}});
  // Both candidates are offered, but the changed main.R sources just one of them, so R/other.R
  // must not come back.
  EXPECT_EQ(semantic_test::related(RLangEdgeBuilder(), repo, {"main.R"}, {"R/other.R", "R/utils.R"}),
            (std::vector<std::string>{"R/utils.R"}));
}

TEST(EdgesPerlScan, UsedModules) {
  const struct {
    const char* text;
    CaptureSet want;
  } cases[] = {
      {"use strict;\nuse warnings;\nuse Data::Dumper;\nuse List::Util qw(max);", {"List::Util"}},
      {"use Strict;\nuse 5.010;\nuse parent 'My::Base';", {"Strict", "5", "parent"}},
      {"require \"lib/util.pl\";\n  require Foo::Bar;\nrequire strict;", {"lib/util.pl", "Foo::Bar", "strict"}},
      {"my $x = 1; use Later;", {}},
      // A quoted path left open ends at its line.
      {"require \"a\nrequire \"lib/b.pl\";", {"lib/b.pl"}},
  };
  for (const auto& c : cases) EXPECT_EQ(perl_used_modules(c.text), c.want) << c.text;
  // Extensions are compared without regard to case and as a whole: .PM passes and .plx does not
  // pass as .pl.
  EXPECT_TRUE(is_perl_path("t/basic.t"));
  EXPECT_TRUE(is_perl_path("lib/Foo.PM"));
  EXPECT_FALSE(is_perl_path("script.plx"));
}

TEST(EdgesPerlBuild, EachRelationWithItsWeight) {
  // Dog.pm reaches Animal.pm both as a parent and through speak(), so that pair shows that the
  // strongest relation sets the weight and that weights are not added up.
  const EdgeMap edges = PerlEdgeBuilder().build(
      fragments({
          {"lib/Dog.pm", "package Dog;\nuse parent -norequire, 'Base::Animal';\n$self->speak();\nrender($x);"},
          {"lib/Base/Animal.pm", "package Base::Animal;\nsub speak { }"},
          {"lib/Cat.pm", "package Cat;\nour @ISA = ('Animal');\nuse parent qw(Dog);"},
          {"lib/View.pm", "package My::Render;\nsub draw { }"},
          {"lib/Own.pm", "sub speak { }\nsub Render { }\n$x->speak(); render();"},
          {"bin/run.pl", "require 'lib/util.pl';\nuse My::Model;"},
          {"lib/util.pl", "1;"},
          {"model/thing.pm", "1;"},
      }),
      std::nullopt);
  // Loading a module or a file and naming a parent weigh 0.65, an identifier 0.55, and reverses
  // are 0.4 of that: 0.26 and 0.22. 'Animal' in @ISA matches Base::Animal by its last segment. The
  // check for a file's own definitions is case-sensitive, so Own.pm's sub Render does not keep its
  // render() call from linking to View.pm.
  semantic_test::expect_weights(edges,
                                {
                                    {"lib/Dog.pm", "lib/Base/Animal.pm", 0.65},  // parent, above the method call
                                    {"lib/Base/Animal.pm", "lib/Dog.pm", 0.26},
                                    {"lib/Cat.pm", "lib/Base/Animal.pm", 0.65},
                                    // qw() has no quotes: no parent, only the identifier dog.
                                    {"lib/Cat.pm", "lib/Dog.pm", 0.55},
                                    {"lib/Dog.pm", "lib/View.pm", 0.55},  // identifier render, package ...::Render
                                    {"lib/View.pm", "lib/Dog.pm", 0.22},
                                    {"lib/Own.pm", "lib/Base/Animal.pm", std::nullopt},  // defines speak itself
                                    {"lib/Own.pm", "lib/View.pm", 0.55},  // defines Render, not render
                                    {"lib/Dog.pm", "lib/Own.pm", 0.55},
                                    {"bin/run.pl", "lib/util.pl", 0.65},
                                    {"bin/run.pl", "model/thing.pm", 0.65},  // Model names a directory
                                },
                                "perl");
  // A method call is also an identifier, which weighs more, unless the name
  // is too short for an identifier.
  const EdgeMap calls = PerlEdgeBuilder().build(
      fragments({{"a.pl", "$obj->speak();"}, {"b.pm", "sub speak { }"}}), std::nullopt);
  semantic_test::expect_weights(calls, {{"a.pl", "b.pm", 0.55}}, "perl identifier and method");
  // The one-letter name f leaves the method relation alone: 0.5 forward and 0.5 * 0.4 = 0.2 back.
  const EdgeMap only_method = PerlEdgeBuilder().build(
      fragments({{"a.pl", "$obj->f();"}, {"b.pm", "sub f { }"}}), std::nullopt);
  semantic_test::expect_weights(only_method, {{"a.pl", "b.pm", 0.5}, {"b.pm", "a.pl", 0.2}}, "perl method");
}

TEST(EdgesPerlRelated, LoadedModules) {
  semantic_test::Repo repo({{"bin/run.pl", "use Foo;\nuse Baz::Qux;\n"}, {"lib/Foo.pm", ""}, {"lib/Baz/Qux.pm", ""}});
  // Module names keep their "::": Baz::Qux names no path.
  EXPECT_EQ(semantic_test::related(PerlEdgeBuilder(), repo, {"bin/run.pl"}, {"lib/Baz/Qux.pm", "lib/Foo.pm"}),
            (std::vector<std::string>{"lib/Foo.pm"}));
}

}  // namespace
}  // namespace quorvel
