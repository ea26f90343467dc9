/*
 * Feeds short caller texts to resolve_call_bindings and checks which lines count as uses of a
 * target, and how surely. Each case pairs a CallerScope, whose text is given inline, with a
 * project whose files supply the imports: the path in the scope decides what a name means, the
 * text where it is used. The calls of a test share one BindingContext, and expect_match holds each
 * result against a Want.
 */
#include <gtest/gtest.h>

#include "bindings/call_bindings.h"
#include "bindings_test_support.h"

using namespace quorvel;
using bindings_testing::Project;
namespace reason = binding_reason;

namespace {

// The defaults fit a definite call or no use at all; a Maybe has to spell out the flag and its
// reason.
struct Want {
  BindingGrade grade;
  std::vector<uint32_t> lines;
  bool reference_only = false;
  std::optional<std::string_view> why = std::nullopt;
};

// An Ungraded result leaves reference_only unchecked, but a stray line or reason in it still fails
// the case.
void expect_match(const CallSiteMatch& m, const Want& w, const std::string& what) {
  EXPECT_EQ(m.grade, w.grade) << what;
  EXPECT_EQ(m.lines, w.lines) << what;
  if (w.grade != BindingGrade::Ungraded) { EXPECT_EQ(m.reference_only, w.reference_only) << what; }
  EXPECT_EQ(m.reason, w.why) << what;
}

// view.ts exports render by name and as its default, so paint and draw in use.ts are two names for
// one function. The callers hold imports and nothing else; the calls come from the scope texts.
Project python_project() {
  return Project({
      {"pkg/mod.py", "def foo(x):\n    return x\n\nclass Client:\n    def send(self):\n        pass\n"},
      {"pkg/__init__.py", ""},
      {"app/caller.py", "from pkg.mod import foo, Client\nimport pkg.mod as pm\n"},
      {"app/alias.py", "from pkg.mod import foo as bar\n"},
      {"web/view.ts", "export function render() {}\nexport default render\n"},
      {"web/use.ts", "import paint from './view'\nimport { render as draw } from './view'\n"},
  });
}

}  // namespace

TEST(CallWalk, PythonFunctionTarget) {
  Project p = python_project();
  BindingContext ctx = p.context();
  const BindingTarget foo{"pkg/mod.py", "foo", std::nullopt};
  struct Case {
    const char* file;
    const char* text;
    Want want;
  };
  const Case cases[] = {
      {"app/caller.py", "def run():\n    return 1\n", {BindingGrade::Ungraded, {}}},
      {"app/caller.py", "def run():\n    foo(1)\n", {BindingGrade::Binds, {11}}},
      {"app/caller.py", "def run():\n    callbacks = [foo]\n", {BindingGrade::Binds, {11}, true}},
      {"app/caller.py", "def run():\n    callbacks = [foo]\n    foo()\n", {BindingGrade::Binds, {11, 12}}},
      {"app/caller.py", "def run():\n    foo = 3\n    x.foo = 3\n", {BindingGrade::Ungraded, {}}},
      {"app/caller.py", "def run():\n    if foo == bar:\n        pass\n", {BindingGrade::Binds, {11}, true}},
      {"app/caller.py", "def run():\n    def foo(\n    xfoo(1)\n    foo_bar(1)\n", {BindingGrade::Ungraded, {}}},
      {"app/caller.py", "def run():\n    # foo()\n    s = 'foo()'\n", {BindingGrade::Ungraded, {}}},
      {"app/caller.py", "def run():\n    import foo\n    from x import foo\n", {BindingGrade::Ungraded, {}}},
      {"app/caller.py", "from pkg.mod import (\n    Client,\n    foo\n)\nfoo()\n", {BindingGrade::Binds, {14}}},
      {"app/caller.py", "def run(foo):\n    foo()\n", {BindingGrade::Ungraded, {}}},
      {"app/caller.py", "def run():\n    for foo in items:\n        foo()\n", {BindingGrade::Ungraded, {}}},
      {"app/caller.py", "def run(self):\n    self.foo()\n", {BindingGrade::Ungraded, {}}},
      {"app/caller.py", "def run():\n    pm.foo()\n", {BindingGrade::Binds, {11}}},
      {"app/caller.py", "def run():\n    other.foo()\n", {BindingGrade::Ungraded, {}}},
      {"app/caller.py", "def run():\n    f(x).foo()\n", {BindingGrade::Ungraded, {}}},
      {"app/alias.py", "def run():\n    bar(2)\n    x.bar()\n", {BindingGrade::Binds, {11}}},
      {"app/unrelated.py", "def run():\n    foo()\n", {BindingGrade::Ungraded, {}}},
  };
  for (const Case& c : cases) {
    const CallerScope scope{c.file, c.text, std::nullopt, "", 10};
    expect_match(resolve_call_bindings(ctx, scope, foo), c.want, c.text);
  }
}

