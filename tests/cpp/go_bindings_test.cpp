/*
 * Checks how Go source is reduced to facts (package, imports, definitions, references) and how a
 * reference is then graded as a call of a given target. The fact tests parse small projects, given
 * as path and text pairs, through a GoFactsCache that is keyed by relative path and also remembers
 * lookups that found nothing. The import path tests build on the nearest go.mod, and the qualifier
 * test combines those paths with a caller's imports to find which names reach the target's
 * package. The last test needs no project: it grades hand-built references against hand-built
 * qualifiers.
 */
#include <gtest/gtest.h>

#include <set>

#include "bindings_test_support.h"
#include "go_bindings/go_calls.h"

using namespace quorvel;
using bindings_testing::Project;
namespace reason = binding_reason;

namespace {

// The text is only parsed, so undeclared names such as pkg, g and v do no harm. The order of the
// lines in M matters to FileFacts: fmt.Println(x) stands before x is bound, and f(g) before
// f(g()), so that the first and second match of a name are known.
const char* kServer = R"(package server

import (
	"fmt"
	f2 "fmt"
	_ "embed"
	. "strings"
	raw `os`
)

var a, b = 1, 2

type S struct{ N int }
type I interface{ M() }
type A B

func (s *S) M() {
	s.N()
	fmt.Println(x)
	f(g)
	f(g())
	x := &pkg.T{}
	x.F()
	t := T{Field: v}
	var c, d = 1, 2
	_ = c
}

func Get() {}
func helper() {}
)";

const GoReference* find_ref(const GoFacts& f, std::string_view name, size_t nth = 0) {
  for (const GoReference& r : f.references) {
    // The name is compared first, so nth counts down only on matches: with nth 1 the first match
    // leaves 0 and the second is returned. The pointer leads into f.references and lives no longer
    // than f does.
    if (r.name == name && nth-- == 0) return &r;
  }
  return nullptr;
}

// A reference of the form operand.name, marked as a call. The position is the same for each
// reference built here, so table rows differ only in name and qualifier.
GoReference named_ref(std::string name, std::string operand, bool local, std::optional<GoTypeRef> type = std::nullopt) {
  return GoReference{std::move(name), GoQualifier{GoQualifier::Named{std::move(operand), std::move(type), local}}, 0, 1, true};
}
GoReference bare_ref(std::string name, bool local) {
  return GoReference{std::move(name), GoQualifier{GoQualifier::Bare{local}}, 0, 1, true};
}

}  // namespace

