/*
 * Takes a call's receiver from text to grade. call_receiver cuts it out of a line,
 * infer_receiver_type finds the type a scope gives a variable, and grade_receiver weighs a
 * receiver against a target method with the imports of the context. The ImportChain tests ask
 * which definition an imported name or module member leads to through aliases, re-exports and
 * default exports. Parameters, rebinding and class bases are read from text alone.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "bindings/import_chain.h"
#include "bindings/receivers.h"
#include "bindings_test_support.h"

using namespace quorvel;
using bindings_testing::Project;
namespace reason = binding_reason;

namespace {

// Short names for the definite grades and the commonest doubtful one. A doubtful grade carries its
// reason, so others are built where they are needed.
const GradedBinding k0 = GradedBinding::none();
const GradedBinding k2 = GradedBinding::binds();
const GradedBinding kUnresolvedReceiver = GradedBinding::maybe(reason::kReceiverUnresolved);

// The first line is fixed at 1 because these tests look at grades and types, not line numbers.
// Without cls and header the scope has no class, which matters for self.
CallerScope scope_of(std::string path, std::string text, std::optional<std::string> cls = std::nullopt,
                     std::string header = "") {
  return CallerScope{std::move(path), std::move(text), std::move(cls), std::move(header), 1};
}

}  // namespace

TEST(Receivers, ReceiverBeforeAName) {
  // Three answers are told apart: a readable receiver, an empty string for one that is there but
  // cannot be read, and nullopt for none. Empty parentheses are kept, as in Client(), but f(x) and
  // xs[0] give the empty string. A blank may follow the dot but not precede it, and the dots of
  // ...send are a spread, not a member access.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"client.send", "client"},  {"client?.send", "client"},   {"client. send", "client"},
      {"a.b.send", "a.b"},        {"Client().send", "Client()"}, {"api.Client().send", "api.Client()"},
      {"f(x).send", ""},          {"xs[0].send", ""},           {"client .send", ""},
      {"(a + b)().send", ""},     {"...send", std::nullopt},    {"send", std::nullopt},
      {"x = send", std::nullopt}, {"é.send", ""},
  };
  for (const auto& [line, want] : cases) {
    const std::string_view l = line;
    EXPECT_EQ(call_receiver(l, l.rfind("send")), want) << line;
  }
}

TEST(Receivers, ParameterNames) {
  using Names = std::set<std::string>;
  // Annotations, defaults and the marks *, ** and ... are stripped, leaving bare names.
  // Parentheses alone do not make parameters: (a + b) * 2 gives none.
  const std::pair<const char*, Names> cases[] = {
      {"async def handle(self, request):\n  pass", {"self", "request"}},
      {"def f(self, x: int = 3, *args, **kw):", {"self", "x", "args", "kw"}},
      {"function f(...rest) {", {"rest"}},
      {"export const handler = async (event, ctx) => {", {"event", "ctx"}},
      {"render(props) {", {"props"}},
      {"const total = (a + b) * 2;", {}},
      {"@decorator\ndef f(a):", {}},
      {"def long(\n  a,\n  b=3,\n  c,\n):", {"a", "b", "c"}},
      {"function f({ a, b }, [c]) {", {"b"}},
      {"x = 1", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(scope_parameter_names(text), want) << text;
}

TEST(Receivers, LocalRebinding) {
  // Rebinding means that the body makes fetch a target: assigned, with or without an annotation, a
  // loop variable, or the name after as. A comparison with == must not be taken for an assignment,
  // and fetcher is another name.
  const std::pair<const char*, bool> cases[] = {
      {"def f():\n  fetch = wrap(api)\n  fetch()", true},
      {"function f() {\n  const fetch = wrap(api)\n}", true},
      {"def f():\n  for fetch in handlers:\n    fetch()", true},
      {"def f():\n  with pool() as fetch:\n    fetch()", true},
      {"def f():\n  fetch: Callable = make()", true},
      {"def f():\n  if fetch == x:\n    fetch()", false},
      {"def f():\n  fetch == x", false},
      {"def f():\n  fetch()", false},
      {"fetch = 1", false},  // the header line is not the body
      {"def f():\n  fetcher = 1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_locally_rebound(text, "fetch"), want) << text;
}

TEST(Receivers, ClassBases) {
  // A dotted base keeps its last part, so base.Mixin becomes Mixin, and Generic[T] loses its
  // subscript. metaclass=Meta is a keyword argument, not a base; names after implements do count.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"class A(base.Mixin, Generic[T], metaclass=Meta):", {"Mixin", "Generic"}},
      {"export class A extends base.B implements X, y.Z {", {"B", "X", "Z"}},
      {"class A:", {}},
  };
  for (const auto& [header, want] : cases) {
    const std::string_view h = header;
    const auto m = find_class_header(h);
    // A header without bases, such as class A:, is no match at all, and the empty list stands in
    // for it.
    std::vector<std::string> got = m ? class_base_names(*m, h) : std::vector<std::string>{};
    EXPECT_EQ(got, want) << header;
  }
}

TEST(Receivers, ClassHeadersAreThoseOfThePatternsOwnSearch) {
  // The pattern searched the plain way is the oracle, over headers made of
  // class words, names, base lists cut short or closed, and extends clauses.
  const Regex plain(R"(class\s+[\w$]+\s*(?:\(([^)]*)\)|extends\s+([\w$.]+)(?:\s+implements\s+([\w$.,\s]+))?))");
  // The piece (x, y stays open until a later one brings a ), so a base list can swallow whole
  // class headers in between.
  const char* pieces[] = {"class ", "subclass ", "class\t", "A", "B.c", " ", "(", ")", "(x, y", "extends ", "implements ",
                          "X, y.Z", "{", ":", "é", "=", "classA"};
  std::mt19937 random(5);
  for (int round = 0; round < 3000; ++round) {
    std::string header;
    const int n = 1 + static_cast<int>(random() % 16);
    for (int i = 0; i < n; ++i) header += pieces[random() % std::size(pieces)];
    const std::optional<RegexMatch> want = plain.find(header);
    const std::optional<RegexMatch> got = find_class_header(header);
    ASSERT_EQ(got.has_value(), want.has_value()) << header;
    if (want) { EXPECT_EQ(got->groups, want->groups) << header; }
  }
  // Base lists opened by the ten thousand after the last ')', then a class
  // with bases: reading every opening to the end of the line would take time
  // in the square of the header.
  std::string header;
  // With no ) in the text none of these openings matches, which leaves Y as the first class with
  // readable bases.
  for (int i = 0; i < 200000; ++i) header += "class x(";
  header += "class Y extends Base";
  const std::optional<RegexMatch> m = find_class_header(header);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(class_base_names(*m, header), std::vector<std::string>{"Base"});
}

TEST(Receivers, GradesForAMethodOfAClass) {
  Project p({
      {"api/client.py", "class Client:\n    def send(self):\n        pass\n"},
      {"app/use.py", "from api.client import Client\n"},
      {"app/pooled.py", "from api.client import Client\n"},
      {"app/other.py", "import requests\nfrom api.client import Client\n"},
      {"app/mods.py", "import api.client as ac\nimport api\n"},
  });
  BindingContext ctx = p.context();
  const BindingTarget send{"api/client.py", "send", "Client"};
  struct Case {
    CallerScope scope;
    // Handed over directly, so a scope needs just the lines that type the receiver; several never
    // call send.
    const char* receiver;
    GradedBinding want;
  };
  // k2 needs a path to Client: a call, a with clause, a plain or quoted annotation, the class
  // itself, or self in Client or a class based on it. k0 needs grounds to rule it out: Bare has no
  // bases, requests is another module, and ac.Other is a different name in a known module. With
  // make_client(), Any or self without a class the type stays open, so the grade is doubtful. So
  // is the dotted annotation c: ac.Client, although c = ac.Client() binds.
  const Case cases[] = {
      {scope_of("app/use.py", "def f():\n    c = Client()\n    c.send()\n"), "c", k2},
      {scope_of("app/use.py", "def f():\n    with Client() as c:\n        c.send()\n"), "c", k2},
      {scope_of("app/use.py", "def f(c: Client):\n    c.send()\n"), "c", k2},
      {scope_of("app/use.py", "def f(c: 'Client'):\n    c.send()\n"), "c", k2},
      {scope_of("app/use.py", "def f():\n    c = make_client()\n    c.send()\n"), "c", kUnresolvedReceiver},
      {scope_of("app/use.py", "def f(x: Any):\n    x.send()\n"), "x", kUnresolvedReceiver},
      {scope_of("app/use.py", "def f():\n    Client().send()\n"), "Client()", k2},
      {scope_of("app/use.py", "def f():\n    c.send()\n"), "c", kUnresolvedReceiver},
      {scope_of("app/use.py", "def f():\n    c = Other()\n"), "c", kUnresolvedReceiver},  // Other is not imported
      {scope_of("api/client.py", "def send(self):\n    self.send()\n", "Client", "class Client:"), "self", k2},
      {scope_of("app/pooled.py", "def go(self):\n    self.send()\n", "Pooled", "class Pooled(Client):"), "self", k2},
      {scope_of("app/pooled.py", "def go(self):\n    self.send()\n", "Bare", "class Bare:"), "self", k0},
      {scope_of("app/pooled.py", "def go(self):\n    self.send()\n"), "self", kUnresolvedReceiver},
      {scope_of("app/use.py", "def f():\n    Client.send()\n"), "Client", k2},
      {scope_of("app/other.py", "def f():\n    requests.send()\n"), "requests", k0},
      {scope_of("app/mods.py", "def f():\n    c = ac.Client()\n"), "c", k2},
      {scope_of("app/mods.py", "def f():\n    c = api.client.Client()\n"), "c", k2},
      {scope_of("app/mods.py", "def f():\n    c = zz.Client()\n"), "c", kUnresolvedReceiver},
      {scope_of("app/mods.py", "def f():\n    c = ac.Client.Inner()\n"), "c", kUnresolvedReceiver},
      {scope_of("app/mods.py", "def f():\n    c = ac.Other.Inner()\n"), "c", k0},
      {scope_of("app/mods.py", "def f():\n    c = ac.Other()\n"), "c", k0},
      {scope_of("app/mods.py", "def f(c: ac.Client):\n    c.send()\n"), "c", kUnresolvedReceiver},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grade_receiver(ctx, c.scope, send, c.receiver), c.want) << c.scope.text;
  }
}

TEST(Receivers, TypeInference) {
  // The answer is the callee as written, without arguments, new or await. An assigned call wins
  // over an annotation, so c: Store = await make() gives make. In a with clause open and a give
  // nothing, while pool.Client is accepted. Comments and strings are not read as code, and x.c is
  // not the variable c.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"def f():\n    c = Client()\n", "Client"},
      {"function f() {\n  const c = new api.Client(x)\n}", "api.Client"},
      {"async function f() {\n  let c: Store = await make()\n}", "make"},
      {"def f():\n    with pool.Client(a) as c:\n        pass\n", "pool.Client"},
      {"def f():\n    with open(p) as c:\n        pass\n", std::nullopt},
      {"def f():\n    # c = Client()\n    pass\n", std::nullopt},
      {"def f():\n    s = 'c = Client()'\n", std::nullopt},
      {"def f(c: \"Client\"):\n    pass\n", "Client"},
      {"def f():\n    x.c = Client()\n", std::nullopt},
      {"def f():\n    with a() as c, b() as d:\n        pass\n", std::nullopt},
      // The call before "as" is the one whose '(' the last ')' closes.
      {"def f():\n    with Outer(Inner(a), (b)) as c:\n        pass\n", "Outer"},
      {"def f():\n    with f(x)) as c:\n        pass\n", std::nullopt},
      {"def f():\n    with (Pool(a)) as c:\n        pass\n", std::nullopt},
      {"def f():\n    with a(x) as c, B(y) as c:\n        pass\n", "B"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(infer_receiver_type(scope_of("m.py", text), "c"), want) << text;
  }
  // A name with regular-expression metacharacters is matched literally.
  EXPECT_EQ(infer_receiver_type(scope_of("m.js", "function f() {\n  $c = new Client()\n}"), "$c"), "Client");
  // Thousands of as-clauses closing one deep call, the last of them Deep's:
  // each occurrence of the variable finds its call without walking the line
  // back.
  std::string deep = "def f():\n    with Deep" + std::string(5000, '(') + "a";
  // The parentheses pair from the inside out, so just the last ) closes the one after Deep; the
  // others have no callee in front.
  for (int i = 0; i < 5000; ++i) deep += ") as c ";
  EXPECT_EQ(infer_receiver_type(scope_of("m.py", deep + "\n"), "c"), "Deep");
  // The first as c follows (a), which has no callee; the second follows the end of Deep's call and
  // supplies the type.
  EXPECT_EQ(infer_receiver_type(scope_of("m.py", "def f():\n    with Deep((a) as c) as c:\n"), "c"), "Deep");
}

TEST(ImportChain, NamesThroughImportsAndReexports) {
  Project p({
      {"app/models.py", "class User: pass\n"},
      {"app/__init__.py", "models = 1\n"},
      {"pkgx/__init__.py", "models = 1\n"},
      {"caller.py", "from app.models import User\nfrom app import models\nfrom pkgx import models as m2\n"},
      {"pkg/util/fmt.py", "def render(): pass\n"},
      {"pkg/util/__init__.py", ""},
      {"uses_u.py", "import pkg.util as u\nfrom pkg import util\nfrom . import fmt\n"},
      {"web/view.ts", "export function render() {}\nexport default render;\n"},
      {"web/draw.ts", "export default function draw() {}\n"},
      {"web/index.ts", "export * from './view'\n"},
      {"web/i1.ts", "export * from './index'\n"},
      {"web/i2.ts", "export * from './i1'\n"},
      {"web/i3.ts", "export * from './i2'\n"},
      {"web/caller.ts",
       "import { render as paint } from './view'\nimport view from './view'\nimport d from './draw'\n"
       "import { render } from './index'\nimport * as ns from './view'\nimport { x } from '@/missing'\n"
       "import lodash from 'lodash'\n"},
      {"web/deep.ts", "import { render } from './i3'\n"},
      {"web/less.ts", "import { render } from './i2'\n"},
  });
  p.write("app2/models.py", "");
  BindingContext ctx = p.context();
  struct Case {
    const char* file;
    // What file calls it; target_name is what the defining file calls it, and aliases make them
    // differ, as with paint and render.
    const char* name;
    const char* target_path;
    const char* target_name;
    GradedBinding want;
  };
  // m2 binds to pkgx/__init__.py because pkgx has no models.py to compete with it. view and d are
  // both default imports, told apart by what is exported: render in view.ts, draw in draw.ts.
  // less.ts goes through i2, i1 and index; deep.ts adds i3, one file too many. '@/missing' stays
  // doubtful, while the bare package name lodash is ruled out.
  const Case cases[] = {
      {"caller.py", "User", "app/models.py", "User", k2},
      // models names the submodule app/models.py, not the definition in __init__.
      {"caller.py", "models", "app/__init__.py", "models", k0},
      {"caller.py", "m2", "pkgx/__init__.py", "models", k2},
      {"web/caller.ts", "paint", "web/view.ts", "render", k2},
      {"web/caller.ts", "view", "web/view.ts", "render", k2},
      {"web/caller.ts", "d", "web/draw.ts", "render", k0},
      {"web/caller.ts", "render", "web/view.ts", "render", k2},
      {"web/less.ts", "render", "web/view.ts", "render", k2},  // three re-exporting files
      {"web/deep.ts", "render", "web/view.ts", "render", k0},  // four
      {"web/caller.ts", "x", "web/view.ts", "x", GradedBinding::maybe(reason::kImportUnresolved)},
      {"web/caller.ts", "lodash", "web/view.ts", "lodash", k0},
      {"web/caller.ts", "unknown", "web/view.ts", "unknown", k0},
      {"web/view.ts", "render", "web/view.ts", "render", k2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grade_name(ctx, c.file, c.name, c.target_path, c.target_name), c.want) << c.file << " " << c.name;
  }
  // u is the package pkg.util, so u.fmt spells the module pkg.util.fmt; util gets there through a
  // from import. u alone is the package and not fmt, and paint is a function, so neither is the
  // module asked about.
  EXPECT_EQ(grade_module_member(ctx, "uses_u.py", "u.fmt", "pkg/util/fmt.py"), k2);
  EXPECT_EQ(grade_module_member(ctx, "uses_u.py", "util.fmt", "pkg/util/fmt.py"), k2);
  EXPECT_EQ(grade_module_member(ctx, "uses_u.py", "u", "pkg/util/fmt.py"), k0);
  EXPECT_EQ(grade_module_member(ctx, "uses_u.py", "nope.fmt", "pkg/util/fmt.py"), k0);
  EXPECT_EQ(grade_module_member(ctx, "web/caller.ts", "ns", "web/view.ts"), k2);
  EXPECT_EQ(grade_module_member(ctx, "web/caller.ts", "paint", "web/view.ts"), k0);
}

TEST(ImportChain, StarReexportsOfTheSameModuleAreFollowedOncePerLevel) {
  // A module that star re-exports itself under two thousand spellings, then a
  // missing module, then the view: every path through it is 2002^3 steps,
  // each module, name and level is one.
  std::string hub;
  for (int i = 0; i < 2000; ++i) hub += "export * from './d" + std::to_string(i) + "/../hub'\n";
  // gone stands before view: an unresolved module must not end the search while a later star may
  // still bind.
  hub += "export * from './gone'\nexport * from './view'\n";
  Project p({{"view.ts", "export function render() {}\n"},
             {"hub.ts", hub},
             {"caller.ts", "import { render, other } from './hub'\n"}});
  BindingContext ctx = p.context();
  EXPECT_EQ(grade_name(ctx, "caller.ts", "render", "view.ts", "render"), k2);
  // No module shown to the search offers other, but gone might, so the answer is doubt and not k0.
  EXPECT_EQ(grade_name(ctx, "caller.ts", "other", "other.ts", "other"), GradedBinding::maybe(reason::kImportUnresolved));
}

TEST(ImportChain, SubmoduleReadingNeedsTheFile) {
  // Without an app/models.py, models can mean just the variable in __init__.py, so the same import
  // that gave k0 beside that file gives k2 here.
  Project p({{"app/__init__.py", "models = 1\n"}, {"caller.py", "from app import models\n"}});
  BindingContext ctx = p.context();
  EXPECT_EQ(grade_name(ctx, "caller.py", "models", "app/__init__.py", "models"), k2);
}

TEST(ImportChain, DefaultExports) {
  Project p({{"a.ts", "export default async function render() {}\n"},
             {"b.ts", "export default function* render() {}\n"},
             {"c.ts", "  export default class Render {}\n"},
             {"d.ts", "export default render;\n"},
             {"e.ts", "export default renderAll;\n"},
             {"f.ts", "export default render\r\n"}});
  const BindingContext ctx = p.context();
  EXPECT_TRUE(default_export_matches(ctx, "a.ts", "render"));
  EXPECT_TRUE(default_export_matches(ctx, "b.ts", "render"));
  EXPECT_TRUE(default_export_matches(ctx, "c.ts", "Render"));
  EXPECT_TRUE(default_export_matches(ctx, "d.ts", "render"));
  // The whole name must agree; renderAll merely begins with render.
  EXPECT_FALSE(default_export_matches(ctx, "e.ts", "render"));
  // There is no semicolon here, and the carriage return is not taken as part of the name.
  EXPECT_TRUE(default_export_matches(ctx, "f.ts", "render"));
  EXPECT_FALSE(default_export_matches(ctx, "missing.ts", "render"));
}
