// The Kotlin facts walker on small real snippets: declarations with their
// owners, signatures, visibility and arity; supertypes; imports; calls and
// references with their receivers; local bindings and their scopes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "facts/kotlin/kotlin_facts.h"
#include "facts/kotlin/kotlin_nodes.h"
#include "facts/kotlin/kotlin_references.h"
#include "facts/kotlin/kotlin_walker.h"
#include "parse_small_stack.h"
#include "parsers/extract.h"
#include "parsers/grammars.h"
#include "parsers/tree_sitter_strategy.h"

namespace quorvel {
namespace {

// Facts of a text, walked afresh (not through the memo).
KotlinFacts walk(std::string_view source) {
  // A failed parse is recorded as a test failure and gives empty facts, so the callers never walk
  // a null tree.
  TreePtr tree = parse_with_cached_parser("kotlin", grammar_for_name("kotlin"), source);
  EXPECT_TRUE(tree);
  if (!tree) return {};
  return walk_kotlin_tree(ts_tree_root_node(tree.get()), source);
}

// The separator goes only between parts, so an empty list gives an empty string and a single part
// stands unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The switch has no default label, which lets the compiler point out an enumerator without a word.
// The last return serves only a value outside the enum.
std::string visibility_word(KotlinVisibility v) {
  switch (v) {
    case KotlinVisibility::Private: return "private";
    case KotlinVisibility::Protected: return "protected";
    case KotlinVisibility::Internal: return "internal";
    case KotlinVisibility::Public: return "public";
    case KotlinVisibility::Unspecified: return "unspecified";
  }
  return "?";
}

// "kind name" with the owners and every field that is not at its default.
std::string render(const KotlinDeclaration& d) {
  // Fields at their default are left out, which keeps the expected strings short. It also means
  // that a field set unexpectedly shows up as extra text and fails the comparison.
  std::string out = std::string(d.kind) + " " + d.name;
  if (!d.scopes.empty()) out += " in " + join(d.scopes, ".");
  if (d.visibility != KotlinVisibility::Unspecified) out += " vis=" + visibility_word(d.visibility);
  // Effective visibility is always printed, even when no modifier was written, because it also
  // depends on the enclosing types.
  out += " eff=" + visibility_word(d.effective_visibility);
  // A maximum without a minimum prints 99 as the lower bound, so the mismatch is visible in the
  // rendered string and not hidden.
  if (d.max_arity) out += " arity=" + std::to_string(d.min_arity.value_or(99)) + ".." + std::to_string(*d.max_arity);
  if (d.receiver_type) out += " recv=" + *d.receiver_type;
  if (d.declared_type) out += " type=" + *d.declared_type;
  if (d.initializer_call) {
    // The receiver and a dot come first when there is one: factory.make() renders as
    // "init=factory.make", and Repo(db) as "init=Repo".
    out += " init=" + (d.initializer_call->receiver ? *d.initializer_call->receiver + "." : std::string()) +
           d.initializer_call->callee;
  }
  if (!d.annotations.empty()) out += " @" + join(d.annotations, ",@");
  if (d.is_override) out += " override";
  if (d.is_abstract) out += " abstract";
  if (d.is_inner) out += " inner";
  return out;
}

std::vector<std::string> rendered_declarations(const KotlinFacts& facts) {
  std::vector<std::string> out;
  for (const KotlinDeclaration& d : facts.declarations) out.push_back(render(d));
  return out;
}

std::string render(const KotlinReceiver& r) {
  // One overload per receiver form. std::visit compiles only if each alternative of the variant is
  // handled, so a new form needs a line here.
  struct Visit {
    std::string operator()(const KotlinReceiver::Name& v) const { return "name:" + v.name; }
    std::string operator()(const KotlinReceiver::This&) const { return "this"; }
    std::string operator()(const KotlinReceiver::Path& v) const { return "path:" + join(v.parts, "."); }
    std::string operator()(const KotlinReceiver::CallResult& v) const { return "result:" + v.callee; }
    std::string operator()(const KotlinReceiver::Unknown&) const { return "unknown"; }
    std::string operator()(const KotlinReceiver::None&) const { return "-"; }
  };
  return std::visit(Visit{}, r.value);
}

std::string render(const KotlinReference& r) {
  // The words are indexed by the numeric value of the reference kind, so their order has to follow
  // the enum, and a new kind needs a word at its own position.
  static const char* const kKinds[] = {"call", "access", "type", "callable"};
  return std::string(kKinds[static_cast<int>(r.kind)]) + " " + r.name + " " + render(r.receiver);
}

std::vector<std::string> rendered_references(const KotlinFacts& facts) {
  std::vector<std::string> out;
  for (const KotlinReference& r : facts.references) out.push_back(render(r));
  return out;
}

// "name: Type = recv.callee | hidden | scope": the part of the scope before
// the name becomes visible, and the scope's text.
std::string render(const KotlinLocalBinding& b, std::string_view source) {
  // For "val x = load(); use(x)" this gives "x = load", then the hidden part "val x = load()",
  // then the whole scope. Both parts are cut from the source by byte offsets, so the source passed
  // in must be the text that was walked.
  std::string out = b.name;
  if (b.declared_type) out += ": " + *b.declared_type;
  if (b.initializer_call) {
    out += " = " + (b.initializer_call->receiver ? *b.initializer_call->receiver + "." : std::string()) +
           b.initializer_call->callee;
  }
  // The hidden part is empty when the name is visible from the start of its scope, as parameters
  // are.
  out += " | " + std::string(source.substr(b.scope_start, b.visible_from - b.scope_start));
  out += " | " + std::string(source.substr(b.scope_start, b.scope_end - b.scope_start));
  return out;
}

std::vector<std::string> rendered_locals(const KotlinFacts& facts, std::string_view source) {
  std::vector<std::string> out;
  for (const KotlinLocalBinding& b : facts.locals) out.push_back(render(b, source));
  return out;
}

// Shared by the tables for declarations, references and local bindings. The name is printed on
// failure to tell which snippet went wrong.
struct Case {
  const char* name;
  const char* source;
  std::vector<std::string> expected;
};

// ---- Declarations ----

TEST(KotlinWalker, Declarations) {
  // Arity runs from the parameters without a default to all of them, so save(a, b = 0, c = 1) is
  // 1..3. Effective visibility is capped by the enclosing types: a protected function in a private
  // class ends up private. An override without a modifier inherits its visibility, so in a public
  // class it stays unspecified. An initialiser call is recorded for f() or a.f(), but not for a
  // longer chain, an operator expression or a delegate.
  const std::vector<Case> cases = {
      {"owners, companion and arity",
       "class A {\n"
       "  companion object { fun make() = 1 }\n"
       "  fun save(a: Int, b: Int = 0, c: Int = 1): Int = a\n"
       "  val p: Int = 1\n"
       "  constructor(s: String) : this()\n"
       "}\n",
       {"class A eff=public", "companion Companion in A eff=public", "fun make in A.Companion eff=public arity=0..0",
        "fun save in A eff=public arity=1..3 type=Int", "property p in A eff=public type=Int",
        "constructor A in A eff=public arity=1..1"}},
      {"named companion, nested and inner types",
       "object O {\n  class N {\n    inner class I {\n      fun f() {}\n    }\n  }\n}\n"
       "class Q {\n  companion object Named : Base {\n    val v = build()\n  }\n}\n",
       {"object O eff=public", "class N in O eff=public", "class I in O.N eff=public inner",
        "fun f in O.N.I eff=public arity=0..0", "class Q eff=public", "companion Named in Q eff=public",
        "property v in Q.Named eff=public init=build"}},
      {"abstract functions",
       "interface I { fun f(); fun g() {} }\n"
       "abstract class C { abstract fun h(): Int; fun k() }\n",
       {"interface I eff=public", "fun f in I eff=public arity=0..0 abstract", "fun g in I eff=public arity=0..0",
        "class C eff=public", "fun h in C eff=public arity=0..0 type=Int abstract",
        "fun k in C eff=public arity=0..0"}},
      {"visibility through enclosing types",
       "private class P {\n  override fun a() {}\n  protected fun b() {}\n}\n"
       "internal class Q {\n  private fun c() {}\n  override fun d() {}\n  fun e() {}\n}\n"
       "class R {\n  override fun f() {}\n  public override fun g() {}\n}\n",
       {"class P vis=private eff=private", "fun a in P eff=private arity=0..0 override",
        "fun b in P vis=protected eff=private arity=0..0", "class Q vis=internal eff=internal",
        "fun c in Q vis=private eff=private arity=0..0", "fun d in Q eff=internal arity=0..0 override",
        "fun e in Q eff=internal arity=0..0", "class R eff=public", "fun f in R eff=unspecified arity=0..0 override",
        "fun g in R vis=public eff=public arity=0..0 override"}},
      {"primary-constructor properties",
       "class D(val x: Int, y: String, @field:Json(\"z\") private var z: Foo = Foo())\n",
       {"class D eff=public", "property x in D eff=public type=Int",
        "property z in D vis=private eff=private type=Foo @Json"}},
      {"extensions and declared types",
       "fun String.ext(vararg xs: Int): Bar? {}\n"
       "fun <T> List<T>.second(): T = get(1)\n"
       "fun String?.orEmpty2() = this ?: \"\"\n"
       "val String.size2: Int get() = length\n"
       "fun plain(): Map<String, Int> = emptyMap()\n",
       {"fun ext eff=public arity=1..1 recv=String type=Bar", "fun second eff=public arity=0..0 recv=List type=T",
        "fun orEmpty2 eff=public arity=0..0 recv=String", "property size2 eff=public recv=String type=Int",
        "fun plain eff=public arity=0..0 type=Map"}},
      {"initialiser calls",
       "val a = Repo(db)\nval b = factory.make()\nval c = a.b.make()\nval d = 1 + f()\nval e by lazy { 1 }\n",
       {"property a eff=public init=Repo", "property b eff=public init=factory.make", "property c eff=public",
        "property d eff=public", "property e eff=public"}},
      {"annotations",
       "@Suppress(\"x\") @a.b.Slow @Test fun f() {}\n",
       {"fun f eff=public arity=0..0 @Suppress,@Slow,@Test"}},
      {"backquoted names",
       "class `My Class` {\n  fun `do it`() {}\n  val `x y` = 1\n}\n",
       {"class My Class eff=public", "fun do it in My Class eff=public arity=0..0",
        "property x y in My Class eff=public"}},
      {"local declarations are not declarations",
       "fun outer() { val x = 1; fun inner() {}; class Local { fun member() {} } }\n",
       {"fun outer eff=public arity=0..0", "fun member eff=public arity=0..0"}},
      {"enum bodies and type aliases",
       "enum class E : I { A, B; fun f() {} }\ntypealias T = Map<String, Int>\n",
       {"class E eff=public", "fun f in E eff=public arity=0..0", "typealias T eff=public"}},
  };
  for (const Case& c : cases) {
    // The lists are compared in order, so the position of each declaration is tested along with
    // its content. The member of a local class is still listed, without owners, while the local
    // class itself is not.
    EXPECT_EQ(rendered_declarations(walk(c.source)), c.expected) << c.name;
  }
}

// Sorting by start alone would leave ties open. On equal starts the longer declaration comes
// first, so an enclosing one precedes what it contains.
TEST(KotlinWalker, DeclarationsSortedEnclosingFirst) {
  const KotlinFacts facts = walk("class A { fun f() {} }\nfun g() {}\n");
  ASSERT_EQ(facts.declarations.size(), 3u);
  for (size_t i = 1; i < facts.declarations.size(); ++i) {
    const KotlinDeclaration& a = facts.declarations[i - 1];
    const KotlinDeclaration& b = facts.declarations[i];
    EXPECT_TRUE(a.start_byte < b.start_byte || (a.start_byte == b.start_byte && a.end_byte >= b.end_byte));
  }
}

TEST(KotlinWalker, SignaturesAndExtents) {
  // The number after each piece is its line in the joined text, which the start and end lines
  // below refer to.
  const std::string source =
      "class Store(val id: Int) : Base() {\n"   // 1
      "  override fun save(\n"                   // 2
      "      a: Int,\n"                          // 3
      "      b: Int = 0\n"                       // 4
      "  ): List<Foo>? {\n"                      // 5
      "    return null\n"                        // 6
      "  }\n"                                    // 7
      "  var p: Int = 1\n"                       // 8
      "    get() = field\n"                      // 9
      "    set(v) {\n"                           // 10
      "      field = v\n"                        // 11
      "    }\n"                                  // 12
      "  val q: String\n"                        // 13
      "  val d by lazy { 2 }\n"                  // 14
      "  abstract fun h(x: Int)\n"               // 15
      "}\n";
  const KotlinFacts facts = walk(source);
  struct Expect {
    const char* name;
    const char* signature;
    uint32_t start_line, end_line;
  };
  // Each run of whitespace in a header becomes one space, so the parameters of save, spread over
  // several lines, read as "save( a: Int, b: Int = 0 )". A header ends before the body, the
  // initialiser or the "by" of a delegate.
  const std::vector<Expect> expected = {
      {"Store", "class Store(val id: Int) : Base()", 1, 16},
      {"id", "val id: Int", 1, 1},
      {"save", "override fun save( a: Int, b: Int = 0 ): List<Foo>?", 2, 7},
      {"p", "var p: Int", 8, 12},
      {"q", "val q: String", 13, 13},
      {"d", "val d", 14, 14},
      {"h", "abstract fun h(x: Int)", 15, 15},
  };
  // Stops the test on a wrong count, since the loop and the checks after it index into the list.
  ASSERT_EQ(facts.declarations.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const KotlinDeclaration& d = facts.declarations[i];
    EXPECT_EQ(d.name, expected[i].name);
    EXPECT_EQ(d.signature, expected[i].signature) << d.name;
    EXPECT_EQ(d.start_line, expected[i].start_line) << d.name;
    EXPECT_EQ(d.end_line, expected[i].end_line) << d.name;
    // The byte range of the signature starts with the declaration and stays inside it, which is
    // what lets a caller cut the header out of the source.
    EXPECT_EQ(d.signature_start, d.start_byte) << d.name;
    EXPECT_LE(d.signature_end, d.end_byte) << d.name;
  }
  // The property's span grows over its getter and setter; its header stops at "=".
  const KotlinDeclaration& p = facts.declarations[3];
  // The search text starts with four spaces, so the setter's closing brace is at offset 4 and the
  // exclusive end is 5 bytes in.
  EXPECT_EQ(p.end_byte, source.find("    }\n  val q") + 5);
  // The byte range runs up to the "=" itself and so includes the space before it, while the
  // signature text for p has no trailing space.
  EXPECT_EQ(p.signature_end, source.find("= 1"));
  // A line inside the setter finds the property.
  const KotlinDeclaration* at_setter = kotlin_declaration_named_at_line(facts.declarations, "p", 11);
  ASSERT_NE(at_setter, nullptr);
  EXPECT_EQ(at_setter->name, "p");
  // A class parameter's span is the whole parameter.
  const KotlinDeclaration& id = facts.declarations[1];
  EXPECT_EQ(source.substr(id.start_byte, id.end_byte - id.start_byte), "val id: Int");
  // Without a default value the header fills the whole parameter, so both ends coincide.
  EXPECT_EQ(id.signature_end, id.end_byte);
}

TEST(KotlinWalker, LongHeadersAreReadInPart) {
  std::string params;
  // Six hundred generated parameters plus the final one give the arity of 601 expected below.
  for (int i = 0; i < 600; ++i) params += "p" + std::to_string(i) + ": Int, ";
  const std::string source = "fun wide(" + params + "last: Int) {}\n";
  const KotlinFacts facts = walk(source);
  ASSERT_EQ(facts.declarations.size(), 1u);
  const KotlinDeclaration& d = facts.declarations[0];
  EXPECT_EQ(d.max_arity, 601u);
  // Adding 1 skips the space, so the offset is that of the opening brace. Only the signature text
  // is cut short; the arity and the header's end still cover all parameters.
  EXPECT_EQ(d.signature_end, source.find(" {}") + 1);
  EXPECT_LE(d.signature.size(), kKotlinMaxSignatureBytes);
  // rfind with position 0 can match only at the start, so this is a prefix test: the kept part has
  // to be the beginning of the header.
  EXPECT_EQ(d.signature.rfind("fun wide(p0: Int, p1: Int,", 0), 0u);
}

TEST(KotlinWalker, Supertypes) {
  // One text holds all the forms. Type arguments, constructor calls, delegates and package
  // prefixes are dropped, so java.io.Serializable is listed as Serializable. Class E still gets an
  // entry with an empty list, while the type alias and the class local to f get none.
  const KotlinFacts facts = walk(
      "class A : B(), C by d, java.io.Serializable\n"
      "interface I : J, K<Int>\n"
      "object O : P() { companion object : Q }\n"
      "class E\n"
      "typealias T = A\n"
      "fun f() { class Local : Base() }\n");
  std::vector<std::string> rendered;
  for (const KotlinSupertypes& s : facts.supertype_lists) rendered.push_back(s.type_name + ": " + join(s.supertypes, ","));
  const std::vector<std::string> expected = {"A: B,C,Serializable", "I: J,K", "O: P", "Companion: Q", "E: "};
  EXPECT_EQ(rendered, expected);
}

// ---- Package and imports ----

TEST(KotlinWalker, PackageAndImports) {
  // Backquotes are removed from the package, the import paths and the alias, so the names compare
  // equal to declaration names, which are stored without them.
  const std::string source =
      "package second.`pkg`\n"
      "import a.b.*\n"
      "import a.`b c`.D as `E`\n"
      "import x.Y\n";
  const KotlinFacts facts = walk(source);
  EXPECT_EQ(facts.package_name, "second.pkg");
  std::vector<std::string> rendered;
  for (const KotlinImport& i : facts.imports) {
    // The path leaves out the star of a wildcard import. The flag carries it, and the rendering
    // puts it back.
    rendered.push_back(std::to_string(i.line) + " " + i.path + (i.is_wildcard ? ".*" : "") +
                       (i.alias ? " as " + *i.alias : ""));
  }
  const std::vector<std::string> expected = {"2 a.b.*", "3 a.b c.D as E", "4 x.Y"};
  EXPECT_EQ(rendered, expected);
  // Nothing inside a header is a reference.
  EXPECT_TRUE(facts.references.empty());
}

TEST(KotlinWalker, EmptyTextHasEmptyFacts) {
  const KotlinFacts facts = walk("");
  // The package name is absent here and not an empty string, so a text without a package header
  // can be told apart.
  EXPECT_FALSE(facts.package_name);
  EXPECT_TRUE(facts.imports.empty() && facts.declarations.empty() && facts.supertype_lists.empty() &&
              facts.references.empty() && facts.locals.empty());
}

// ---- References ----

TEST(KotlinWalker, References) {
  // Each statement is walked inside a function body.
  const std::vector<Case> cases = {
      {"member call", "repo.save(x)", {"access repo -", "call save name:repo", "access x -"}},
      {"named argument", "save(name = x)", {"call save -", "access x -"}},
      {"this chain", "this.repo.save()", {"access repo this", "call save path:this.repo"}},
      {"dotted chain", "a.b.c.save()",
       {"access a -", "access b name:a", "access c path:a.b", "call save path:a.b.c"}},
      {"call result", "make().save()", {"call make -", "call save result:make"}},
      {"member call result", "a.b().save()", {"access a -", "call b name:a", "call save unknown"}},
      {"super", "super.save()", {"call save unknown"}},
      {"member access", "repo.count", {"access repo -", "access count name:repo"}},
      {"safe call", "x?.y()", {"access x -", "call y name:x"}},
      {"callable references", "val r = Foo::bar; val s = ::baz",
       {"access Foo -", "callable bar name:Foo", "callable baz -"}},
      {"string templates", "val u = \"$a ${b.c}\"", {"access a -", "access b -", "access c name:b"}},
      {"assignments", "obj.field = 3; arr[i] = x",
       {"access obj -", "access field name:obj", "access arr -", "access i -", "access x -"}},
      {"spread argument", "foo(*xs)", {"call foo -", "access xs -"}},
      {"operators", "if (a is Foo && b > c) d ?: e else -f",
       {"access a -", "type Foo -", "access b -", "access c -", "access d -", "access e -", "access f -"}},
      {"type references", "val m: x.y.Z = f<List<Foo>>()",
       {"type Z path:x.y", "call f -", "type List -", "type Foo -"}},
      {"return and when", "return when (k) { is Foo -> 1 else -> v }",
       {"access k -", "type Foo -", "access v -"}},
      {"lambda arguments", "items.forEach { println(it) }",
       {"access items -", "call forEach name:items", "call println -", "access it -"}},
      {"backquoted names", "`my repo`.`save it`(`x y`)",
       {"access `my repo` -", "call `save it` name:`my repo`", "access `x y` -"}},
  };
  // A receiver is kept as far as its syntax allows: one name, a path of names that may start with
  // this, or the callee of a call without a receiver. For a.b().save() and super.save() the
  // receiver is unknown. Names keep their backquotes here, unlike those of declarations.
  for (const Case& c : cases) {
    // The wrapper function adds no references of its own, so the expected list holds just those of
    // the statement, in source order.
    const std::string source = std::string("fun t() {\n") + c.source + "\n}\n";
    EXPECT_EQ(rendered_references(walk(source)), c.expected) << c.name;
  }
}

TEST(KotlinWalker, ReferenceOffsetsAndLines) {
  const std::string source = "fun t() {\n  repo.save(x)\n  other()\n}\n";
  const KotlinFacts facts = walk(source);
  ASSERT_EQ(facts.references.size(), 4u);
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"repo", 2}, {"save", 2}, {"x", 2}, {"other", 3}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const KotlinReference& r = facts.references[i];
    EXPECT_EQ(r.name, expected[i].first);
    // find returns the first occurrence, so each expected name must not appear earlier in the
    // source than at its use.
    EXPECT_EQ(r.offset, source.find(expected[i].first)) << r.name;
    EXPECT_EQ(r.line, expected[i].second) << r.name;
  }
}

