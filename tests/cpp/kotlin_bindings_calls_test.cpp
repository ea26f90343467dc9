/*
 * Checks how a call site in one Kotlin source is graded against a declaration in the same or
 * another file, and how receiver types are inferred. The tests commit small sources to a temporary
 * repository and take a facts cache over it. The grading tests look up a target with
 * kotlin_declaration_at_line and hand it to kotlin_call_site_match. Lines are found by searching
 * the source for marker text, so the sources and the case tables have to change together. The last
 * test calls the type inference directly, with byte offsets instead of lines.
 */
#include <gtest/gtest.h>

#include "kotlin_bindings/kotlin_calls.h"
#include "kotlin_bindings/kotlin_typing.h"
#include "kotlin_bindings_test_support.h"

using namespace quorvel;
using kotlin_testing::KotlinProject;
namespace reason = binding_reason;

namespace {

// The names collide in several ways that the cases rely on: Repo.save calls itself, SubRepo
// inherits save without declaring it, Other has an unrelated save, and Sluggy has slug both as a
// member and as an extension.
const char* kRepo = R"(package data

interface Store { fun save(x: Int) }

open class Repo : Store {
    override fun save(x: Int) {
        save(x)
    }
    fun count(): Int = 0
    companion object {
        fun create(): Repo = Repo()
    }
    fun inside() {
        create()
    }
}

class SubRepo : Repo()

class Other { fun save(x: Int) {} }

class Sluggy { fun slug(): String = "" }

fun Repo.slug(): String = ""
fun Sluggy.slug(): String = ""

private fun hidden() {}
internal fun internalFun() {}
fun top() {}
fun twice(a: Int) {}
fun twice(a: String) {}
)";

// The trailing comments are the markers that the case table searches for. "// extension" is also
// the start of "// extension on a subclass", so the line with the shorter marker has to stay
// first.
const char* kUse = R"(package app

import data.Repo
import data.SubRepo
import data.Store
import data.Other
import data.Sluggy
import data.top
import data.top as alias
import data.twice
import data.hidden
import data.slug

fun useAll(repo: Repo, sub: SubRepo, store: Store, other: Other, s: Sluggy) {
    repo.save(1) // owner
    sub.save(1) // subclass
    store.save(1) // interface
    other.save(1) // unrelated
    top() // imported
    alias() // aliased
    twice(1) // overloaded
    hidden() // private
    repo.slug() // extension
    sub.slug() // extension on a subclass
    s.slug() // member wins
    mystery.slug() // untyped extension receiver
    val save = 3
    save(2) // shadowed
    val r: Repo = Repo() // constructor
    var x: Repo? = null // type only
}
)";

// The 1-based line of the first line of `text` holding `marker`.
uint32_t line_of(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  EXPECT_NE(at, std::string_view::npos) << marker;
  // Counts the newlines before the match. "override fun save" in kRepo has five before it, so its
  // line is 6.
  return 1 + static_cast<uint32_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n'));
}

// The defaults describe a plain call with no reason attached, so a Binds or Ungraded case needs
// only its grade.
struct Want {
  BindingGrade grade;
  std::optional<std::string_view> why = std::nullopt;
  bool reference_only = false;
};

// The range passed to the matcher is the marker's line alone, so calls on neighbouring lines can't
// affect the grade.
void expect_line(KotlinFactsCache& cache, const char* caller, std::string_view text, std::string_view marker,
                 const KotlinTarget& t, const Want& want) {
  const uint32_t line = line_of(text, marker);
  const CallSiteMatch m = kotlin_call_site_match(cache, caller, line, line, t);
  EXPECT_EQ(m.grade, want.grade) << marker;
  EXPECT_EQ(m.reason, want.why) << marker;
  // An ungraded result is checked only for its grade and reason; its lines and reference_only are
  // left out of the comparison.
  if (want.grade != BindingGrade::Ungraded) {
    EXPECT_EQ(m.lines, std::vector<uint32_t>{line}) << marker;
    EXPECT_EQ(m.reference_only, want.reference_only) << marker;
  }
}

