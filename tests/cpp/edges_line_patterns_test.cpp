// Declaration patterns matched at line starts are read once per run of lines
// (`LineStartPattern`): the names they give must be those of a plain scan of
// the patterns as written, on texts full of the runs of words and white space
// that a plain scan reads again from every line start.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "edges/helpers_fanout.h"
#include "edges/semantic/dart.h"
#include "edges/semantic/dart_internal.h"
#include "edges/semantic/dotnet.h"
#include "edges/semantic/dotnet_internal.h"
#include "edges/semantic/jvm_facts.h"
#include "edges/semantic/php.h"
#include "edges/semantic/php_internal.h"
#include "edges/semantic/swift.h"
#include "edges/semantic/swift_internal.h"
#include "util/regex.h"

namespace quorvel {
namespace {

using Names = std::unordered_set<std::string>;

// The oracle: group 1 of every match of a plain left-to-right scan.
Names plain_scan(const std::vector<const char*>& patterns, std::string_view text,
                 const std::unordered_set<std::string_view>& dropped = {}) {
  // Compiled patterns outlive the call, because the oracles run over more than 1500 texts and
  // would otherwise build the same regexes for each one. The key is the pattern's text, so two
  // pointers to equal text share one entry.
  static std::map<std::string, Regex> compiled;
  Names out;
  for (const char* p : patterns) {
    // try_emplace builds a Regex only for a new key and otherwise hands back the stored one.
    // Inserting into a std::map does not move its nodes, so the reference stays good.
    const Regex& regex = compiled.try_emplace(p, p).first->second;
    regex.for_each(text, [&](const RegexMatch& m) {
      // Repeated names collapse in the set, so this compares which names are found, not their
      // order or number. emplace copies the name out of the text, which lets the result outlive
      // the view it came from.
      if (!dropped.contains(m.group(text, 1))) out.emplace(m.group(text, 1));
      return true;
    });
  }
  return out;
}

// Texts of declaration words, names, white space of every kind and the
// punctuation the patterns stop at; some with long runs of word lines or
// blank lines.
std::vector<std::string> texts() {
  // The whole declarations are here because single words seldom line up into one by chance, and
  // every case must find names in more than 50 texts.
  static const std::vector<std::string> tokens = {
      // Declaration words and names.
      "class", "interface", "enum", "@interface", "object", "trait", "record", "struct", "protocol", "actor",
      "public", "internal", "private", "static", "abstract", "sealed", "partial", "final", "readonly", "open",
      "func", "function", "mixin", "extension", "Foo", "bar", "\u00c9t\u00e9",
      // Whole declarations and calls.
      "class Foo", "public class Bar", "partial class P", "public partial record R", "final class F",
      "func go(", "static func run(", "public function f(", "go(", "Future<", "trait T", "object O", "enum E",
      // White space, line breaks of every kind, punctuation.
      " ", "  ", "\t", "\n", "\n\n", "\r\n", " \n ", "\n  ", "\r", "\u0085", "\u2028", "(", "<", ";", "*",
      "&", "{", ":", "@"};
  // The fixed seed gives the same texts on every run, and taking remainders of the raw mt19937
  // output avoids the standard distributions, whose results differ between libraries. Adding a
  // token or another draw changes all the texts that follow.
  std::mt19937 random(17);
  std::vector<std::string> out;
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 30);
    for (int k = 0; k < length; ++k) {
      text += tokens[random() % tokens.size()];
      // Half the tokens get no separator, so words also run together: "class" then "Foo" can give
      // "classFoo", which must not be read as a declaration. Of the separators, two in three are a
      // space and the rest a line break.
      if (random() % 2) text += random() % 3 ? " " : "\n";
    }
    out.push_back(std::move(text));
  }
  std::string words;
  for (int i = 0; i < 100; ++i) words += "alpha beta gamma\n";
  for (const std::string& run : {words, std::string(100, '\n'), std::string(100, ' ')})
    for (const char* tail : {"class Foo {}\n", "foo() {}\n", "public  static\n partial class Foo\n", "x;\n"}) {
      out.push_back(run + tail);
      // With the tail on both sides, the run starts after a declaration or, for "x;", after a line
      // that declares nothing. Three runs, four tails and two layouts add 24 texts to the 1500
      // random ones.
      out.push_back(std::string(tail) + run + tail);
    }
  return out;
}