TEST(CallWalk, MethodTargets) {
  Project p = python_project();
  BindingContext ctx = p.context();
  const BindingTarget send{"pkg/mod.py", "send", "Client"};
  struct Case {
    const char* text;
    Want want;
  };
  const Case cases[] = {
      {"def run():\n    c = Client()\n    c.send()\n", {BindingGrade::Binds, {3}}},
      {"def run():\n    obj.send()\n", {BindingGrade::Maybe, {2}, false, reason::kReceiverUnresolved}},
      {"def run():\n    handler = obj.send\n", {BindingGrade::Ungraded, {}}},
      {"def run():\n    send()\n", {BindingGrade::Ungraded, {}}},
      {"def run():\n    f(x).send()\n", {BindingGrade::Maybe, {2}, false, reason::kReceiverUnresolved}},
      {"def run():\n    obj.send()\n    c = Client()\n    c.send()\n", {BindingGrade::Binds, {4}}},
      // Each receiver is typed once per scope; the uses through it keep
      // their own lines, and another receiver its own grade.
      {"def run():\n    c = Client()\n    c.send()\n    obj.send()\n    c.send()\n    obj.send()\n", {BindingGrade::Binds, {3, 5}}},
      {"def run():\n    obj.send()\n    obj.send()\n", {BindingGrade::Maybe, {2, 3}, false, reason::kReceiverUnresolved}},
  };
  for (const Case& c : cases) {
    const CallerScope scope{"app/caller.py", c.text, std::nullopt, "", 1};
    expect_match(resolve_call_bindings(ctx, scope, send), c.want, c.text);
  }
  // An object-literal member: any receiver is uncertain.
  const BindingTarget member{"web/view.ts", "render", std::string(kObjectLiteralOwner)};
  expect_match(resolve_call_bindings(ctx, CallerScope{"web/use.ts", "function f() {\n  api.render()\n}", {}, "", 1},
                                     member),
               {BindingGrade::Maybe, {2}, false, reason::kReceiverUnresolved}, "object member");
}

TEST(CallWalk, ScriptAliasesAndDefaultImports) {
  Project p = python_project();
  p.write("web/other.ts", "export default function other() {}\n");
  p.write("web/use2.ts", "import paint from './other'\n");
  BindingContext ctx = p.context();
  const BindingTarget render{"web/view.ts", "render", std::nullopt};
  expect_match(resolve_call_bindings(ctx, CallerScope{"web/use.ts", "function f() {\n  paint()\n  draw?.()\n}", {}, "", 1},
                                     render),
               {BindingGrade::Binds, {2, 3}}, "aliases");
  expect_match(resolve_call_bindings(ctx, CallerScope{"web/use.ts", "function f() {\n  draw?.(v)\n}", {}, "", 1}, render),
               {BindingGrade::Binds, {2}}, "an optional call is a call, not a reference");
  expect_match(resolve_call_bindings(ctx, CallerScope{"web/use2.ts", "function f() {\n  paint()\n}", {}, "", 1}, render),
               {BindingGrade::Ungraded, {}}, "a default import of another function");
  // use.ts knows the function as draw and paint, so render in the second line is not a name for it
  // there.
  expect_match(
      resolve_call_bindings(ctx, CallerScope{"web/use.ts", "export { render } from './view'\nexport { render }\n", {}, "", 1},
                            render),
      {BindingGrade::Ungraded, {}}, "the re-export line is skipped; the bare export names the caller's own binding");
  expect_match(resolve_call_bindings(ctx,
                                     CallerScope{"web/use.ts",
                                                 "import {\n  draw,\n} from './view'\nexport {\n  draw,\n} from "
                                                 "'./view'\ndraw()\n",
                                                 {}, "", 1},
                                     render),
               {BindingGrade::Binds, {7}}, "the lines of multi-line imports and re-exports are skipped like one-line ones");
  // A line number past 32 bits wraps rather than failing.
  expect_match(resolve_call_bindings(ctx, CallerScope{"web/use.ts", "x\ndraw()\n", {}, "", UINT32_MAX}, render),
               {BindingGrade::Binds, {0}}, "wrap");
}

TEST(CallWalk, LongChainsOfTheNameKeepNoResolutionPerMention) {
  // Every mention in foo.foo.foo... has the whole chain before it as its
  // receiver, a module path one step longer each time; none is kept.
  Project p({{"foo.py", ""}, {"whole.py", "import foo\n"}, {"rel.py", "from . import foo\n"}});
  // Both calls share this context, so the sum at the end covers what either of them left in the
  // cache.
  BindingContext ctx = p.context();
  std::string chain = "def f():\n    x = foo";
  // Kept one by one, the 5000 receivers, from 3 up to 19999 characters long, would add up to about
  // 50 million.
  for (int i = 0; i < 5000; ++i) chain += ".foo";
  chain += "\n";
  const BindingTarget foo{"x.py", "foo", std::nullopt};
  expect_match(resolve_call_bindings(ctx, CallerScope{"whole.py", chain, {}, "", 1}, foo), {BindingGrade::Ungraded, {}},
               "modules foo.foo... are not in the repository");
  expect_match(resolve_call_bindings(ctx, CallerScope{"rel.py", chain, {}, "", 1}, foo),
               {BindingGrade::Maybe, {2}, true, binding_reason::kImportUnresolved}, "relative modules that may still be files");
  size_t kept = 0;
  // Adds up key lengths instead of counting entries, because a few very long chains cost as much
  // as many short ones.
  for (const auto& [key, resolution] : ctx.resolution_cache) kept += key.second.size();
  EXPECT_LT(kept, 1'000'000u);
}
