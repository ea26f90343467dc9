// OCaml, Erlang and Elixir patterns, edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/elixir.h"
#include "edges/semantic/elixir_internal.h"
#include "edges/semantic/erlang.h"
#include "edges/semantic/erlang_internal.h"
#include "edges/semantic/ocaml.h"
#include "edges/semantic/ocaml_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;

// Only the first segment of an opened path is kept, so "Core.Std" gives Core. "open!" and a
// lower-case name give nothing.
TEST(EdgesOCamlScan, OpenedAndDefinedNames) {
  EXPECT_EQ(ocaml_opened_modules("open Core.Std\nopen! Base\n  include Stdlib\nopen foo"), (CaptureSet{"Core", "Stdlib"}));
  // The word straight after "let" is taken as the name, so "let rec fold" gives "rec" and not
  // "fold", while "()" is no name at all. A type with a parameter, such as "'a tree", and a
  // "module type" are passed over.
  const struct {
    const char* text;
    CaptureSet want;
  } cases[] = {
      {"let rec fold f acc = acc\nlet () = main ()\nlet _ = x", {"rec", "_"}},
      {"type 'a tree = Leaf\ntype t = int", {"t"}},
      {"module type S = sig end\nmodule M = struct end\nval length : 'a list -> int", {"M", "length"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ocaml_defined_names(c.text), c.want) << c.text;
}

// src/bar.ml is split into two fragments, told apart below by their start lines as ":1" and ":5".
// This shows which relations join whole files through one representative and which start from the
// fragment that holds the name.
TEST(EdgesOCamlBuild, OpensQualifiedReferencesAndNames) {
  std::vector<Row> rows = {
      {"src/bar.ml", "open Foo\nlet run x = Utils.parse x", 1, 0, 10},
      {"src/bar.ml", "let helper = parser", 5, 0, 1},
      {"src/foo.ml", "let x = 1", 1, 0, 5},
      {"src/Foo.mli", "val x : int", 1, 0, 5},
      {"src/utils.ml", "module Utils = struct\n  let parse s = s\nend"},
      {"src/own.ml", "module Utils = struct end\nlet y = Utils.parse 1\nmodule Parser = struct end\nlet p = parser"},
      {"src/parser.ml", "let parser = 1"},
      {"lib/bar.ml", "open Bar"},
      {"UP.ML", "let z = helper"},
  };
  // The weights fall in steps: 0.65 for an opened module, 0.6 for a qualified reference such as
  // Utils.parse, and 0.55 for a plain identifier. The reverse edge has 0.4 of each, so 0.6 gives
  // 0.24.
  const EdgeMap edges = OCamlEdgeBuilder().build(fragments(rows), std::nullopt);
  semantic_test::expect_weights(
      edges,
      {
          // The file link joins representatives: bar.ml's largest fragment.
          {"src/bar.ml:1", "src/foo.ml", 0.65},
          {"src/foo.ml", "src/bar.ml:1", 0.26},
          {"src/bar.ml:1", "src/Foo.mli", 0.65},
          {"src/bar.ml:1", "src/utils.ml", 0.6},
          {"src/utils.ml", "src/bar.ml:1", 0.24},
          // Defines Utils itself: no module reference, only the identifiers utils and parse.
          {"src/own.ml", "src/utils.ml", 0.55},
          {"src/own.ml", "src/parser.ml", 0.55},  // Parser defined here does not stop parser
          {"src/bar.ml:5", "src/parser.ml", 0.55},
          {"src/parser.ml", "src/bar.ml:5", 0.22},
          // Opening its own module links the other bar.ml, never itself.
          {"lib/bar.ml", "src/bar.ml:1", 0.65},
          {"UP.ML", "src/bar.ml:5", 0.55},
      },
      "ocaml");
  // Nine files named foo.ml: no file link, but the module definitions link.
  std::vector<Row> nine = {{"main.ml", "open Foo"}, {"defs.ml", "module Foo = struct end"}};
  // Nine is one more than a name may have, so the lookup by file name gives up. Module definitions
  // are counted apart from it: defs.ml is the only one to define Foo and still links.
  for (int i = 0; i < 9; ++i) nine.push_back({"d" + std::to_string(i) + "/foo.ml", "let x = 1"});
  semantic_test::expect_weights(OCamlEdgeBuilder().build(fragments(nine), std::nullopt),
                                {{"main.ml", "d0/foo.ml", std::nullopt}, {"main.ml", "defs.ml", 0.65}}, "nine files");
}

// "open Foo" and the qualified "Utils.f" both lead to a file of that name in lower case. "IO.x"
// does not bring in io.ml, although the file is among the candidates.
TEST(EdgesOCamlRelated, ModulesOpenedOrNamed) {
  semantic_test::Repo repo({{"src/bar.ml", "open Foo\nlet x = Utils.f IO.x"},
                            {"src/foo.ml", ""},
                            {"src/utils.ml", ""},
                            {"src/io.ml", ""},
                            {"src/other.ml", ""}});
  EXPECT_EQ(semantic_test::related(OCamlEdgeBuilder(), repo, {"src/bar.ml"},
                                   {"src/foo.ml", "src/io.ml", "src/other.ml", "src/utils.ml"}),
            (std::vector<std::string>{"src/foo.ml", "src/utils.ml"}));
}

// Attributes count at the start of a line, so the indented include of x.hrl is absent, and the
// spaces inside "-behaviour( gen_store )" keep that one out too. Remote calls give the module
// before the colon, as in lists and io, but the macro in "?MODULE:f" is no module name. Both
// spellings of behaviour are read in the build test below.
TEST(EdgesErlangScan, References) {
  EXPECT_EQ(erlang_references("-include_lib(\"kernel/include/file.hrl\").\n-behavior(gen_server).\n"
                              " -include(\"x.hrl\").\nf() -> lists:map(F, L), io:format(\"~p\", [X]), ?MODULE:f(1).\n"
                              "-import(lists_ext, [map/2]).\n-behaviour( gen_store )."),
            (CaptureSet{"kernel/include/file.hrl", "gen_server", "lists", "io", "lists_ext"}));
}

TEST(EdgesErlangBuild, EachRelationWithItsWeight) {
  const EdgeMap edges = ErlangEdgeBuilder().build(
      fragments({
          {"src/a.erl",
           "-module(a).\n-include(\"records.hrl\").\n-include_lib(\"kernel/include/file.hrl\").\n"
           "-behaviour(gen_store).\n-import(lists_ext, [map/2]).\n"},
          {"src/a.erl", "run(X) ->\n    lists_ext:map(X),\n    handle_event(X).", 7},
          {"include/records.hrl", "-record(r, {a})."},
          {"src/gen_store.erl", "-module(gen_store)."},
          {"src/lists_ext.erl", "-module(lists_ext).\nmap(F, L) -> L."},
          {"src/h.erl", "handle_event(E) ->\n    ok."},
          {"src/h2.erl", "handle_event(E) -> handle_event(E).\n  indented(x)."},
          {"src/b.ERL", "-behavior(gen_store).\nf() -> io:format(\"x\")."},
      }),
      std::nullopt);
  // records.hrl is found by its name although it lies in another directory than the file that
  // includes it. A call without a module, handle_event, goes to a file that defines the function,
  // unless the caller defines it too.
  semantic_test::expect_weights(edges,
                                {
                                    {"src/a.erl:1", "include/records.hrl", 0.65},
                                    {"include/records.hrl", "src/a.erl:1", 0.26},
                                    {"src/a.erl:1", "src/gen_store.erl", 0.6},
                                    {"src/gen_store.erl", "src/a.erl:1", 0.24},
                                    {"src/a.erl:1", "src/lists_ext.erl", 0.65},
                                    {"src/a.erl:7", "src/lists_ext.erl", 0.55},
                                    {"src/a.erl:7", "src/h.erl", 0.55},
                                    {"src/h.erl", "src/a.erl:7", 0.22},
                                    {"src/h2.erl", "src/h.erl", std::nullopt},  // defines handle_event itself
                                    {"src/b.ERL", "src/gen_store.erl", 0.6},
                                },
                                "erlang");
  // Nine headers of one name: the include links none.
  std::vector<Row> nine = {{"a.erl", "-include(\"records.hrl\")."}};
  // The nine directories make nine separate files, one above the limit of eight. Nothing else in
  // the texts refers to another file, so the whole map has to be empty.
  for (int i = 0; i < 9; ++i) nine.push_back({"i" + std::to_string(i) + "/records.hrl", "-record(r, {})."});
  EXPECT_TRUE(ErlangEdgeBuilder().build(fragments(nine), std::nullopt).empty());
}

// The header is found in another directory and the behaviour through the module's file name. The
// source is offered as a candidate but does not come back.
TEST(EdgesErlangRelated, HeadersAndModules) {
  semantic_test::Repo repo({{"src/a.erl", "-include(\"records.hrl\").\n-behaviour(gen_store).\n"},
                            {"include/records.hrl", ""},
                            {"src/gen_store.erl", ""},
                            {"src/other.erl", ""}});
  EXPECT_EQ(semantic_test::related(ErlangEdgeBuilder(), repo, {"src/a.erl"},
                                   {"include/records.hrl", "src/gen_store.erl", "src/other.erl", "src/a.erl"}),
            (std::vector<std::string>{"include/records.hrl", "src/gen_store.erl"}));
}

// A directive counts only where it begins its line, white space aside: "x = 1; alias Foo" gives
// nothing. What follows the module name, such as "as:" or "only:", is cut off. For "alias
// MyApp.{Repo, User}" the capture ends at the brace and keeps the dot, giving "MyApp.".
TEST(EdgesElixirScan, ReferencedModules) {
  const struct {
    const char* text;
    CaptureSet want;
  } cases[] = {
      {"use GenServer\nalias MyApp.Accounts.User, as: U\nimport Ecto.Query, only: [from: 2]\nrequire Logger\n"
       "@behaviour MyApp.Behaviour",
       {"GenServer", "MyApp.Accounts.User", "Ecto.Query", "Logger", "MyApp.Behaviour"}},
      {"alias MyApp.{Repo, User}", {"MyApp."}},
      {"x = 1; alias Foo\n  alias Bar", {"Bar"}},
  };
  for (const auto& c : cases) EXPECT_EQ(elixir_referenced_modules(c.text), c.want) << c.text;
}

// Modules are found by what defmodule declares, not by path: MyApp.Query lies in lib/query.ex and
// still links. "use" weighs 0.65, alias and import 0.6, @behaviour 0.55, and a call or a module
// name in code 0.5. A reverse edge has 0.4 of that, as in 0.65 to 0.26.
TEST(EdgesElixirBuild, DirectivesModuleNamesAndCalls) {
  const EdgeMap edges = ElixirEdgeBuilder().build(
      fragments({
          {"lib/web.ex", "use MyApp.Web\nalias MyApp.Repo\nimport MyApp.Query\n@behaviour MyApp.Store\nchangeset(x)"},
          {"lib/my_app/web.ex", "defmodule MyApp.Web do\nend"},
          {"lib/my_app/repo.ex", "defmodule MyApp.Repo do\n  def all, do: Admin.Repo.x()\nend"},
          {"lib/admin/repo.ex", "defmodule Admin.Repo do\nend"},
          {"lib/query.ex", "defmodule MyApp.Query do\nend"},
          {"lib/store.ex", "defmodule MyApp.Store do\nend"},
          {"lib/user.ex", "defmodule User do\n  def changeset(u), do: u\n  defp changeset(u, a), do: changeset(u)\nend"},
          {"lib/multi.EXS", "alias MyApp.{Accounts, Billing}\nAccounts.get()"},
          {"lib/accounts.ex", "defmodule MyApp.Accounts do\nend"},
      }),
      std::nullopt);
  semantic_test::expect_weights(
      edges,
      {
          {"lib/web.ex", "lib/my_app/web.ex", 0.65},
          {"lib/my_app/web.ex", "lib/web.ex", 0.26},
          // alias MyApp.Repo reaches every module whose last segment is Repo.
          {"lib/web.ex", "lib/my_app/repo.ex", 0.6},
          {"lib/web.ex", "lib/admin/repo.ex", 0.6},
          {"lib/my_app/repo.ex", "lib/web.ex", 0.24},
          {"lib/web.ex", "lib/query.ex", 0.6},
          {"lib/web.ex", "lib/store.ex", 0.55},
          {"lib/store.ex", "lib/web.ex", 0.22},
          {"lib/web.ex", "lib/user.ex", 0.5},  // the call of changeset
          {"lib/my_app/repo.ex", "lib/admin/repo.ex", 0.5},  // a module name in code
          {"lib/multi.EXS", "lib/accounts.ex", 0.5},  // the multi-alias links only by name in code
      },
      "elixir");
}

// The name has to follow at once, but what comes after it is not looked at: "use ModX" counts for
// Mod, while "use Mo" and "use  Mod" with two spaces do not and leave 0.6. In "use Xuse Mod" the
// first "use " is followed by X, so the search must go on to the second. With both words present
// @behaviour decides, although its 0.55 is the lower weight.
TEST(EdgesElixirBuild, DirectiveWeightByTheTextThatFollowsTheWord) {
  // The weight of a directive's module: @behaviour, else use, written anywhere
  // in the fragment immediately before the name, else alias.
  const struct {
    const char* text;
    double weight;
  } cases[] = {
      {"alias Mod\n# because Mod", 0.65},  // "use Mod" inside "because Mod"
      {"alias Mod\nuse ModX", 0.65},       // the name begins the text after "use "
      {"alias Mod\nx = use Xuse Mod", 0.65},
      {"alias Mod\nuse  Mod", 0.6},
      {"alias Mod\nuse Mo", 0.6},
      {"import Mod\n@behaviour Mod\nuse Mod", 0.55},
      {"require Mod\n@behaviour ModSub", 0.55},
  };
  for (const auto& c : cases) {
    // Each text gets its own build with a single defining file, so the weight read back comes from
    // that text alone.
    const EdgeMap edges =
        ElixirEdgeBuilder().build(fragments({{"lib/mod.ex", "defmodule Mod do\nend"}, {"lib/a.ex", c.text}}),
                                  std::nullopt);
    EXPECT_EQ(semantic_test::weight(edges, "lib/a.ex", "lib/mod.ex"), c.weight) << c.text;
  }
}

// "alias Repo" leads to repo.ex by file name. The dotted MyApp.Accounts.User does not lead to its
// file, although the path spells out the module and the file is among the candidates.
TEST(EdgesElixirRelated, SingleSegmentModules) {
  semantic_test::Repo repo({{"lib/web.ex", "alias Repo\nalias MyApp.Accounts.User\n"},
                            {"lib/repo.ex", ""},
                            {"lib/my_app/accounts/user.ex", ""}});
  EXPECT_EQ(semantic_test::related(ElixirEdgeBuilder(), repo, {"lib/web.ex"},
                                   {"lib/my_app/accounts/user.ex", "lib/repo.ex"}),
            (std::vector<std::string>{"lib/repo.ex"}));
}

}  // namespace
}  // namespace quorvel