// The marker settles which declaration is meant when a name occurs more than once, as save, slug
// and twice do in kRepo. A failed lookup is recorded and yields an empty target, so the remaining
// cases still run.
KotlinTarget target(KotlinFactsCache& cache, const char* path, std::string_view name, std::string_view marker,
                    std::string_view text) {
  std::optional<KotlinTarget> t = kotlin_declaration_at_line(cache, path, name, line_of(text, marker));
  EXPECT_TRUE(t.has_value()) << name;
  return t.value_or(KotlinTarget{});
}

}  // namespace

TEST(KotlinCalls, GradesByReceiverAndImport) {
  KotlinProject p({{"data/Repo.kt", kRepo}, {"app/Use.kt", kUse}});
  KotlinFactsCache cache = p.cache();
  const KotlinTarget save = target(cache, "data/Repo.kt", "save", "override fun save", kRepo);
  EXPECT_EQ(save.package_name, "data");
  EXPECT_EQ(kotlin_qualified_name(save), "data.Repo.save");
  const KotlinTarget top = target(cache, "data/Repo.kt", "top", "fun top", kRepo);
  const KotlinTarget twice = target(cache, "data/Repo.kt", "twice", "fun twice(a: Int)", kRepo);
  const KotlinTarget hidden = target(cache, "data/Repo.kt", "hidden", "fun hidden", kRepo);
  // The receiver is part of the marker because the extension on Sluggy has the same name one line
  // below.
  const KotlinTarget slug = target(cache, "data/Repo.kt", "slug", "fun Repo.slug", kRepo);
  const KotlinTarget repo_class = target(cache, "data/Repo.kt", "Repo", "open class Repo", kRepo);

  struct Case {
    const char* marker;
    const KotlinTarget* t;
    Want want;
  };
  // The reason for each Maybe is a different doubt: a call through Store may reach another
  // implementation, twice has two overloads, and mystery has no known type. The ungraded rows are
  // certain misses: Other is unrelated to Repo, hidden is private to its file, Sluggy's own member
  // beats the extension, and the local val save hides the method.
  const Case cases[] = {
      {"// owner", &save, {BindingGrade::Binds}},
      {"// subclass", &save, {BindingGrade::Binds}},
      {"// interface", &save, {BindingGrade::Maybe, reason::kDispatch}},
      {"// unrelated", &save, {BindingGrade::Ungraded}},
      {"// imported", &top, {BindingGrade::Binds}},
      {"// aliased", &top, {BindingGrade::Binds}},
      {"// overloaded", &twice, {BindingGrade::Maybe, reason::kOverloaded}},
      {"// private", &hidden, {BindingGrade::Ungraded}},
      {"// extension", &slug, {BindingGrade::Binds}},
      {"// extension on a subclass", &slug, {BindingGrade::Binds}},
      {"// member wins", &slug, {BindingGrade::Ungraded}},
      {"// untyped extension receiver", &slug, {BindingGrade::Maybe, reason::kReceiverUnresolved}},
      {"// shadowed", &save, {BindingGrade::Ungraded}},
      {"// constructor", &repo_class, {BindingGrade::Binds}},
      {"// type only", &repo_class, {BindingGrade::Binds, std::nullopt, true}},
  };
  for (const Case& c : cases) expect_line(cache, "app/Use.kt", kUse, c.marker, *c.t, c.want);

  // A class whose only uses in the range are type references is reference-only;
  // one constructor call at the same grade makes it a call.
  const CallSiteMatch whole = kotlin_call_site_match(cache, "app/Use.kt", line_of(kUse, "// constructor"),
                                                     line_of(kUse, "// type only"), repo_class);
  EXPECT_EQ(whole.grade, BindingGrade::Binds);
  EXPECT_FALSE(whole.reference_only);
  // The target's own name comes first, followed by the name that the "as alias" import gives it. A
  // search for the plain name alone would miss the aliased call.
  EXPECT_EQ(kotlin_call_names((*kotlin_file_facts(cache, "app/Use.kt"))->imports, top),
            (std::vector<std::string>{"top", "alias"}));
}

