/*
 * Reads Java, Kotlin and Scala text into names and answers whether one file reaches another. The
 * path's language picks the pattern for declared types, imports and package, while Scala imports,
 * and its package where possible, come from the Scala facts instead. Linking and gating share one
 * JvmLinkState: link_jvm_type_name adds edges and records the target files, and jvm_files_linked
 * reads those records. Links must therefore be made before the gate is asked, or it misses them.
 */
#include "edges/semantic/jvm_facts.h"

#include "edges/helpers_fanout.h"
#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "facts/jvm/jvm_sources.h"
#include "facts/scala/scala_facts.h"
#include "languages/languages.h"
#include "util/immortal.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// The words before the keyword may run on over line breaks.
const LineStartPattern kJavaTypeDecl("(?m)^\\s*(?:\\w+\\s+)*(?:class|interface|enum|@interface)\\s+([A-Z]\\w*)",
                                     "[\\w\\s]*+");
// For "enum class Color" the leading words take "enum" and the keyword is "class", so the name is
// Color.
const LineStartPattern kKotlinTypeDecl("(?m)^\\s*(?:\\w+\\s+)*(?:class|interface|object|enum)\\s+([A-Z]\\w*)",
                                       "[\\w\\s]*+");
// "case class Point" gives Point, since "case" is one of the leading words.
const LineStartPattern kScalaTypeDecl("(?m)^\\s*(?:\\w+\\s+)*(?:class|trait|object|enum)\\s+([A-Z]\\w*)",
                                      "[\\w\\s]*+");
// A single-type import (com.acme.Widget) keeps its capitalised segments, so
// that it names the class it imports.
const LazyRegex kJavaImport("(?m)^\\s*import\\s+(?:static\\s+)?([a-z][\\w.]*(?:\\.\\*)?)\\s*;");
// At most one capitalised segment is taken, and it ends the path: "import
// com.acme.Widget.Companion" gives com.acme.Widget.
const LazyRegex kKotlinImport("(?m)^\\s*import\\s+([a-z][a-z0-9_]*(?:\\.[a-z][a-z0-9_]*)*(?:\\.[A-Z]\\w*|\\.\\*)?)");
// No closing semicolon is asked for, so the pattern serves Kotlin as well as Java.
const LazyRegex kJvmPackage("(?m)^\\s*package\\s+([a-z][a-z0-9_]*(?:\\.[a-z][a-z0-9_]*)*)");
// Group 1 also matches the "object" of "package object util", which scala_package_from_lines has
// to filter out.
const LazyRegex kScalaPackage("(?m)^\\s*package\\s+([A-Za-z_][\\w.]*)");

// The literals join into one text, so each line but the last needs its trailing space, or two
// names would fuse. Names are simple ones: a project's own Pair looks the same as the library's.
constexpr SV kBuiltinTypeNames =
    "String Integer Long Double Float Boolean Byte Short Character Object Class System Math Collections Arrays "
    "Optional HashMap ArrayList LinkedList Iterator Iterable Comparable Runnable Thread Exception "
    "RuntimeException IllegalArgumentException IllegalStateException NullPointerException "
    "IndexOutOfBoundsException IOException InputStream OutputStream StringBuilder StringBuffer Number Enum Void "
    "Override Unit Any AnyVal AnyRef Nothing Option Some Either Left Right Try Success Failure Future Promise Seq "
    "Vector Map Set Tuple Function Product Serializable Pair Triple Sequence";

// Joins stacked package clauses with dots: "package com.acme" followed by "package core {" gives
// com.acme.core, and reading stops at that brace. Clauses after a block could belong to a sibling
// package, so they must not be appended.
std::optional<std::string> scala_package_from_lines(SV text) {
  std::string package;
  bool any = false;
  kScalaPackage->for_each(text, [&](const RegexMatch& m) {
    // A package object does not extend the package path; its line is passed over and the search
    // goes on.
    const SV name = m.group(text, 1);
    if (name == "object") return true;
    if (any) package += '.';
    package += name;
    any = true;
    return !trim_leading_whitespace(text.substr(m.end())).starts_with('{');
  });
  // Tells a text without a package clause from one with a name, so callers never see an empty
  // package from here.
  if (!any) return std::nullopt;
  return package;
}

}  // namespace