TEST(LineStartPatterns, SameNamesAsAPlainScan) {
  // Pairs a function under test with the plain scan it must agree with. Both take the same text
  // and return a set, so equality needs no sorting.
  struct Case {
    const char* name;
    std::function<Names(std::string_view)> names;
    std::function<Names(std::string_view)> oracle;
  };
  // The dart oracle captures this pointer by reference, which holds because the cases are used up
  // within this test.
  const char* dart_callable = "(?m)^\\s*(?:\\w+\\s+)*(\\w+)\\s*[<(]";
  // The second pattern spans the characters the first may read before its "(": word characters,
  // "*", "&" and white space. The two have to be changed together. Being static, the object can be
  // named in a lambda that captures nothing.
  static const LineStartPattern c_function("(?m)^\\s*(?:[\\w*&]+\\s+)+(\\w+)\\s*\\(", "[\\w*&\\s]*+");
  const std::vector<Case> cases = {
      {"java", [](std::string_view t) { return jvm_declared_type_names(t, "A.java"); },
       [](std::string_view t) {
         // "@interface" needs its own alternative because the leading words are \w+ and cannot
         // take in the "@".
         return plain_scan({"(?m)^\\s*(?:\\w+\\s+)*(?:class|interface|enum|@interface)\\s+([A-Z]\\w*)"}, t);
       }},
      {"kotlin", [](std::string_view t) { return jvm_declared_type_names(t, "a.kt"); },
       [](std::string_view t) {
         return plain_scan({"(?m)^\\s*(?:\\w+\\s+)*(?:class|interface|object|enum)\\s+([A-Z]\\w*)"}, t);
       }},
      {"scala", [](std::string_view t) { return jvm_declared_type_names(t, "a.scala"); },
       [](std::string_view t) {
         return plain_scan({"(?m)^\\s*(?:\\w+\\s+)*(?:class|trait|object|enum)\\s+([A-Z]\\w*)"}, t);
       }},
      {"dart", [](std::string_view t) { return dart_definitions(t); },
       [&](std::string_view t) {
         Names out = plain_scan({"(?m)^\\s*(?:abstract\\s+)?class\\s+(\\w+)", "(?m)^\\s*mixin\\s+(\\w+)",
                                 "(?m)^\\s*extension\\s+(\\w+)"},
                                t);
         // Keywords are dropped from the callable names alone: a name found by the class, mixin or
         // extension pattern stays even if it is a keyword. The merge then joins both sets without
         // duplicates.
         out.merge(plain_scan({dart_callable}, t, dart_keywords()));
         return out;
       }},
      {"php", [](std::string_view t) { return php_declared_names(t); },
       [](std::string_view t) {
         return plain_scan(
             {"(?m)^\\s*(?:(?:abstract|final|readonly)\\s+)*(?:class|interface|trait|enum)\\s+([A-Z]\\w*)",
              "(?m)^\\s*(?:(?:public|protected|private|static|abstract|final)\\s+)*function\\s+([a-zA-Z_]\\w*)"},
             t);
       }},
      {"swift", [](std::string_view t) { return extract_swift_definitions(t); },
       [](std::string_view t) {
         // At most one modifier may stand before "func": "static func run(" gives run, while
         // "public static func run(" on one line gives nothing.
         return plain_scan({"(?m)^\\s*(?:public|open|internal|private|fileprivate)?\\s*(?:final\\s+)?"
                            "(?:class|struct|protocol|enum|actor)\\s+([A-Z]\\w*)",
                            "(?m)^\\s*(?:public|open|internal|private|fileprivate|static|class)?\\s*func\\s+"
                            "([a-zA-Z_]\\w*)"},
                           t);
       }},
      {".net types", [](std::string_view t) { return extract_dotnet_type_declarations(t); },
       [](std::string_view t) {
         return plain_scan({"(?m)^\\s*(?:public|internal|private|protected)?\\s*(?:static|abstract|sealed|partial)?"
                            "\\s*(?:class|struct|interface|enum|record)\\s+(\\w+)"},
                           t);
       }},
      {".net partial types", [](std::string_view t) { return extract_dotnet_partial_types(t); },
       [](std::string_view t) {
         // Unlike the pattern for types in general, this one requires "partial" and has no "enum":
         // "public partial record R" gives R, "public class Bar" nothing.
         return plain_scan({"(?m)^\\s*(?:public|internal|private|protected)?\\s*partial\\s+"
                            "(?:class|struct|interface|record)\\s+(\\w+)"},
                           t);
       }},
      {"c functions", [](std::string_view t) { return c_function.group1_set(t); },
       [](std::string_view t) { return plain_scan({"(?m)^\\s*(?:[\\w*&]+\\s+)+(\\w+)\\s*\\("}, t); }},
  };
  const std::vector<std::string> all = texts();
  for (const Case& c : cases) {
    size_t named = 0;
    for (const std::string& text : all) {
      const Names want = c.oracle(text);
      named += !want.empty();
      // ASSERT ends the whole test at the first difference, so the cases after it are not run; the
      // message carries the text needed to repeat it.
      ASSERT_EQ(c.names(text), want) << c.name << " on [" << text << "]";
    }
    // Two empty sets are equal too, so without this floor a pattern that matched nothing would
    // pass.
    EXPECT_GT(named, 50u) << c.name << ": the texts exercise the pattern";
  }
}

TEST(LineStartPatterns, MatchesInOrderAndStopsWhenAsked) {
  const char* pattern = "(?m)^\\s*(?:\\w+\\s+)*class\\s+(\\w+)";
  static const LineStartPattern decl(pattern, "[\\w\\s]*+");
  // The words before "class" run on over lines: "x class C" is read up to
  // the last "class" of its run.
  const std::string text = "public\n\nclass A {\n  words words\nclass B {\nx class C\nclass D\n";
  std::vector<std::string> all, first_two;
  Regex(pattern).for_each(text, [&](const RegexMatch& m) {
    all.emplace_back(m.group(text, 1));
    return true;
  });
  // C is absent because the greedy word group takes "x class C" as leading words and gives back
  // only as far as the "class" before D. The plain scan fixes this expectation first, and the
  // line-start scan is then held to it.
  EXPECT_EQ(all, (std::vector<std::string>{"A", "B", "D"}));
  decl.for_each(text, [&](const RegexMatch& m) {
    first_two.emplace_back(m.group(text, 1));
    // After A the size is 1 and the scan goes on; after B it is 2, the callback returns false, and
    // D is not delivered.
    return first_two.size() < 2;
  });
  EXPECT_EQ(first_two, (std::vector<std::string>{"A", "B"}));
  // The same object is used again after the stopped scan, so an early stop must leave nothing
  // behind that would cut this one short.
  EXPECT_EQ(decl.group1_set(text), (Names{"A", "B", "D"}));
  EXPECT_TRUE(decl.group1_set("").empty());
}

}  // namespace
}  // namespace quorvel
