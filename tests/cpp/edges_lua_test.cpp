// Lua patterns, edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/lua.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::Expect;
using semantic_test::fragments;

// A dotted or method name is cut to its last part: "M.util.trim" gives trim and "Stack:push" gives
// push. The set for the required modules holds "app.util" once for its three spellings. Calls are
// recognised by their ending, so "myrequire('x')" gives x, while long brackets, pcall and dofile
// without parentheses give nothing.
TEST(EdgesLuaScan, DefinedNamesAndRequiredModules) {
  const struct {
    const char* text;
    CaptureSet defined;
    CaptureSet required;
  } cases[] = {
      {"function M.util.trim(s)\nfunction Stack:push(v)\n  local function parse(line)\nfunction new()",
       {"trim", "push", "parse", "new"},
       {}},
      {"local cb = function(x) end\nlocal f = functional.map", {"cb", "f"}, {}},
      {"local a = require(\"app.util\")\nrequire 'app.util'\nrequire\"app.util\"", {}, {"app.util"}},
      {"require [[a]]\npcall(require, \"a\")\ndofile \"init.lua\"", {}, {}},
      {"dofile(\"init.lua\")\nmyrequire('x')\nrequire(\"a\") dofile('a')", {}, {"init.lua", "x", "a"}},
      // A name left open ends at its line.
      {"require(\"a\nrequire(\"b\")\ndofile('c\ndofile('d.lua')", {}, {"b", "d.lua"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lua_defined_names(c.text), c.defined) << c.text;
    EXPECT_EQ(lua_required_modules(c.text), c.required) << c.text;
  }
}

// The files are small so that each pair isolates one relation. app/main.lua also uses cfg, which
// lib/util.lua defines, yet that pair stays at the 0.65 of dofile: a weaker relation does not add
// to a stronger one.
TEST(EdgesLuaBuild, EachRelationWithItsWeight) {
  const EdgeMap edges = LuaEdgeBuilder().build(
      fragments({
          {"app/main.lua", "local cfg = require('app.config')\ndofile('lib/util.lua')\ncfg:load()\nrender(x)\nf:write()"},
          {"app/config.lua", "local M = {}\nfunction M.render(x) end\nreturn M"},
          {"lib/util.lua", "local function cfg() end"},
          {"lib/f.lua", "function f() end"},
          {"lib/own.lua", "local function render() end\nrender()\nfunction Parse() end\nParse()"},
          {"lib/other.lua", "function parse() end"},
          {"init.LUA", "render(1)"},
          {"notes/.lua", "render(2)"},
      }),
      std::nullopt);
  // A reverse edge carries 0.4 of the forward weight: 0.65 gives 0.26 and 0.55 gives 0.22.
  // std::nullopt asks for no edge at all. The last two rows show that the extension is matched in
  // any case, but that a file named just ".lua" is not taken as Lua.
  semantic_test::expect_weights(
      edges,
      {
          // dofile resolves the path; require of a dotted module names no file.
          {"app/main.lua", "lib/util.lua", 0.65},
          {"lib/util.lua", "app/main.lua", 0.26},
          {"app/main.lua", "app/config.lua", 0.55},  // identifier render
          {"app/config.lua", "app/main.lua", 0.22},
          {"app/main.lua", "lib/f.lua", 0.5},  // receiver f of f:write(), though f is no identifier
          {"app/main.lua", "lib/own.lua", 0.55},
          // A definition suppresses only its own lower-case spelling.
          {"lib/own.lua", "app/config.lua", std::nullopt},
          {"lib/own.lua", "lib/other.lua", 0.55},
          {"init.LUA", "app/config.lua", 0.55},
          {"notes/.lua", "app/config.lua", std::nullopt},
      },
      "lua");
}

TEST(EdgesLuaRelated, LoadedFilesAmongCandidates) {
  semantic_test::Repo repo({{"main.lua", "require('config')\ndofile('lib/util.lua')\n"},
                            {"config.lua", "return {}"},
                            {"lib/util.lua", "return {}"},
                            {"other.lua", "return {}"}});
  const std::vector<std::string> candidates = {"config.lua", "lib/util.lua", "other.lua", "main.lua"};
  // other.lua is not loaded by anything and main.lua is the file asked about, so neither comes
  // back.
  EXPECT_EQ(semantic_test::related(LuaEdgeBuilder(), repo, {"main.lua"}, candidates),
            (std::vector<std::string>{"config.lua", "lib/util.lua"}));
  // Neither path is in the repo, and main.txt is not Lua by its extension either; the result is
  // empty rather than an error.
  EXPECT_TRUE(semantic_test::related(LuaEdgeBuilder(), repo, {"missing.lua", "main.txt"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