TEST(KotlinCalls, OwnFileCompanionAndRecursion) {
  KotlinProject p({{"data/Repo.kt", kRepo}});
  KotlinFactsCache cache = p.cache();
  const KotlinTarget save = target(cache, "data/Repo.kt", "save", "override fun save", kRepo);
  const KotlinTarget create = target(cache, "data/Repo.kt", "create", "fun create", kRepo);
  // The companion object in kRepo has no name of its own, so its scope is recorded under Kotlin's
  // default name, Companion.
  EXPECT_EQ(create.scopes, (std::vector<std::string>{"Repo", "Companion"}));
  // The recursive call inside the target's own body is not graded.
  EXPECT_FALSE(kotlin_call_site_match(cache, "data/Repo.kt", 1, 40, save).matched());
  // The eight leading spaces make the marker match the call in inside() and not "fun create()"
  // above it. The call needs neither a receiver nor an import, because companion members are in
  // scope throughout the class.
  expect_line(cache, "data/Repo.kt", kRepo, "        create()", create, {BindingGrade::Binds});
}

TEST(KotlinCalls, UntypedReceiversVisibilityAndImports) {
  // The build.gradle.kts at the root and the one in mod/ make two modules. Both data/Near.kt and
  // mod/Other.kt declare package data, so only the module differs between their calls to
  // internalFun.
  KotlinProject p({
      {"build.gradle.kts", ""},
      {"data/Repo.kt", kRepo},
      {"data/Near.kt", "package data\nfun near() {\n    mystery.save(1) // same package\n    internalFun() // same module\n}\n"},
      {"far/Far.kt", "package far\nfun far() {\n    mystery.save(1) // no mention\n}\n"},
      {"far/Mention.kt", "package far\nimport data.Store\nfun far() {\n    mystery.save(1) // mentions a supertype\n}\n"},
      {"mod/build.gradle.kts", ""},
      {"mod/Other.kt", "package data\nfun g() {\n    internalFun() // other module\n    top() // same package, module not a dependency\n}\n"},
      {"other/Top.kt", "package other\nimport x.top\nfun h() {\n    top() // another package's top\n}\n"},
      {"wild/One.kt", "package wild\nimport data.*\nfun h() {\n    top() // one wildcard\n}\n"},
      {"wild/Two.kt", "package wild\nimport data.*\nimport more.*\nfun h() {\n    top() // two wildcards\n}\n"},
      {"wild/Own.kt", "package wild\nimport data.*\nfun top() {}\nfun h() {\n    top() // own top shadows\n}\n"},
  });
  KotlinFactsCache cache = p.cache();
  const KotlinTarget save = target(cache, "data/Repo.kt", "save", "override fun save", kRepo);
  const KotlinTarget internal = target(cache, "data/Repo.kt", "internalFun", "internal fun", kRepo);
  const KotlinTarget top = target(cache, "data/Repo.kt", "top", "fun top", kRepo);
  const Want unresolved{BindingGrade::Maybe, reason::kReceiverUnresolved};
  struct Case {
    const char* file;
    const char* marker;
    const KotlinTarget* t;
    Want want;
  };
  // An untyped mystery.save(1) is kept as Maybe only when the calling file is in the owner's
  // package or mentions the owner or a supertype. For top, one wildcard import is enough to bind,
  // a second one could supply the name as well, and a top declared in the caller's own package
  // takes precedence over both.
  const Case cases[] = {
      {"data/Near.kt", "// same package", &save, unresolved},
      {"far/Far.kt", "// no mention", &save, {BindingGrade::Ungraded}},
      {"far/Mention.kt", "// mentions a supertype", &save, unresolved},
      {"data/Near.kt", "// same module", &internal, {BindingGrade::Binds}},
      {"mod/Other.kt", "// other module", &internal, {BindingGrade::Ungraded}},
      {"mod/Other.kt", "// same package, module not a dependency", &top, {BindingGrade::Maybe, reason::kProjectDependencyUnknown}},
      {"other/Top.kt", "// another package's top", &top, {BindingGrade::Ungraded}},
      {"wild/One.kt", "// one wildcard", &top, {BindingGrade::Binds}},
      {"wild/Two.kt", "// two wildcards", &top, {BindingGrade::Maybe, reason::kWildcardImport}},
      {"wild/Own.kt", "// own top shadows", &top, {BindingGrade::Ungraded}},
  };
  for (const Case& c : cases) {
    // The comma expression loads the file's facts, discards them and yields the committed text.
    // Markers are searched in that text, so it has to match the working tree that the cache reads.
    const std::string text = (*kotlin_file_facts(cache, c.file), p.repo().show("HEAD", c.file).out);
    expect_line(cache, c.file, text, c.marker, *c.t, c.want);
  }

  // Many untyped calls in one caller of another package: whether the caller
  // mentions the owner is asked once per match, with the mention after them.
  std::string many = "package far\nfun many() {\n";
  for (int i = 0; i < 2000; ++i) many += "    mystery.save(1)\n";
  many += "}\n";
  // These two files are written after the commit, so the matcher has to take their text from the
  // working tree.
  p.repo().write("far/Many.kt", many);
  p.repo().write("far/ManyMention.kt", many + "val s: Store? = null\n");
  const CallSiteMatch none = kotlin_call_site_match(cache, "far/Many.kt", 1, 3000, save);
  EXPECT_EQ(none.grade, BindingGrade::Ungraded);
  const CallSiteMatch mentioned = kotlin_call_site_match(cache, "far/ManyMention.kt", 1, 3000, save);
  EXPECT_EQ(mentioned.grade, BindingGrade::Maybe);
  EXPECT_EQ(mentioned.reason, reason::kReceiverUnresolved);
  // Each of the 2000 calls must be listed, although the question about the mention is settled
  // once.
  EXPECT_EQ(mentioned.lines.size(), 2000u);
}

