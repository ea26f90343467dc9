/*
 * Holds may_bind_to against resolve_call_bindings: when a call walk binds a use in a file to a
 * target, the reach of that file must include the target's file. The reverse is not demanded, so
 * the reach may be wider than the bindings. One test crosses callers with many names, receivers,
 * owners and target files; the other pins single answers, among them modules that count because
 * the scope text names them.
 */
#include <gtest/gtest.h>

#include "bindings/call_bindings.h"
#include "bindings/import_chain.h"
#include "bindings_test_support.h"

using namespace quorvel;
using bindings_testing::Project;

namespace {

// Re-export chains (one past the deepest followed), star imports, relative
// imports, packages, submodules named through a binding, aliases, default
// and namespace imports.
Project reach_project() {
  // d1.ts to d4.ts pass deepFn on and d5.ts defines it, so from use.test.ts the definition lies
  // behind four re-exporting files. In Python, deep, deeper and deepest stand between app/use.py
  // and bottom.py, and a caller that goes through app/use.py has that file as a fourth.
  return Project({
      {"pkg/__init__.py", "from .mod import Client\nfrom .deep import *\n"},
      {"pkg/mod.py", "def foo(x):\n    return x\n\nclass Client:\n    def send(self):\n        pass\n"},
      {"pkg/deep.py", "from pkg.deeper import *\n"},
      {"pkg/deeper.py", "from pkg.deepest import Deep, deep_fn\n"},
      {"pkg/deepest.py", "from pkg.bottom import Deep, deep_fn\n"},
      {"pkg/bottom.py", "class Deep:\n    def run(self):\n        pass\n\ndef deep_fn():\n    pass\n"},
      {"pkg/only.py", "class Only:\n    def run(self):\n        pass\n"},
      {"pkg/sub/__init__.py", ""},
      {"pkg/sub/inner.py", "class Inner:\n    def run(self):\n        pass\n\ndef helper():\n    pass\n"},
      {"app/__init__.py", ""},
      {"app/sibling.py", "from pkg.sub.inner import Inner as Renamed, helper\n"},
      {"app/use.py", "import pkg\nimport pkg.mod as pm\nfrom pkg import Client, Deep\nfrom pkg.sub import inner\n"
                     "from . import sibling\nfrom .sibling import *\nfrom pkg.deep import *\n"},
      {"tests/test_use.py", "from app.use import *\nimport pkg.sub.inner\nfrom pkg.sub.inner import Inner\n"},
      {"web/index.ts", "export * from './a'\nexport { B as Bee } from './b'\nexport { default as C } from './c'\n"},
      {"web/a.ts", "export class A { run() {} }\nexport function helper() {}\n"},
      {"web/b.ts", "export class B { run() {} }\n"},
      {"web/c.ts", "export default class C { run() {} }\n"},
      {"web/use.test.ts",
       "import { A, Bee, C } from './index'\nimport * as ns from './a'\nimport Def from './c'\n"
       "import { deepFn } from './d1'\n"},
      {"web/d1.ts", "export * from './d2'\n"},
      {"web/d2.ts", "export * from './d3'\n"},
      {"web/d3.ts", "export { deepFn } from './d4'\n"},
      {"web/d4.ts", "export { deepFn } from './d5'\n"},
      {"web/d5.ts", "export function deepFn() {}\n"},
  });
}

}  // namespace