TEST(KotlinWalker, DeclarationSitesAreNotReferences) {
  // Names being declared are not uses; the supertype B() is a constructor
  // invocation, so only its type is named.
  const KotlinFacts facts = walk(
      "class A(val p: Int) : B() {\n"
      "  fun f(q: String): C { val r = q; return r }\n"
      "}\n");
  const std::vector<std::string> expected = {"type Int -", "type B -",   "type String -",
                                             "type C -",   "access q -", "access r -"};
  // The parameter names, f and the declared r are absent; r appears once, for its use in the
  // return.
  EXPECT_EQ(rendered_references(facts), expected);
}

TEST(KotlinWalker, LongReceiverChainsBecomeUnknown) {
  std::string chain = "a";
  // The members go five past the limit, so together with the leading "a" the receiver of save has
  // limit + 6 names.
  for (size_t i = 0; i < kKotlinMaxReceiverPath + 5; ++i) chain += ".m" + std::to_string(i);
  const KotlinFacts facts = walk("fun t() {\n" + chain + ".save()\n}\n");
  ASSERT_FALSE(facts.references.empty());
  // The call to save closes the chain, so its reference is the last one and carries the longest
  // receiver.
  const KotlinReference& last = facts.references.back();
  EXPECT_EQ(last.name, "save");
  EXPECT_TRUE(std::holds_alternative<KotlinReceiver::Unknown>(last.receiver.value));
  // A chain within the limit keeps its path.
  const KotlinReference& short_one = facts.references[kKotlinMaxReceiverPath - 1];
  ASSERT_TRUE(std::holds_alternative<KotlinReceiver::Path>(short_one.receiver.value)) << render(short_one);
  // Reference 0 is "a" with no receiver, and reference k has the k names before it: reference 2 is
  // m1 on the path a.m0. Reference limit - 1 therefore has limit - 1 parts.
  EXPECT_EQ(std::get<KotlinReceiver::Path>(short_one.receiver.value).parts.size(), kKotlinMaxReceiverPath - 1);
}