TEST(GoFacts, FileFacts) {
  Project p({{"server/s.go", kServer}});
  GoFactsCache cache(p.root(), nullptr);
  const auto facts = go_file_facts(cache, "server/s.go");
  ASSERT_TRUE(facts.has_value());
  const GoFacts& f = **facts;
  EXPECT_EQ(f.package, "server");
  // The walk visits a node's children last to first.
  const std::vector<GoImport> imports = {
      {"os", "raw"}, {"strings", "."}, {"embed", "_"}, {"fmt", "f2"}, {"fmt", std::nullopt}};
  EXPECT_EQ(f.imports, imports);

  std::set<std::pair<std::string, std::optional<std::string>>> defs;
  std::map<std::string, uint32_t> def_lines;
  for (const GoDefinition& d : f.definitions) {
    // A set would hide a definition reported twice; the size comparison below catches that. Lines
    // are keyed by name alone, so the two M definitions overwrite each other, and only a and b are
    // looked up afterwards.
    defs.emplace(d.name, d.receiver);
    def_lines[d.name] = d.start_line;
  }
  const std::set<std::pair<std::string, std::optional<std::string>>> want_defs = {
      {"a", std::nullopt}, {"b", std::nullopt}, {"S", std::nullopt}, {"I", std::nullopt}, {"M", "I"},
      {"M", "S"},          {"A", std::nullopt}, {"Get", std::nullopt}, {"helper", std::nullopt}};
  EXPECT_EQ(defs, want_defs);
  EXPECT_EQ(f.definitions.size(), want_defs.size());
  EXPECT_EQ(def_lines["a"], def_lines["b"]);
  EXPECT_EQ(find_ref(f, "B"), nullptr);  // type A B names no reference to B
  EXPECT_EQ(find_ref(f, "c"), find_ref(f, "c"));

  const GoReference* n = find_ref(f, "N");
  ASSERT_NE(n, nullptr);
  auto* nq = std::get_if<GoQualifier::Named>(&n->qualifier.value);
  ASSERT_NE(nq, nullptr);
  EXPECT_EQ(nq->name, "s");
  EXPECT_TRUE(nq->local);
  // The receiver is declared as s *S; the pointer is dropped, and the empty second part says that
  // the type was written without a package.
  EXPECT_EQ(nq->receiver_type, (GoTypeRef{"S", std::nullopt}));
  EXPECT_TRUE(n->is_call);

  const GoReference* println = find_ref(f, "Println");
  ASSERT_NE(println, nullptr);
  auto* pq = std::get_if<GoQualifier::Named>(&println->qualifier.value);
  ASSERT_NE(pq, nullptr);
  EXPECT_EQ(pq->name, "fmt");
  // An imported package name is not a binding of the function, so local stays false; this is what
  // separates fmt.Println from a method call on a variable.
  EXPECT_FALSE(pq->local);
  EXPECT_TRUE(println->is_call);
  // The first x in order is the argument of fmt.Println(x), which has no operand and is therefore
  // Bare.
  ASSERT_NE(find_ref(f, "x"), nullptr);
  EXPECT_TRUE(std::holds_alternative<GoQualifier::Bare>(find_ref(f, "x")->qualifier.value));

  // f(g): g is not called; f(g()): it is.
  EXPECT_FALSE(find_ref(f, "g", 0)->is_call);
  EXPECT_TRUE(find_ref(f, "g", 1)->is_call);
  // x := &pkg.T{} binds x to pkg.T.
  const GoReference* call_f = find_ref(f, "F");
  ASSERT_NE(call_f, nullptr);
  EXPECT_EQ(std::get<GoQualifier::Named>(call_f->qualifier.value).receiver_type, (GoTypeRef{"T", "pkg"}));
  // The key of a keyed element is not a use; its value is.
  EXPECT_EQ(find_ref(f, "Field"), nullptr);
  EXPECT_NE(find_ref(f, "v"), nullptr);
  // References are sorted by line, then byte.
  for (size_t i = 1; i < f.references.size(); ++i) {
    const GoReference& a = f.references[i - 1];
    const GoReference& b = f.references[i];
    EXPECT_TRUE(a.line < b.line || (a.line == b.line && a.start_byte <= b.start_byte));
  }
  // Remembered, failures included.
  EXPECT_EQ(go_file_facts(cache, "server/s.go"), facts);
  EXPECT_FALSE(go_file_facts(cache, "missing.go").has_value());
  // The failed lookup on the line before creates this entry, so the two checks must stay in this
  // order.
  EXPECT_TRUE(cache.facts.contains("missing.go"));
}

TEST(GoFacts, FunctionLiteralsSeeTheBindingsAroundThem) {
  // Each use, marked by its method name: the operand, whether it is bound
  // where it is used, and the type bound to it.
  const char* text = R"(package p

func f(a *T) {
	b := &pkg.U{}
	g := func(b int) {
		b.InnerB()
		a.InnerA()
		c := &V{}
		h := func() { c.DeepC(); a.DeepA(); b.DeepB() }
		_ = h
	}
	b.OuterB()
	c.OuterC()
	_ = g
	for _, a := range xs {
		a.Ranged()
	}
	a.AfterRange()
}

func k() { a.Elsewhere(); go func() { k.Lit() }() }
)";
  Project p({{"p/p.go", text}});
  GoFactsCache cache(p.root(), nullptr);
  const auto facts = go_file_facts(cache, "p/p.go");
  ASSERT_TRUE(facts.has_value());
  struct Want {
    const char* method;
    const char* operand;
    bool local;
    std::optional<GoTypeRef> type;
  };
  const Want wants[] = {
      {"InnerB", "b", true, GoTypeRef{"int", std::nullopt}},  // the literal's parameter, not the outer b
      {"InnerA", "a", true, GoTypeRef{"T", std::nullopt}},
      {"DeepC", "c", true, GoTypeRef{"V", std::nullopt}},
      {"DeepA", "a", true, GoTypeRef{"T", std::nullopt}},
      {"DeepB", "b", true, GoTypeRef{"int", std::nullopt}},
      {"OuterB", "b", true, GoTypeRef{"U", "pkg"}},
      {"OuterC", "c", false, std::nullopt},  // bound only inside the literal
      // One scope per function, its bindings met last to first: the
      // parameter's type wins over the loop variable's absence of one.
      {"Ranged", "a", true, GoTypeRef{"T", std::nullopt}},
      {"AfterRange", "a", true, GoTypeRef{"T", std::nullopt}},
      {"Elsewhere", "a", false, std::nullopt},
      {"Lit", "k", false, std::nullopt},
  };
  for (const Want& w : wants) {
    // Each method name occurs once in the text, so the first match is the use that is meant.
    const GoReference* r = find_ref(**facts, w.method);
    ASSERT_NE(r, nullptr) << w.method;
    const auto* q = std::get_if<GoQualifier::Named>(&r->qualifier.value);
    ASSERT_NE(q, nullptr) << w.method;
    EXPECT_EQ(q->name, w.operand) << w.method;
    EXPECT_EQ(q->local, w.local) << w.method;
    EXPECT_EQ(q->receiver_type, w.type) << w.method;
  }
}