const LazyRegex kJvmCapitalizedWordPattern("\\b([A-Z]\\w*)\\b");
const LazyRegex kJvmMemberAccessPattern("\\.\\s*([a-zA-Z_]\\w{2,})");
// The character before the name is looked at, not consumed, so that a call
// in the first argument of another (f(g(x))) is found too.
const LazyRegex kJvmCallPattern("(?<![.\\w$])([a-zA-Z_]\\w{2,})\\s*\\(");
// The closing \b keeps longer members out: Id.of matches as Id and of, while Id.from does not
// match as Id and fr. Members of three or more characters fall to kJvmMemberAccessPattern.
const LazyRegex kJvmQualifiedReferencePattern("\\b([A-Z]\\w*)\\s*\\.\\s*([A-Za-z_]\\w?)\\b");
const LazyRegex kJvmAnnotationPattern("@([A-Z]\\w*)");
// Group 1 is the whole comma list as one text: "implements Runnable, Closeable" gives "Runnable,
// Closeable", still to be split.
const LazyRegex kJvmExtendsImplementsPattern("(?m)\\b(?:extends|implements)\\s+([A-Z]\\w*(?:\\s*,\\s*[A-Z]\\w*)*)");
// One name per match, so "extends A with B with C" takes three matches.
const LazyRegex kJvmExtendsWithPattern("(?m)\\b(?:extends|with)\\s+([A-Z]\\w*)");
// Type parameters and constructor parameters stop at another opening bracket
// as well (a nested one never led to a supertype list anyway), so that
// unclosed brackets are each read to the next one only.
const LazyRegex kKotlinSupertypePattern(
    "(?:class|interface|object)\\s+\\w+(?:<[^<>]*>)?(?:\\([^()]*\\))?\\s*:\\s*([^{]+)");

const std::unordered_set<std::string_view>& jvm_builtin_type_names() {
  static const Immortal<std::unordered_set<std::string_view>> names(word_set(kBuiltinTypeNames));
  return *names;
}

std::unordered_set<std::string> jvm_declared_type_names(std::string_view text, std::string_view path) {
  if (is_java_path(path)) return kJavaTypeDecl.group1_set(text);
  if (is_kotlin_path(path)) return kKotlinTypeDecl.group1_set(text);
  if (is_scala_path(path)) return kScalaTypeDecl.group1_set(text);
  return {};
}

std::unordered_set<std::string> jvm_import_names(std::string_view text, std::string_view path) {
  if (is_java_path(path)) return capture_group1_set(kJavaImport, text);
  if (is_kotlin_path(path)) return capture_group1_set(kKotlinImport, text);
  std::unordered_set<std::string> out;
  if (!is_scala_path(path)) return out;
  for (const ScalaImport& record : scala_imports(text)) {
    // "import com.acme.{A, B}" gives com.acme.A and com.acme.B; a selector without a base stands
    // alone.
    for (const std::string& s : record.selectors) out.insert(record.base.empty() ? s : record.base + "." + s);
    // The base goes in bare, without the ".*" that Java and Kotlin wildcards keep, so a consumer
    // must handle both forms.
    if (record.wildcard && !record.base.empty()) out.insert(record.base);
  }
  return out;
}

std::optional<std::string> jvm_package_name(std::string_view text, std::string_view path) {
  if (is_scala_path(path)) {
    // Once the facts exist their package is final, even if they hold none; the line scan serves
    // only texts that yield no facts.
    if (std::optional<ScalaFileFacts> facts = scala_file_facts(text)) return std::move(facts->package);
    return scala_package_from_lines(text);
  }
  auto m = kJvmPackage->find(text);
  if (!m) return std::nullopt;
  return std::string(m->group(text, 1));
}

std::unordered_set<std::string> jvm_capitalized_words(std::string_view text) {
  return capture_group1_set(kJvmCapitalizedWordPattern, text);
}

void link_jvm_type_name(EdgeMap& edges, JvmLinkState& state, const Fragment& source, std::string_view name,
                        bool import_relation, double weight, double reverse_factor,
                        const DeclaringFragments& declaring_fragments, const DeclaringFiles& declaring_files) {
  const std::string key(name);
  // Exactly 8 files still link and 9 do not. A name absent from declaring_files is not capped.
  if (auto files = declaring_files.find(key); files != declaring_files.end() && files->second.size() > kJvmMaxDeclaringFiles)
    return;
  auto targets = declaring_fragments.find(key);
  if (targets == declaring_fragments.end() || targets->second.empty()) return;
  PathViewSet* recorded = nullptr;
  for (const FragmentId& target : targets->second) {
    // Compares fragments, not files: another fragment of the same file is linked, and the file is
    // then recorded as reaching itself.
    if (target == source.id) continue;
    add_edge_with_reverse(edges, source.id, target, weight, reverse_factor);
    // The entry is made at the first real target, so a source that is the sole declarer of the
    // name leaves no empty set behind.
    if (!recorded)
      recorded = &(import_relation ? state.import_linked_files : state.type_linked_files)[SV(source.path())];
    recorded->insert(SV(*target.path));
  }
}

// Asks in one direction: the tables are looked up under a, so the answer for (b, a) can differ.
bool jvm_files_linked(const JvmLinkState& state, std::string_view a, std::string_view b) {
  if (auto it = state.import_linked_files.find(a); it != state.import_linked_files.end() && it->second.count(b))
    return true;
  if (auto it = state.type_linked_files.find(a); it != state.type_linked_files.end() && it->second.count(b))
    return true;
  // Needs a recorded package for b and matches it exactly: a wildcard import of com.acme does not
  // reach a file in com.acme.core.
  if (auto package = state.file_packages.find(b); package != state.file_packages.end()) {
    if (auto imports = state.file_imports.find(a); imports != state.file_imports.end() &&
                                                   imports->second.count(package->second))
      return true;
  }
  return state.inheritance_pairs.count({a, b}) > 0;
}

}  // namespace quorvel