// ---- Local bindings ----

TEST(KotlinWalker, LocalBindings) {
  // A parameter is visible in its whole scope, which is the full function, loop, catch or lambda.
  // A local property is hidden until its declaration ends, so its initialiser can't see it. A
  // local function or class is visible from its own start. The scope of a name declared in a block
  // begins at the first statement there. Class members and constructor properties give no local
  // binding.
  const std::vector<Case> cases = {
      {"function parameters", "fun f(p: Int, q: Repo?) { g(p) }",
       {"p: Int |  | fun f(p: Int, q: Repo?) { g(p) }", "q: Repo |  | fun f(p: Int, q: Repo?) { g(p) }"}},
      {"local property", "fun f() { val x = load(); use(x) }",
       {"x = load | val x = load() | val x = load(); use(x)"}},
      {"typed local with a member initialiser", "fun f() { val y: Repo = factory.make() }",
       {"y: Repo = factory.make | val y: Repo = factory.make() | val y: Repo = factory.make()"}},
      {"local function and class", "fun f() { fun inner() {}; class Local }",
       {"inner |  | fun inner() {}; class Local", "Local | fun inner() {};  | fun inner() {}; class Local"}},
      {"for loop", "fun f() { for (i: Int in 0..n) { } }",
       {"i: Int |  | for (i: Int in 0..n) { }"}},
      {"catch parameter", "fun f() { try { } catch (e: IOException) { } }",
       {"e: IOException |  | catch (e: IOException) { }"}},
      {"lambda parameters", "fun f() { list.map { a, b: Int -> a } }",
       {"a |  | { a, b: Int -> a }", "b: Int |  | { a, b: Int -> a }"}},
      {"anonymous function", "val g = fun(p: Int) = p",
       {"p: Int |  | fun(p: Int) = p"}},
      {"secondary constructor", "class C { constructor(s: String) : this() }",
       {"s: String |  | constructor(s: String) : this()"}},
      {"in a getter", "val v: Int get() { val t = 1; return t }",
       {"t | val t = 1 | val t = 1; return t"}},
      {"backquotes", "fun f() { try { } catch (`e x`: E) { }; val `a b` = 1 }",
       {"`e x`: E |  | catch (`e x`: E) { }", "a b | try { } catch (`e x`: E) { }; val `a b` = 1 | "
                                               "try { } catch (`e x`: E) { }; val `a b` = 1"}},
      {"members are not locals", "class C(val p: Int) { val q = 1; fun m() {} }", {}},
  };
  for (const Case& c : cases) {
    const KotlinFacts facts = walk(c.source);
    // The source is passed along because the bindings hold byte offsets into it.
    EXPECT_EQ(rendered_locals(facts, c.source), c.expected) << c.name;
  }
}