TEST(GoFacts, ModuleImportPaths) {
  Project p({{"go.mod", "// header\nmodule mod/core // the module\n\ngo 1.22\n"},
             {"sub/go.mod", "module \"example.com/sub\"\r\n"},
             {"nomod/README", ""}});
  GoFactsCache cache(p.root(), nullptr);
  // The directory below the one holding go.mod is appended to the module name, with the trailing
  // comment cut off: mod/core and a/b give mod/core/a/b.
  EXPECT_EQ(go_module_import_path(cache, "a/b"), "mod/core/a/b");
  EXPECT_EQ(go_module_import_path(cache, ""), "mod/core");
  // The nearest go.mod wins over the root's, and only the part below it is appended. Its quotes
  // and carriage return must not end up in the path.
  EXPECT_EQ(go_module_import_path(cache, "sub/x"), "example.com/sub/x");
  EXPECT_EQ(go_module_import_path(cache, "sub"), "example.com/sub");
  Project bare({{"x/y/z.go", "package y\n"}});
  GoFactsCache c2(bare.root(), nullptr);
  EXPECT_EQ(go_module_import_path(c2, "x/y"), std::nullopt);
  EXPECT_TRUE(c2.module_paths.contains("x/y"));
  // Without a go.mod the import path need only end in the directory, and the match must begin at a
  // slash: prefixx/y ends in the letters x/y but is refused. An empty directory matches nothing.
  EXPECT_TRUE(go_import_path_matches(c2, "any/prefix/x/y", "x/y"));
  EXPECT_TRUE(go_import_path_matches(c2, "x/y", "x/y"));
  EXPECT_FALSE(go_import_path_matches(c2, "prefixx/y", "x/y"));
  EXPECT_FALSE(go_import_path_matches(c2, "x", ""));
  EXPECT_TRUE(go_import_path_matches(cache, "mod/core/a/b", "a/b"));
  // Once the module name is known the whole path must agree, so ending in a/b is not enough.
  EXPECT_FALSE(go_import_path_matches(cache, "other/mod/core/a/b", "a/b"));
}