// The reach of a file is a necessary condition: every Binds of a call walk
// in that file lands on a file it reaches, over every target of the project.
TEST(BindingReach, HoldsEveryGradeTwo) {
  Project p = reach_project();
  // Separate contexts keep anything the walk caches away from the answers it is compared with.
  BindingContext walk_ctx = p.context();
  BindingContext reach_ctx = p.context();
  // The prelude introduces c, w and q, and the class header gives self its bases; the others rest
  // on the file's imports. A receiver unknown in one of the files does no harm, it just never
  // yields Binds there.
  const std::vector<std::string> receivers = {
      "Client()", "pkg.Client()", "pm.Client()", "pkg.mod.Client()", "inner.Inner()", "pkg.sub.inner.Inner()",
      "Deep()",   "Renamed()",    "sibling.Renamed()", "Inner()",   "c",             "self",
      "pm",       "pkg.mod",      "inner",        "sibling",       "A()",           "Bee()",
      "C()",      "Def()",        "ns",           "ns.A()",        "w",             "q",
      "pkg.only.Only()"};
  const std::vector<std::string> names = {"foo", "send", "run", "helper", "deep_fn", "deepFn"};
  const std::vector<std::optional<std::string>> owners = {std::nullopt, "Client", "Deep",  "Inner", "Renamed",
                                                          "A",          "B",      "Bee",   "C",     "Def",
                                                          "Only"};
  const char* prelude = "    c = Deep()\n    with Inner() as w:\n        pass\n    q: Renamed = make()\n";
  size_t binds = 0, narrowed = 0;
  for (const std::string file : {"app/use.py", "tests/test_use.py", "web/use.test.ts"}) {
    for (const std::string& name : names) {
      // The first line is a bare call, for targets without an owner; the rest put each receiver
      // before the name.
      std::vector<std::string> lines{"    " + name + "()\n"};
      for (const std::string& r : receivers) lines.push_back("    " + r + "." + name + "()\n");
      for (const std::string& line : lines) {
        const CallerScope scope{file, "def t(self):\n" + std::string(prelude) + line, "T", "class T(Client, Renamed):",
                                3};
        for (const std::string& path : p.files())
          for (const std::optional<std::string>& owner : owners) {
            // Asked before the walk's answer is known, so narrowed also counts refusals where
            // nothing binds.
            const bool may = may_bind_to(reach_ctx, file, scope.text, path);
            narrowed += !may;
            // Maybe is passed over too: the condition is tested for definite bindings alone.
            if (resolve_call_bindings(walk_ctx, scope, BindingTarget{path, name, owner}).grade != BindingGrade::Binds) continue;
            ++binds;
            EXPECT_TRUE(may) << file << " -> " << path << " " << name << " " << owner.value_or("-") << "\n" << line;
          }
      }
    }
  }
  // Without these floors the test would also pass if nothing ever bound, or if may_bind_to
  // accepted every path.
  EXPECT_GT(binds, 20u);
  EXPECT_GT(narrowed, 1000u);
}

TEST(BindingReach, FilesAndModulesNamedInTheScope) {
  Project p = reach_project();
  BindingContext ctx = p.context();
  const std::string use = "app/use.py";
  // The scope text is empty, so the file's own imports lead to these. bottom.py is the farthest:
  // the star import gives deep.py, and three re-exports lead on through deeper and deepest.
  for (const char* path : {"app/use.py", "pkg/__init__.py", "pkg/mod.py", "pkg/sub/inner.py", "app/sibling.py",
                           "pkg/deep.py", "pkg/deeper.py", "pkg/deepest.py", "pkg/bottom.py"})
    EXPECT_TRUE(may_bind_to(ctx, use, "", path)) << path;
  // From the test: app/use.py, then three re-exports; the fourth is too deep.
  EXPECT_TRUE(may_bind_to(ctx, "tests/test_use.py", "", "pkg/deepest.py"));
  EXPECT_FALSE(may_bind_to(ctx, "tests/test_use.py", "", "pkg/bottom.py"));
  // The text names pkg.bottom through pkg, which import pkg.sub.inner binds, so the file counts
  // although the re-export chain is too long.
  EXPECT_TRUE(may_bind_to(ctx, "tests/test_use.py", "pkg.bottom.Deep()", "pkg/bottom.py"));
  EXPECT_FALSE(may_bind_to(ctx, use, "", "web/a.ts"));
  // "pm.x.Y" names the module pkg.mod.x (pkg/mod/x.py or its package), below
  // any directory; "pkg.only" the module pkg.only.
  EXPECT_TRUE(may_bind_to(ctx, use, "pm.x.Y()", "pkg/mod/x.py"));
  EXPECT_TRUE(may_bind_to(ctx, use, "pm.x.Y()", "vendor/pkg/mod/x/__init__.py"));
  // Y may be a module as well as a class, so this file has to stay possible.
  EXPECT_TRUE(may_bind_to(ctx, use, "pm.x.Y()", "pkg/mod/x/Y.py"));
  // Directories may come before the module path, but it must start at a whole name: xpkg is not
  // pkg.
  EXPECT_FALSE(may_bind_to(ctx, use, "pm.x.Y()", "vendor/xpkg/mod/x.py"));
  EXPECT_FALSE(may_bind_to(ctx, use, "pm.x.Y()", "pkg/mod/z.py"));
  // No import leads to only.py; the next line shows that naming it in the scope is enough.
  EXPECT_FALSE(may_bind_to(ctx, use, "", "pkg/only.py"));
  EXPECT_TRUE(may_bind_to(ctx, use, "    pkg.only.Only().run()\n", "pkg/only.py"));
  const std::string web = "web/use.test.ts";
  for (const char* path : {"web/index.ts", "web/a.ts", "web/b.ts", "web/c.ts"})
    EXPECT_TRUE(may_bind_to(ctx, web, "", path)) << path;
  EXPECT_FALSE(may_bind_to(ctx, web, "", "pkg/mod.py"));
  EXPECT_EQ(binding_reach(ctx, web).get(), binding_reach(ctx, web).get());  // kept for the run
}