TEST(KotlinWalker, LocalLookupSkipsTheOwnInitialiser) {
  const std::string source =
      "fun f() {\n"
      "  val x = 1\n"
      "  run {\n"
      "    val x = x + 1\n"
      "    use(x)\n"
      "  }\n"
      "}\n";
  const KotlinFacts facts = walk(source);
  ASSERT_EQ(facts.locals.size(), 2u);
  const KotlinLocalBinding& outer = facts.locals[0];
  const KotlinLocalBinding& inner = facts.locals[1];
  // The first "x + 1" is inside the initialiser of the inner x, where the name still means the
  // outer one.
  const uint64_t in_initialiser = source.find("x + 1");
  // The lookup returns a pointer into facts.locals, so comparing addresses tells the two bindings
  // named x apart.
  EXPECT_EQ(kotlin_scope_named_at_offset(facts.locals, "x", in_initialiser), &outer);
  // Adding 4 steps over "use(" and lands on the x, which comes after the inner declaration.
  EXPECT_EQ(kotlin_scope_named_at_offset(facts.locals, "x", source.find("use(x)") + 4), &inner);
  // scope_end is exclusive: at that offset the inner binding is already gone and the outer one
  // applies again. Past the outer scope nothing is left, and the result is null.
  EXPECT_EQ(kotlin_scope_named_at_offset(facts.locals, "x", inner.scope_end), &outer);
  EXPECT_EQ(kotlin_scope_named_at_offset(facts.locals, "x", outer.scope_end), nullptr);
}

