/*
 * Checks how an import specifier, seen from a given importer, resolves to a project file, to
 * something external, to several candidates or to nothing. The tables run through expect_all,
 * which calls resolve_import on one shared BindingContext and compares whole ImportResolution
 * values. The relative-script and Python tests use contexts that merely list file names, while the
 * mapping and workspace tests write real configurations and manifests through Project. A context
 * remembers its answers, so tests that need another file set build another context.
 */
#include <gtest/gtest.h>

#include "bindings/resolve.h"
#include "bindings_test_support.h"
#include "util/json.h"

using namespace quorvel;
using bindings_testing::Project;
using Kind = ImportResolution::Kind;

namespace {

ImportResolution resolved(std::string p) { return ImportResolution::resolved(std::move(p)); }
// External is expected for a bare name that nothing in the project accounts for, such as "lodash"
// or "numpy". A relative specifier that finds no file is unresolved instead, as "./nothing" shows.
const ImportResolution kExternal = ImportResolution::external();
const ImportResolution kUnresolved = ImportResolution::unresolved();

struct Case {
  const char* importer;
  const char* specifier;
  ImportResolution want;
};

// The context is taken by mutable reference because resolving stores results in it, so the rows of
// one table share that state. EXPECT keeps later rows running after a failure, and the message
// names the row.
void expect_all(BindingContext& ctx, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_import(ctx, c.importer, c.specifier), c.want) << c.importer << " imports " << c.specifier;
  }
}

// Nothing is written to disk: membership in ctx.files alone makes a path exist for these tests,
// and no tsconfig is loaded.
BindingContext listed(std::initializer_list<const char*> paths) {
  BindingContext ctx;
  for (const char* p : paths) ctx.files.insert(p);
  return ctx;
}

}  // namespace

TEST(ResolveImport, RelativeScriptSpecifiers) {
  // The names overlap on purpose: x has a .ts file, a .js file and an index file, and y has a
  // declaration file beside an index file, so the table pins which candidate is preferred.
  BindingContext ctx = listed({"src/app/util.ts", "x.ts", "x/index.ts", "y/index.ts", "y.d.ts", "x.js", "z.jsx",
                               "w.mts", "c.cjs", "q.ts"});
  // A file beats a directory's index, so "./y" gives y.d.ts and not y/index.ts. A written
  // extension is tried as it stands before its TypeScript counterpart: "./x.js" stays x.js
  // although x.ts exists, while "./util.js" falls back to util.ts. The .cjs extension does not
  // fall back to .ts, so "./q.cjs" fails. Climbing too far stops at the root, which is how
  // "../../../x" from a/b.ts reaches x.ts.
  expect_all(ctx, {
                      {"src/app/main.ts", "./util", resolved("src/app/util.ts")},
                      {"src/app/main.ts", "./util.js", resolved("src/app/util.ts")},
                      {"main.ts", "./x", resolved("x.ts")},
                      {"main.ts", "./y", resolved("y.d.ts")},
                      {"a/b.ts", "../../../x", resolved("x.ts")},
                      {"main.js", "./x.js", resolved("x.js")},
                      {"main.js", "./q.jsx", resolved("q.ts")},
                      {"main.js", "./w.mjs", resolved("w.mts")},
                      {"main.js", "./q.cjs", kUnresolved},
                      {"main.js", "./nothing", kUnresolved},
                      {"main.js", ".", kUnresolved},
                  });
  // A specifier that names the root directory finds the root's index file.
  BindingContext root_index = listed({"index.ts", "a/index.js"});
  // From a/main.js, "." means the directory a and ".." the root, and each then needs an index file
  // there. In the table above, "." failed because no index file was listed at the root.
  expect_all(root_index, {
                             {"a/main.js", "..", resolved("index.ts")},
                             {"a/b/main.js", "../..", resolved("index.ts")},
                             {"a/main.js", ".", resolved("a/index.js")},
                  });
}

