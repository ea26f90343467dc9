/*
 * Builds small projects of Kotlin sources and build scripts and checks what the fact, module and
 * type lookups answer about them. The lookups share state through the KotlinFactsCache passed to
 * them, so within a test a later call may be answered from what an earlier one stored, and some
 * checks read the cache's counters and maps directly. Facts of a file are the input of type name
 * resolution, which the supertype and member searches build on; build scripts decide module roots
 * and dependencies. Two plain recursive walks serve as the oracle for those searches on random
 * hierarchies.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kotlin_bindings/kotlin_modules.h"
#include "kotlin_bindings/kotlin_modules_internal.h"
#include "kotlin_bindings/kotlin_types.h"
#include "kotlin_bindings/kotlin_types_internal.h"
#include "kotlin_bindings_test_support.h"
#include "source/source_store.h"

using namespace quorvel;
using kotlin_testing::KotlinProject;
namespace reason = binding_reason;

TEST(KotlinCache, FactsAreReadOncePerPath) {
  KotlinProject p({{"a/A.kt", "package a\nclass A\n"}, {"b/B.kt", "package a\nclass A\n"}, {"bad.kt", "class X\n"}});
  // Only the working tree gets the 0xff byte here. The commit further down puts the same bytes at
  // HEAD, so both ways of reading can be compared on one path.
  p.repo().write("bad.kt", "class X { val s = \"\xff\" }\n");
  KotlinFactsCache cache = p.cache();
  EXPECT_FALSE(kotlin_file_facts(cache, "missing.kt").has_value());
  EXPECT_FALSE(kotlin_file_facts(cache, "missing.kt").has_value());
  // Two requests for an absent path cost one read: a failed lookup is remembered just as a
  // successful one is.
  EXPECT_EQ(cache.facts_reads, 1u);
  auto a = kotlin_file_facts(cache, "a/A.kt");
  auto b = kotlin_file_facts(cache, "b/B.kt");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // identical texts share one facts value
  EXPECT_EQ(kotlin_file_facts(cache, "a/A.kt"), a);
  // Invalid UTF-8 in the working tree: no facts; the same bytes at a revision
  // are decoded with replacement characters.
  EXPECT_FALSE(kotlin_file_facts(cache, "bad.kt").has_value());
  p.repo().commit("bad bytes");
  auto at_head = kotlin_facts_at_revision(cache, "HEAD", "bad.kt");
  ASSERT_TRUE(at_head.has_value());
  EXPECT_EQ((*at_head)->declarations.at(0).name, "X");
  EXPECT_TRUE(cache.batch_session != nullptr);
  EXPECT_FALSE(kotlin_facts_at_revision(cache, "HEAD", "nope.kt").has_value());
  // A revision that starts with a dash yields no facts, even for a path that HEAD does have.
  EXPECT_FALSE(kotlin_facts_at_revision(cache, "-bad", "bad.kt").has_value());
  // The failed lookups in between must not disturb the entry stored for HEAD and this path.
  EXPECT_EQ(kotlin_facts_at_revision(cache, "HEAD", "bad.kt"), at_head);
}

// The root is the nearest directory at or above the file that holds a build script, and all three
// script names used here count.
TEST(KotlinModules, ModuleRoots) {
  KotlinProject p({{"build.gradle.kts", ""},
                   {"Root.kt", ""},
                   {"svc/pom.xml", "<project/>"},
                   {"svc/src/S.kt", ""},
                   {"lib/build.gradle", ""},
                   {"lib/src/main/L.kt", ""}});
  KotlinFactsCache cache = p.cache();
  EXPECT_EQ(kotlin_module_root(cache, "Root.kt"), "");
  EXPECT_EQ(kotlin_module_root(cache, "svc/src/S.kt"), "svc");
  EXPECT_EQ(kotlin_module_root(cache, "lib/src/main/L.kt"), "lib");
  // Other.kt was never written. The answer depends on the directories above the path, not on the
  // file.
  EXPECT_EQ(kotlin_module_root(cache, "lib/src/main/Other.kt"), "lib");
  // An empty path has no module, although the top directory holds a build script. That differs
  // from the empty string returned for Root.kt, which means the top directory itself.
  EXPECT_EQ(kotlin_module_root(cache, ""), std::nullopt);
  // The walk from lib/src/main passes lib/src before it stops at lib, and the directory in between
  // gets the answer too.
  EXPECT_EQ(cache.module_roots.at("lib/src"), "lib");  // every visited directory is remembered
  // Two string literals in braces can also construct a std::string as an iterator pair, so naming
  // the map type settles how this one-entry list is read.
  KotlinProject bare(std::map<std::string, std::string>{{"x/X.kt", ""}});
  KotlinFactsCache c2 = bare.cache();
  EXPECT_EQ(kotlin_module_root(c2, "x/X.kt"), std::nullopt);
}

TEST(KotlinModules, ProjectDependencies) {
  KotlinProject p({
      {"settings.gradle.kts", "include(\":app\")\n"},
      {"app/build.gradle.kts",
       "dependencies {\n implementation(project(\":a:b\"))\n api(project(path = \":lib\"))\n"
       " x(project( ':spaced' ))\n y(project(path=\":nospace\"))\n z(project(\":..:..:etc\"))\n w(project(\"open\n"},
      {"app/build.gradle", "implementation project(':c')\nimplementation project(':lib')\nimplementation project(':c')\n"},
      {"app/A.kt", ""},
      {"a/b/build.gradle.kts", ""},
      {"a/b/B.kt", ""},
      {"lib/build.gradle.kts", ""},
      {"lib/L.kt", ""},
      {"c/build.gradle", ""},
      {"c/C.kt", ""},
      {"loose/Loose.kt", ""},
      {"other/build.gradle.kts", ""},
      {"other/O.kt", ""},
  });
  // The expected list shows the order: build.gradle.kts is read before build.gradle, so c comes
  // last. ":a:b" turns into the directory a/b, and "spaced" is listed although no such directory
  // exists. The path= form without spaces, the path with ".." and the unclosed string contribute
  // nothing.
  KotlinFactsCache cache = p.cache();
  // Each module once, where it is first named (both scripts repeat some).
  EXPECT_EQ(kotlin_module_dependencies(cache, "app"), (std::vector<std::string>{"a/b", "lib", "spaced", "c"}));
  const GradedBinding unknown = GradedBinding::maybe(reason::kProjectDependencyUnknown);
  EXPECT_EQ(kotlin_module_depends_on(cache, "app/A.kt", "a/b/B.kt"), GradedBinding::binds());
  EXPECT_EQ(kotlin_module_depends_on(cache, "app/A.kt", "c/C.kt"), GradedBinding::binds());
  EXPECT_EQ(kotlin_module_depends_on(cache, "app/A.kt", "app/Other.kt"), GradedBinding::binds());
  // Both files have a module, but no dependency leads from app to other, so the answer is a graded
  // maybe and not a refusal.
  EXPECT_EQ(kotlin_module_depends_on(cache, "app/A.kt", "other/O.kt"), unknown);
  // No build script lies at or above loose/. As the source this leaves the dependency unknown,
  // while as the target, in the next check, it binds.
  EXPECT_EQ(kotlin_module_depends_on(cache, "loose/Loose.kt", "app/A.kt"), unknown);
  EXPECT_EQ(kotlin_module_depends_on(cache, "app/A.kt", "loose/Loose.kt"), GradedBinding::binds());
}

TEST(KotlinModules, ChainsAreFollowedSixLevels) {
  std::map<std::string, std::string> files;
  for (int i = 0; i <= 8; ++i) {
    const std::string m = "m" + std::to_string(i);
    // Module m0 names m1, and so on up to m7, which names m8. The script of m8 is empty but still
    // makes it a module.
    files[m + "/build.gradle.kts"] = i < 8 ? "implementation(project(\":m" + std::to_string(i + 1) + "\"))\n" : "";
    files[m + "/F.kt"] = "";
  }
  files["cyc1/build.gradle.kts"] = "implementation(project(\":cyc2\"))\n";
  files["cyc2/build.gradle.kts"] = "implementation(project(\":cyc1\"))\n";
  files["cyc1/F.kt"] = "";
  KotlinProject p(files);
  KotlinFactsCache cache = p.cache();
  // From m0 to m6 is six dependencies, the last distance that binds; m7 is one further and drops
  // to Maybe.
  EXPECT_EQ(kotlin_module_depends_on(cache, "m0/F.kt", "m6/F.kt"), GradedBinding::binds());
  EXPECT_EQ(kotlin_module_depends_on(cache, "m0/F.kt", "m7/F.kt").grade, BindingGrade::Maybe);
  // cyc1 and cyc2 depend on each other and neither reaches m0, so the search has to end despite
  // the loop.
  EXPECT_EQ(kotlin_module_depends_on(cache, "cyc1/F.kt", "m0/F.kt").grade, BindingGrade::Maybe);
}

TEST(KotlinTypes, NameResolution) {
  std::map<std::string, std::string> files = {
      {"a/b/Foo.kt", "package a.b\nclass Foo\nclass Outer { class Inner }\n"},
      {"c/Foo.kt", "package c\nclass Foo\n"},
      {"x/Twice.kt", "package x\nclass Holder { class Twice }\nclass Twice\n"},
      {"x/Same.kt", "package x\nclass Neighbour\n"},
      {"w/W.kt", "package w\ninterface Wild\n"},
      {"s/S.kt", "package s\nval note = \"class Widget here\"\n"},
      {"u/User.kt",
       "package x\nimport a.b.Foo as Bar\nimport c.Foo\nimport a.b.Outer.Inner\nimport w.*\n"
       "fun use(a: Bar, b: Foo, c: Inner, d: Twice, e: Neighbour, f: Wild) {}\n"},
  };
  // With zz/Late.kt, 31 files declare Common, seven more than the index keeps for one name.
  for (int i = 0; i < 30; ++i) files["many/M" + std::to_string(i) + ".kt"] = "package many\nclass Common\n";
  files["zz/Late.kt"] = "package late\nclass Common\n";
  KotlinProject p(files);
  KotlinFactsCache cache = p.cache();
  auto facts = *kotlin_file_facts(cache, "u/User.kt");
  // Names are resolved as seen from u/User.kt, whose package is x although its directory is u:
  // packages come from the text, not from the path.
  auto resolve = [&](std::string_view name) { return resolve_kotlin_type_name(cache, "u/User.kt", *facts, name); };
  EXPECT_EQ(resolve("Bar"), (KotlinTypeRef{"a/b/Foo.kt", "Foo", {}}));
  // Importing a.b.Foo under the alias Bar does not bring in the name Foo, so the plain import of
  // c.Foo decides.
  EXPECT_EQ(resolve("Foo"), (KotlinTypeRef{"c/Foo.kt", "Foo", {}}));
  EXPECT_EQ(resolve("Inner"), (KotlinTypeRef{"a/b/Foo.kt", "Inner", {"Outer"}}));
  EXPECT_EQ(resolve("Neighbour"), (KotlinTypeRef{"x/Same.kt", "Neighbour", {}}));
  EXPECT_EQ(resolve("Wild"), (KotlinTypeRef{"w/W.kt", "Wild", {}}));
  EXPECT_EQ(resolve("Nothing"), std::nullopt);
  // An unresolved name is kept as a reference with an empty path. The supertype search relies on
  // this form to match types that the project does not declare.
  EXPECT_EQ(kotlin_type_or_unresolved(cache, "u/User.kt", *facts, "Nothing"), (KotlinTypeRef{"", "Nothing", {}}));
  auto twice = *kotlin_file_facts(cache, "x/Twice.kt");
  // Holder.Twice is declared first, yet the top-level Twice wins; a nested class is not visible by
  // its bare name outside its holder.
  EXPECT_EQ(resolve_kotlin_type_name(cache, "x/Twice.kt", *twice, "Twice"), (KotlinTypeRef{"x/Twice.kt", "Twice", {}}));
  // The index reads line text, keeps 24 files per name, and is built once.
  EXPECT_EQ(kotlin_type_candidates(cache, "Widget"), std::vector<std::string>{"s/S.kt"});
  EXPECT_EQ(kotlin_type_candidates(cache, "Common").size(), 24u);
  EXPECT_TRUE(cache.type_index.contains(""));
  // A back-quoted name is cut at its first space, and one line can give several names, in text
  // order.
  EXPECT_EQ(kotlin_declared_names_in_line("data class `Odd Name`(val x: Int) : object Foo"),
            (std::vector<std::string>{"Odd", "Foo"}));
}

TEST(KotlinTypes, EmptyIndexIsBuiltOnce) {
  KotlinProject p(std::map<std::string, std::string>{{"README.md", "nothing"}});
  KotlinFactsCache cache = p.cache();
  EXPECT_TRUE(kotlin_type_candidates(cache, "X").empty());
  // No file declares a type, yet the index holds one entry after the lookup. That entry tells an
  // index built empty from one not built yet.
  EXPECT_EQ(cache.type_index.size(), 1u);
}

TEST(KotlinTypes, SubtypesAndMembers) {
  std::string chain = "package ch\n";
  // T0 extends T1, and so on up to T7, which extends T8, so the distance between two types is the
  // difference of their numbers.
  for (int i = 0; i < 8; ++i) chain += "open class T" + std::to_string(i) + " : T" + std::to_string(i + 1) + "()\n";
  chain += "open class T8 { fun top() {} }\n";
  KotlinProject p({
      {"ch/Chain.kt", chain},
      {"cy/Cycle.kt", "package cy\nclass A : B()\nclass B : A()\n"},
      {"un/U.kt", "package un\nclass K : Missing()\n"},
  });
  KotlinFactsCache cache = p.cache();
  auto T = [](int i) { return KotlinTypeRef{"ch/Chain.kt", "T" + std::to_string(i), {}}; };
  EXPECT_TRUE(kotlin_is_subtype(cache, T(0), T(7)));
  // T8 is eight steps from T0, one more than the search follows; from T1 it is seven and is found.
  EXPECT_FALSE(kotlin_is_subtype(cache, T(0), T(8)));
  EXPECT_TRUE(kotlin_is_subtype(cache, T(1), T(8)));
  // C is declared nowhere, so the search goes round A and B without success and must still end.
  EXPECT_FALSE(kotlin_is_subtype(cache, KotlinTypeRef{"cy/Cycle.kt", "A", {}}, KotlinTypeRef{"cy/Cycle.kt", "C", {}}));
  // Missing cannot be resolved, so it matches only a reference with an empty path and the same
  // name. The next check gives a path and fails.
  EXPECT_TRUE(kotlin_is_subtype(cache, KotlinTypeRef{"un/U.kt", "K", {}}, KotlinTypeRef{"", "Missing", {}}));
  EXPECT_FALSE(kotlin_is_subtype(cache, KotlinTypeRef{"un/U.kt", "K", {}}, KotlinTypeRef{"x.kt", "Missing", {}}));
  // Members are found on the type and on ancestors within 7 levels.
  auto top = kotlin_find_member(cache, T(2), "top");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->second.scopes, std::vector<std::string>{"T8"});
  EXPECT_FALSE(kotlin_find_member(cache, T(0), "top").has_value());
}

namespace {

// The searches exactly as one walk per path through the supertypes: the
// oracle of the searches that skip types already searched without success.
bool walked_subtype(KotlinFactsCache& cache, const KotlinTypeRef& sub, const KotlinTypeRef& sup, unsigned depth) {
  // An empty path means an unresolved type, which has no file to read supertypes from.
  if (depth >= 7 || sub.path.empty()) return false;
  auto facts = kotlin_file_facts(cache, sub.path);
  if (!facts) return false;
  for (const KotlinSupertypes& list : (*facts)->supertype_lists) {
    if (list.type_name != sub.name) continue;
    for (const std::string& s : list.supertypes) {
      auto t = resolve_kotlin_type_name(cache, sub.path, **facts, s);
      // The comparison comes before the recursion, so seven steps are allowed: T6 is read at depth
      // 6 and compares its supertype T7, while the call for T7 at depth 7 returns before T8 is
      // compared. The starting type itself is not compared with sup.
      if (!t ? (sup.path.empty() && s == sup.name) : (*t == sup || walked_subtype(cache, *t, sup, depth + 1))) return true;
    }
    // Only the first list under this type name counts; a later one with the same name is not read.
    return false;
  }
  return false;
}

std::optional<std::string> walked_member(KotlinFactsCache& cache, const KotlinTypeRef& owner, const std::string& name,
                                         unsigned depth) {
  // The owner is depth 0, so members are read at most six steps up, one fewer than walked_subtype
  // can match. From T2, T8 is read at depth 6; from T1 it would be depth 7 and missed.
  if (depth >= 7 || owner.path.empty()) return std::nullopt;
  auto facts = kotlin_file_facts(cache, owner.path);
  if (!facts) return std::nullopt;
  for (const KotlinDeclaration& d : (*facts)->declarations) {
    // The scopes must be exactly the owner's name, so members of a deeper nested type do not
    // match. The owner's own declarations come before its supertypes, which are then searched
    // depth first in listed order.
    if (d.name == name && d.scopes == std::vector<std::string>{owner.name}) return owner.name;
  }
  for (const KotlinSupertypes& list : (*facts)->supertype_lists) {
    if (list.type_name != owner.name) continue;
    for (const std::string& s : list.supertypes) {
      // An unresolved supertype is passed over, since it names no file whose members could be
      // read.
      if (auto t = resolve_kotlin_type_name(cache, owner.path, **facts, s)) {
        if (auto found = walked_member(cache, *t, name, depth + 1)) return found;
      }
    }
    break;
  }
  return std::nullopt;
}

}  // namespace

TEST(KotlinTypes, DenseHierarchiesAreSearchedOncePerTypeWithTheSameAnswers) {
  // Twenty interfaces that each list all twenty: a walk per path would take
  // 20^7 steps. Then small random hierarchies, cycles included, against the
  // walk per path: the same answers, and the same member found first.
  std::string dense = "package dense\n";
  for (int i = 0; i < 20; ++i) {
    dense += "interface D" + std::to_string(i) + " :";
    for (int j = 0; j < 20; ++j) dense += std::string(j ? ", " : " ") + "D" + std::to_string(j);
    dense += "\n";
  }
  std::map<std::string, std::string> files{{"dense/Dense.kt", dense}};
  std::mt19937 random(7);
  // With seven types to a file, a shortest path to another type takes at most six steps and one
  // back to the start at most seven, so walked_subtype's limit cuts off no answer here.
  const int kFiles = 40, kTypes = 7;
  for (int f = 0; f < kFiles; ++f) {
    std::string text = "package r" + std::to_string(f) + "\n";
    for (int t = 0; t < kTypes; ++t) {
      text += "interface T" + std::to_string(t);
      const int supers = static_cast<int>(random() % 5);
      for (int k = 0; k < supers; ++k) {
        // "Gone" is declared nowhere and stands for an unresolved supertype. The random picks may
        // also repeat a supertype or name the type itself, which gives duplicates and self-loops.
        text += std::string(k ? ", " : " : ") + (random() % 7 == 0 ? "Gone" : "T" + std::to_string(random() % kTypes));
      }
      text += random() % 3 == 0 ? " { fun m() }\n" : "\n";
    }
    files["r/R" + std::to_string(f) + ".kt"] = text;
  }
  KotlinProject p(files);
  KotlinFactsCache cache = p.cache();
  EXPECT_TRUE(kotlin_is_subtype(cache, KotlinTypeRef{"dense/Dense.kt", "D0", {}}, KotlinTypeRef{"dense/Dense.kt", "D19", {}}));
  // Unlike the check above, where D0 lists D19 directly, a search without a match has to exhaust
  // the hierarchy. The walks are therefore not run on these types.
  EXPECT_FALSE(kotlin_is_subtype(cache, KotlinTypeRef{"dense/Dense.kt", "D0", {}}, KotlinTypeRef{"x.kt", "X", {}}));
  EXPECT_FALSE(kotlin_find_member(cache, KotlinTypeRef{"dense/Dense.kt", "D0", {}}, "m").has_value());
  for (int f = 0; f < kFiles; ++f) {
    const std::string path = "r/R" + std::to_string(f) + ".kt";
    for (int a = 0; a < kTypes; ++a) {
      const KotlinTypeRef sub{path, "T" + std::to_string(a), {}};
      const auto found = kotlin_find_member(cache, sub, "m");
      // walked_member returns just the name of the type that holds m, so the last scope of the
      // found declaration is compared with it.
      EXPECT_EQ(found ? std::optional(found->second.scopes.back()) : std::nullopt, walked_member(cache, sub, "m", 0))
          << path << " " << sub.name;
      // Equal a and b are included: a type counts as its own subtype only when its supertypes lead
      // back to it.
      for (int b = 0; b < kTypes; ++b) {
        const KotlinTypeRef sup{path, "T" + std::to_string(b), {}};
        EXPECT_EQ(kotlin_is_subtype(cache, sub, sup), walked_subtype(cache, sub, sup, 0)) << path << " " << a << " " << b;
      }
      const KotlinTypeRef gone{"", "Gone", {}};
      EXPECT_EQ(kotlin_is_subtype(cache, sub, gone), walked_subtype(cache, sub, gone, 0)) << path << " " << a;
    }
  }
}

TEST(KotlinModules, FilesOutsideTheRepositoryAreNotRead) {
  git_testing::TempDir outside("outside");
  // The temporary stream is closed at the end of the statement, so the script is on disk before a
  // link to it is followed.
  std::ofstream(outside.path() + "/build.gradle.kts") << "implementation(project(\":evil\"))\n";
  KotlinProject p({{"settings.gradle.kts", ""}, {"app/build.gradle", "implementation(project(':ok'))\n"}, {"app/A.kt", ""}});
  std::filesystem::create_symlink(outside.path() + "/build.gradle.kts", p.root() + "/app/build.gradle.kts");
  std::filesystem::create_directories(p.root() + "/lone");
  std::filesystem::create_symlink(outside.path() + "/build.gradle.kts", p.root() + "/lone/build.gradle.kts");
  KotlinFactsCache cache = p.cache();
  // The linked build.gradle.kts contributes nothing, while the real build.gradle beside it is
  // still read.
  EXPECT_EQ(kotlin_module_dependencies(cache, "app"), std::vector<std::string>{"ok"});
  // The only script in lone is a link that leads outside, so it does not make the directory a
  // module.
  EXPECT_EQ(kotlin_module_root(cache, "lone/L.kt"), std::nullopt);
}

TEST(KotlinTypes, AnOptionLikeRevisionNeverReachesGrep) {
  KotlinProject p({{"a/A.kt", "package a\nclass A\n"}});
  git_testing::TempDir scratch("grep-out");
  const std::string target = scratch.path() + "/written";
  // The revision is written like an option that names an output file. If the search took it as
  // one, the target would appear in the scratch directory, which is why its absence is checked as
  // well as the empty result.
  KotlinFactsCache cache(p.root(), std::make_shared<SourceStore>(p.root(), "--output=" + target));
  EXPECT_TRUE(kotlin_type_candidates(cache, "A").empty());
  EXPECT_FALSE(std::filesystem::exists(target));
  // The same project searched at HEAD does find A, so the empty answer above comes from the
  // revision and not from the sources.
  KotlinFactsCache at_head(p.root(), std::make_shared<SourceStore>(p.root(), "HEAD"));
  EXPECT_EQ(kotlin_type_candidates(at_head, "A"), std::vector<std::string>{"a/A.kt"});
}