TEST(KotlinWalker, NestedDeclarationOfTheSameNameIsTheNarrower) {
  const KotlinFacts facts = walk("class run {\n  fun run() {\n    work()\n  }\n}\n");
  const KotlinDeclaration* at_3 = kotlin_declaration_named_at_line(facts.declarations, "run", 3);
  ASSERT_NE(at_3, nullptr);
  EXPECT_EQ(at_3->kind, "fun");
  const KotlinDeclaration* at_5 = kotlin_declaration_named_at_line(facts.declarations, "run", 5);
  ASSERT_NE(at_5, nullptr);
  EXPECT_EQ(at_5->kind, "class");
}

// The walker tracks ancestors itself instead of asking tree-sitter for
// parents; its answers must agree with the fragmenter's shared helpers.
TEST(KotlinWalker, AncestorTrackingAgreesWithTheSharedHelpers) {
  // Puts declarations in each kind of place that decides whether they are local: constructor, init
  // block, getter, lambda, anonymous object, companion, enum body and top level.
  const std::string source =
      "class A {\n"
      "  constructor(x: Int) { val inCtor = 1 }\n"
      "  init { val inInit = 2 }\n"
      "  val p: Int\n"
      "    get() { val inGetter = 3; return inGetter }\n"
      "  fun f() {\n"
      "    val local = object : Runnable { override fun run() { val deeper = 4 } }\n"
      "    listOf(1).map { val inLambda = it; class InLambda }\n"
      "  }\n"
      "  companion object { fun make() = A(1) }\n"
      "}\n"
      "enum class E { X; fun e() {} }\n"
      "val top = 5\n";
  TreePtr tree = parse_with_cached_parser("kotlin", grammar_for_name("kotlin"), source);
  ASSERT_TRUE(tree);
  // depth is the number of ancestors of the node, which is also the length the ancestor list must
  // have when the node is visited.
  struct Item {
    TSNode node;
    size_t depth;
  };
  std::vector<Item> stack = {{ts_tree_root_node(tree.get()), 0}};
  KotlinAncestors ancestors;
  int declarations = 0;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    // Drops the path left by the subtree visited before, so that only the ancestors of this node
    // remain.
    ancestors.truncate(item.depth);
    if (kotlin_declaration_kind(item.node)) {
      ++declarations;
      const std::string text(source.substr(ts_node_start_byte(item.node), 20));
      // Asked before the node itself is pushed; otherwise it would count as its own ancestor and
      // the answers could differ from the helper's.
      EXPECT_EQ(ancestors.current_is_local(), kotlin_is_local_declaration(item.node)) << text;
      EXPECT_EQ(kotlin_declaration_name_in(item.node, ancestors, source), kotlin_declaration_name(item.node, source))
          << text;
    }
    ancestors.push(item.node);
    // Children are pushed from last to first, so they are popped in source order and each subtree
    // is finished before the next sibling begins.
    for (uint32_t i = ts_node_child_count(item.node); i > 0; --i) {
      stack.push_back({ts_node_child(item.node, i - 1), item.depth + 1});
    }
  }
  // Guards against an empty pass: if no node were recognised as a declaration, the comparisons
  // above would never run.
  EXPECT_GE(declarations, 15);
}