TEST(ResolveImport, PathMappingsBaseUrlAndWorkspaces) {
  Project p({
      {"tsconfig.json",
       R"({"compilerOptions": {"baseUrl": ".", "paths": {"app/*": ["src/app/*"], "app/core": ["src/core/main"],
            "*": ["types/*"], "ui/*": ["src/ui/*"], "@/*": ["src/*"], "ghost/*": ["nowhere/*"],
            "pair/*": ["first/*"], "pair/*n": ["second/*"]}}})"},
      {"src/app/views.ts", ""},
      {"src/core/main.ts", ""},
      {"src/ui/button.tsx", ""},
      {"types/button.d.ts", ""},
      {"lib/helper.ts", ""},
      {"nowhere_else.ts", ""},
      {"first/btn.ts", ""},
      {"second/bt.ts", ""},
      {"packages/ui/package.json", R"({"name": "ui-kit", "source": "./src/main.ts"})"},
      {"packages/ui/src/main.ts", ""},
      {"packages/ui/src/button.ts", ""},
      {"packages/core/package.json", R"({"name": "ui", "main": "index.js"})"},
      {"packages/core/index.js", ""},
      {"node_modules/react/package.json", R"({"name": "react", "main": "index.js"})"},
      {"node_modules/react/index.js", ""},
      {"ext/tsconfig.json", R"({"extends": "@tsconfig/base/tsconfig.json"})"},
      {"ext/main.ts", ""},
  });
  BindingContext ctx = p.context();
  expect_all(ctx, {
                      {"src/main.ts", "app/views", resolved("src/app/views.ts")},
                      {"src/main.ts", "app/core", resolved("src/core/main.ts")},
                      {"src/main.ts", "ui/button", resolved("src/ui/button.tsx")},
                      {"src/main.ts", "button", resolved("types/button.d.ts")},
                      {"src/main.ts", "@/app/views", resolved("src/app/views.ts")},
                      // Two patterns of equal specificity: the first wins.
                      {"src/main.ts", "pair/btn", resolved("first/btn.ts")},
                      // A matched pattern without a file ends the search.
                      {"src/main.ts", "ghost/x", kUnresolved},
                      {"src/main.ts", "@/missing", kUnresolved},
                  });
  // Without mappings: base URL, then workspace packages.
  BindingContext plain = p.context();
  // The erase has to come first: operator[] would otherwise return the loaded configuration with
  // its mappings still in it.
  plain.tsconfigs.erase("");
  plain.tsconfigs[""].base_url = "";
  // Completeness decides between external and unresolved for an unknown bare name. "lodash" is
  // external from src/main.ts but unresolved from ext/main.ts, whose configuration extends
  // something that could not be followed.
  plain.tsconfigs[""].complete = true;
  // Packages are found by manifest name, not directory: "ui" leads to packages/core, although a
  // directory packages/ui exists. A subpath such as "ui-kit/button" is found under the package's
  // src directory.
  expect_all(plain, {
                        {"src/main.ts", "lib/helper", resolved("lib/helper.ts")},
                        {"src/main.ts", "ui-kit", resolved("packages/ui/src/main.ts")},
                        {"src/main.ts", "ui-kit/button", resolved("packages/ui/src/button.ts")},
                        {"src/main.ts", "ui", resolved("packages/core/index.js")},
                        {"src/main.ts", "react", kExternal},  // node_modules manifests are not indexed
                        {"src/main.ts", "lodash", kExternal},
                        {"src/main.ts", "#internal", kUnresolved},
                        {"src/main.ts", "/abs", kUnresolved},
                        {"src/main.ts", "~/x", kUnresolved},
                        {"ext/main.ts", "lodash", kUnresolved},  // an unfollowed extends
                        {"notes.md", "./x", kUnresolved},
                    });
  ASSERT_TRUE(plain.packages.has_value());
  // The two are ui-kit and ui; the react manifest must not be counted.
  EXPECT_EQ(plain.packages->size(), 2u);
}

TEST(ResolveImport, WorkspaceEntries) {
  // The manifests cover the entry forms and the ones to be skipped. A leading "./" is removed,
  // even when doubled. Package h wraps kJsonMaxDepth arrays in the outer object, one level too
  // many, while i stays exactly at the limit.
  Project p({
      {"packages/ui/package.json", R"({"name": "ui-kit", "main": "dist/index.js", "source": "./src/index.ts"})"},
      {"a/package.json", R"({"name": "a", "exports": "./index.mjs", "source": "././s.ts"})"},
      {"b/package.json", R"({"name": "b", "exports": {".": {"import": "./i.js", "default": "./d.js"}}})"},
      {"c/package.json", R"({"name": "c", "exports": {"import": "./i.js", "default": "./d.js"}})"},
      {"d/package.json", R"({"name": "d", "exports": {"import": {"types": "t", "default": "x"}}, "main": "m.js"})"},
      {"package.json", R"({"name": "root-pkg"})"},
      {"e/package.json", R"({"name": 3})"},
      {"f/package.json", R"({"main": "x.js"})"},
      {"g/package.json", "{not json"},
      {"x/node_modules/q/package.json", R"({"name": "q"})"},
      // Nesting past the reader's limit, followed by the name; and within it.
      {"h/package.json", R"({"x": )" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') +
                             R"(, "name": "h"})"},
      {"i/package.json", R"({"x": )" + std::string(kJsonMaxDepth - 1, '[') + std::string(kJsonMaxDepth - 1, ']') +
                             R"(, "name": "i"})"},
  });
  BindingContext ctx = p.context();
  // Called for its effect on ctx: it leaves the index in ctx.packages, which the next line
  // dereferences.
  workspace_packages(ctx);
  const auto& idx = *ctx.packages;
  // Entries are in order of preference, with source ahead of exports and main. Package d keeps
  // just "m.js" because its import condition is an object, not a string. Comparing whole maps also
  // catches packages that should have been left out, such as e, whose name is a number, and g,
  // which is not JSON.
  const std::map<std::string, WorkspacePackage> want = {
      {"ui-kit", {"packages/ui", {"src/index.ts", "dist/index.js"}}},
      {"a", {"a", {"s.ts", "index.mjs"}}},
      {"b", {"b", {"i.js", "d.js"}}},
      {"c", {"c", {"i.js", "d.js"}}},
      {"d", {"d", {"m.js"}}},
      {"root-pkg", {"", {}}},
      {"i", {"i", {}}},
  };
  EXPECT_EQ(idx, want);
}

TEST(ResolveImport, PythonModules) {
  BindingContext ctx = listed({"app/models.py", "app/models/__init__.py", "app/__init__.py", "__init__.py",
                               "utils.py", "src/utils.py", "tests/utils.py", "a/x.py", "b/x.py", "pkg/sub/__init__.py",
                               "pkg/mod.py", "lone/y.py"});
  // One leading dot is the importer's own directory and each further dot climbs one level, so
  // "..models" from app/sub/x.py looks in app. A module file is preferred to a package of the same
  // name. Absolute names may match below any directory, as "y" finds lone/y.py, and a match beside
  // the importer wins: src/app.py gets src/utils.py out of three.
  expect_all(ctx, {
                      {"app/views.py", ".models", resolved("app/models.py")},
                      {"app/sub/x.py", "..", resolved("app/__init__.py")},
                      {"app/sub/x.py", "..models", resolved("app/models.py")},
                      {"main.py", ".", resolved("__init__.py")},
                      {"main.py", ".missing", kUnresolved},
                      {"src/app.py", "utils", resolved("src/utils.py")},
                      {"c.py", "x", ImportResolution::ambiguous({"b/x.py", "a/x.py"})},
                      {"a/c.py", "x", resolved("a/x.py")},
                      {"c.py", "numpy", kExternal},
                      {"c.py", "pkg.sub", resolved("pkg/sub/__init__.py")},
                      {"c.py", "y", resolved("lone/y.py")},
                  });
  // Only the kept matches of the greatest length decide; the list names all.
  BindingContext tie = listed({"p/q.py", "r/q.py", "q.py"});
  EXPECT_EQ(resolve_import(tie, "m.py", "q"), resolved("q.py"));
  BindingContext two = listed({"p/q.py", "r/q.py", "x/q.py"});
  EXPECT_EQ(resolve_import(two, "p/m.py", "q"), resolved("p/q.py"));
  // z.py shares a directory with none of the three files, so nothing breaks the tie.
  EXPECT_EQ(resolve_import(two, "z.py", "q").kind, Kind::Ambiguous);
}

TEST(ResolveImport, Memoised) {
  BindingContext ctx = listed({"x.ts"});
  EXPECT_EQ(resolve_import(ctx, "m.ts", "./x"), resolved("x.ts"));
  // With the file set emptied, a fresh lookup could not find x.ts, so the same answer must come
  // from the memo. Changing ctx.files after a resolution therefore does not update answers already
  // given.
  ctx.files.clear();
  EXPECT_EQ(resolve_import(ctx, "m.ts", "./x"), resolved("x.ts"));
  EXPECT_TRUE(import_resolves_to(ctx, "m.ts", "./x", "x.ts"));
  EXPECT_FALSE(import_resolves_to(ctx, "m.ts", "./y", "x.ts"));
}