TEST(KotlinTyping, ReceiverTypes) {
  // x and y are each initialised from the other, p is a lambda parameter without a type, and
  // Missing is declared nowhere.
  const char* text = R"(package t

class Repo { fun make(): Repo = Repo() }
class Db
object Config { fun load() {} }
open class Outer {
    val repo: Repo = Repo()
    class Nested { fun f() { n() } }
    inner class Inner { fun g() { i() } }
    fun h() { this.repo.make() }
}
fun noType() = Repo()
fun typed(): Repo = Repo()
fun use(db: Db) {
    listOf(1).map { p -> p.hashCode() }
    val a = Repo(db)
    val b: Missing = typed()
    val c = noType()
    val d = a.make()
    val e = Config
    val x = y.make()
    val y = x.make()
    a.hashCode() // here
}
)";
  KotlinProject p({{"t/T.kt", text}});
  KotlinFactsCache cache = p.cache();
  const KotlinFacts& f = **kotlin_file_facts(cache, "t/T.kt");
  // The offset lies after the local declarations in use(), so all of them are visible to the
  // lookups made from it.
  const uint64_t here = std::string_view(text).find("a.hashCode");
  auto name_type = [&](std::string_view n) { return kotlin_name_type(cache, "t/T.kt", f, n, here); };
  const KotlinTypeRef repo{"t/T.kt", "Repo", {}};
  EXPECT_EQ(name_type("a"), repo);
  EXPECT_EQ(name_type("b"), (KotlinTypeRef{"", "Missing", {}}));  // the declared type wins, unresolved
  EXPECT_EQ(name_type("c"), std::nullopt);                        // no declared return type
  EXPECT_EQ(name_type("d"), repo);
  EXPECT_EQ(name_type("Config"), (KotlinTypeRef{"t/T.kt", "Config", {}}));
  EXPECT_EQ(kotlin_name_type(cache, "t/T.kt", f, "p", std::string_view(text).find("p.hashCode")), std::nullopt);
  EXPECT_EQ(name_type("x"), std::nullopt);  // a cycle of receiver inferences ends
  // The depth counter has to be back at zero after every lookup, including the one that ended in a
  // cycle.
  EXPECT_EQ(cache.inference_depth, 0u);

  auto enclosing = [&](std::string_view marker) {
    std::vector<std::string> names;
    for (const KotlinTypeRef& t : kotlin_enclosing_types("t/T.kt", f.declarations, std::string_view(text).find(marker))) {
      names.push_back(t.name);
    }
    return names;
  };
  // Nested is not an inner class, so it has no Outer instance and the list stops there. Inner does
  // have one, and the innermost type comes first.
  EXPECT_EQ(enclosing("n()"), std::vector<std::string>{"Nested"});
  EXPECT_EQ(enclosing("i()"), (std::vector<std::string>{"Inner", "Outer"}));
  // this.repo: the innermost class, then its property.
  const uint64_t at = std::string_view(text).find("this.repo.make");
  KotlinReceiver chain;
  chain.value = KotlinReceiver::Path{{"this", "repo"}};
  EXPECT_EQ(kotlin_receiver_type(cache, "t/T.kt", f, at, chain), repo);
}