// ---- Broken and hostile input ----

TEST(KotlinWalker, ErrorSubtreesAreWalked) {
  // The parameter list of f is never closed, so the parser has to recover, and the call inside
  // must still be found.
  const KotlinFacts facts = walk("class A {\n  fun f( {\n    repo.save(x)\n}\nfun g() {}\n");
  bool saw_save = false;
  for (const KotlinReference& r : facts.references) saw_save |= r.name == "save";
  EXPECT_TRUE(saw_save);
  // Tree-sitter can repair a broken text by inserting zero-width nodes, and those must not turn
  // into references with an empty name.
  for (const KotlinReference& r : facts.references) EXPECT_FALSE(r.name.empty());
}

TEST(KotlinWalker, DeepNestingOnASmallStack) {
  constexpr int kDepth = 3000;
  std::string lambdas = "fun f() {\n";
  // Each level opens a lambda and declares one local in it, which makes 3000 bindings nested in
  // each other.
  for (int i = 0; i < kDepth; ++i) lambdas += "run { val v" + std::to_string(i) + " = g()\n";
  lambdas += std::string(kDepth, '}') + "\n}\n";
  std::string types;
  // Forty levels take the type nesting beyond kKotlinMaxTypeNesting.
  for (int i = 0; i < 40; ++i) types += "class C" + std::to_string(i) + " {\n";
  types += "fun deepest() {}\n";
  for (int i = 0; i < 40; ++i) types += "}\n";
  std::string parens = "val p = " + std::string(kDepth, '(') + "x" + std::string(kDepth, ')') + "\n";
  // A walk that recursed once per nesting level would use stack in proportion to the depth, so
  // running it on a small stack shows that depth costs none.
  testing_stack::run_on_small_stack([&] {
    const KotlinFacts nested = walk(lambdas);
    EXPECT_EQ(nested.locals.size(), static_cast<size_t>(kDepth));
    // Only f counts, since the nested properties are all local.
    EXPECT_EQ(nested.declarations.size(), 1u);
    const KotlinFacts deep_types = walk(types);
    // Types nested deeper than the limit are not recorded; the others keep
    // every owner.
    ASSERT_EQ(deep_types.declarations.size(), kKotlinMaxTypeNesting + 1);
    // With a limit of L, C0 has no owners and the class at index L has L of them. That makes L + 1
    // recorded classes, and the deeper ones are dropped together with deepest().
    EXPECT_EQ(deep_types.declarations.back().scopes.size(), kKotlinMaxTypeNesting);
    EXPECT_EQ(deep_types.supertype_lists.size(), kKotlinMaxTypeNesting + 1);
    const KotlinFacts deep_parens = walk(parens);
    // An ASSERT in here leaves only the lambda, and it stops the index below from reading an empty
    // list. The parentheses add no references, so x is the only one.
    ASSERT_EQ(deep_parens.references.size(), 1u);
    EXPECT_EQ(deep_parens.references[0].name, "x");
  });
}

}  // namespace
}  // namespace quorvel