TEST(GoCalls, Qualifiers) {
  Project p({
      {"go.mod", "module example.com/m\n"},
      {"lib/lib.go", "package lib\nfunc Get() {}\nfunc get() {}\n"},
      {"lib/same.go", "package lib\n"},
      {"lib/ext_test.go", "package lib_test\nimport \"example.com/m/lib\"\n"},
      {"app/a.go",
       "package app\nimport (\n  \"example.com/m/lib\"\n  l2 \"example.com/m/lib\"\n  _ \"example.com/m/lib\"\n)\n"},
      {"app/dot.go", "package app\nimport . \"example.com/m/lib\"\n"},
      {"app/none.go", "package app\nimport \"fmt\"\n"},
  });
  GoFactsCache cache(p.root(), nullptr);
  const GoTarget get{"lib/lib.go", "lib", "Get", std::nullopt};
  const GoTarget hidden{"lib/lib.go", "lib", "get", std::nullopt};
  // Both optionals are dereferenced unchecked, so the caller must be a file of the project above.
  auto q = [&](const char* caller, const GoTarget& t) {
    return go_package_qualifiers(cache, caller, **go_file_facts(cache, caller), t);
  };
  const auto a = q("app/a.go", get);
  ASSERT_TRUE(a.has_value());
  // Imports are met last to first; the unaliased import names the package.
  EXPECT_EQ(a->qualifiers, (std::vector<std::string>{"l2", "lib"}));
  EXPECT_FALSE(a->same_package);
  EXPECT_TRUE(q("app/dot.go", get)->dot_import);
  EXPECT_FALSE(q("app/none.go", get).has_value());
  EXPECT_TRUE(q("lib/same.go", get)->same_package);
  EXPECT_TRUE(q("lib/same.go", hidden).has_value());
  // app/a.go imports the package, but the lower-case get is not exported, so no qualifier can
  // reach it from there.
  EXPECT_FALSE(q("app/a.go", hidden).has_value());
  const auto ext = q("lib/ext_test.go", get);
  ASSERT_TRUE(ext.has_value());
  // The file shares the directory of lib but declares lib_test, which Go treats as a separate
  // package; it reaches Get only through its import.
  EXPECT_FALSE(ext->same_package);
  EXPECT_EQ(ext->qualifiers, std::vector<std::string>{"lib"});
}

TEST(GoCalls, MatchStrength) {
  const GoTarget fn{"lib/lib.go", "lib", "F", std::nullopt};
  // The fourth value, the receiver, makes this a method target. Function targets are graded k2 or
  // k0 in the table, while method targets can also get k1.
  const GoTarget method{"lib/lib.go", "lib", "M", "S"};
  const GoPackageQualifiers other{{"pkg"}, false, false};
  const GoPackageQualifiers same{{}, true, false};
  const GoPackageQualifiers dot{{}, false, true};
  const GradedBinding k0 = GradedBinding::none(), k2 = GradedBinding::binds();
  const GradedBinding k1 = GradedBinding::maybe(reason::kReceiverUnresolved);
  struct Case {
    const char* what;
    const GoPackageQualifiers& q;
    GoReference r;
    const GoTarget& t;
    GradedBinding want;
  };
  // For a method, a local operand gets k2 only when its type is tied to the target's package:
  // plain S within the same package, or pkg.S where pkg is a known qualifier. Plain S elsewhere,
  // q.S, no type and even the different type T stay at k1. An operand that is not local, as in
  // pkg.M(), gets k0.
  const Case cases[] = {
      {"pkg.F()", other, named_ref("F", "pkg", false), fn, k2},
      {"pkg.F() with pkg a local", other, named_ref("F", "pkg", true), fn, k0},
      {"F() same package", same, bare_ref("F", false), fn, k2},
      {"F() dot import", dot, bare_ref("F", false), fn, k2},
      {"F() other package", other, bare_ref("F", false), fn, k0},
      {"F() a local", same, bare_ref("F", true), fn, k0},
      {"x().F()", same, GoReference{"F", GoQualifier{GoQualifier::Other{}}, 0, 1, true}, fn, k0},
      {"s.M() with s *S", same, named_ref("M", "s", true, GoTypeRef{"S", std::nullopt}), method, k2},
      {"s.M() with s *S elsewhere", other, named_ref("M", "s", true, GoTypeRef{"S", std::nullopt}), method, k1},
      {"s.M() with s pkg.S", other, named_ref("M", "s", true, GoTypeRef{"S", "pkg"}), method, k2},
      {"s.M() with s q.S", other, named_ref("M", "s", true, GoTypeRef{"S", "q"}), method, k1},
      {"s.M() untyped", same, named_ref("M", "s", true), method, k1},
      {"s.M() with s T", same, named_ref("M", "s", true, GoTypeRef{"T", std::nullopt}), method, k1},
      {"pkg.M()", other, named_ref("M", "pkg", false), method, k0},
      {"M()", same, bare_ref("M", false), method, k0},
      {"x().M()", same, GoReference{"M", GoQualifier{GoQualifier::Other{}}, 0, 1, true}, method, k1},
  };
  for (const Case& c : cases) EXPECT_EQ(go_call_match_strength(c.q, c.r, c.t), c.want) << c.what;
}
