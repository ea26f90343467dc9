// The pure rules of the impact analysis: language families, annotations,
// framework imports, whole words, signatures, path tokens of stale
// references, import blocks, record merging, contracts and trait headers.
#include <gtest/gtest.h>

#include <tuple>

#include "impact/caller_entries.h"
#include "impact/classify.h"
#include "impact/contracts.h"
#include "impact/history.h"
#include "impact/history_internal.h"
#include "impact/line_rules.h"
#include "impact/line_rules_internal.h"
#include "impact/removed.h"
#include "impact/removed_internal.h"
#include "impact/rust_modules.h"
#include "impact/signature.h"
#include "impact/signature_internal.h"
#include "impact/test_links.h"
#include "impact/test_links_internal.h"
#include "util/regex.h"

namespace quorvel {
namespace {

TEST(ImpactLineRules, LanguageFamilies) {
  struct Case {
    const char* path;
    const char* family;
  };
  for (const Case& c : {Case{"a/B.kt", "jvm"}, Case{"x.tsx", "js"}, Case{"p.cs", "dotnet"}, Case{"m.py", "python"},
                        Case{"r.rb", "ruby"}, Case{"README", ""}, Case{"h.swift", "native"}, Case{"v.go", "go"}})
    EXPECT_EQ(language_family(c.path), c.family) << c.path;
  // A path without a known family matches any other, so files such as README are not ruled out by
  // language. Two known families have to be equal, which .java and .kt are.
  EXPECT_TRUE(same_language_family("a.py", "README"));
  EXPECT_FALSE(same_language_family("a.py", "b.go"));
  EXPECT_TRUE(same_language_family("a.java", "b.kt"));
}

TEST(ImpactLineRules, LabelsAnnotationsAndImports) {
  EXPECT_EQ(label_base_name("run"), "run");
  EXPECT_EQ(label_base_name("run[12]"), "run");
  // A label that is nothing but an index has an empty base name, so callers have to cope with an
  // empty result.
  EXPECT_EQ(label_base_name("[3]"), "");
  // Blank lines between annotations are skipped, and the package prefix and arguments are cut off.
  // Reading stops at the first line of code, which is why @C after the function is not returned.
  EXPECT_EQ(leading_annotation_names("@A\n\n  @org.pkg.B(x = 1)\nfun f() {}\n@C\n"),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(leading_annotation_names("fun f() {}\n@A\n").empty());

  // The import has to come from a known framework package and name the member whole. A wildcard or
  // an alias also counts, while ComponentScan does not stand for Component, nor does the same name
  // from another package.
  EXPECT_TRUE(imports_framework_member("import org.springframework.stereotype.Component;\n", "Component"));
  EXPECT_TRUE(imports_framework_member("  import jakarta.inject.*\n", "Inject"));
  EXPECT_TRUE(imports_framework_member("import javax.inject.Named as N\n", "Named"));
  EXPECT_FALSE(imports_framework_member("import com.acme.Component;\n", "Component"));
  EXPECT_FALSE(imports_framework_member("import org.springframework.stereotype.ComponentScan;\n", "Component"));

  // Both words have to stand whole on one import line, which need not be the first line of the
  // text; pathlib does not count as path.
  EXPECT_TRUE(import_line_names_both("x = 1\nfrom os import path\n", "os", "path"));
  EXPECT_FALSE(import_line_names_both("from os import pathlib\n", "os", "path"));
}

TEST(ImpactLineRules, PathComponentsAndWholeWords) {
  EXPECT_TRUE(path_has_listed_component("src/billing/api.py", {"billing"}));
  // The component is present and listed, yet the answer is false: a general directory name such as
  // src says too little to count. The file name counts as a component, with its extension.
  EXPECT_FALSE(path_has_listed_component("src/billing/api.py", {"src"}));
  EXPECT_TRUE(path_has_listed_component("src/billing/api.py", {"api.py"}));
  EXPECT_TRUE(contains_whole_word("pkg.module_name", "pkg"));
  EXPECT_TRUE(contains_whole_word("pkg.module_name", "module_name"));
  // An underscore continues a word, so module is not found inside module_name, while the dot after
  // pkg ends one.
  EXPECT_FALSE(contains_whole_word("pkg.module_name", "module"));
  EXPECT_TRUE(contains_whole_word("x = café+1", "café"));
  // The letter before "bar" takes two bytes in UTF-8. A check of single ASCII bytes would see the
  // end of a word there and wrongly accept this.
  EXPECT_FALSE(contains_whole_word("cafébar", "café"));
}

// Whole words follow the engine's word class, the one a pattern's \w matches:
// a superscript digit, a letter number or a circled letter ends a word; a
// combining mark and connector punctuation continue it.
TEST(ImpactLineRules, WholeWordsUseTheEngineWordClass) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"x\u00B2 + 1", "x", true},          {"\u00B2x", "x", true},    
      {"v\u216B", "v", true},              {"\u24B6bc", "bc", true},
      {"cafe\u0301 = 1", "cafe", false},   {"cafe\u0301 = 1", "cafe\u0301", true},
      {"a\u203Fb.c", "a", false},          {"a\u203Fb.c", "a\u203Fb", true},
      {"\u0663x", "x", false},             {"n = \u0663x", "\u0663x", true},
  };
  for (const auto& [text, word, expected] : cases) {
    EXPECT_EQ(contains_whole_word(text, word), expected) << text << " / " << word;
    // The same question asked of a pattern.
    const Regex bounded("(?<!\\w)" + std::string(word) + "(?!\\w)");
    EXPECT_EQ(bounded.is_match(text), expected) << text << " / " << word;
  }
  // The superscript two ends the word x, so x is found. In the next check the combining mark
  // continues the word, so the name without the mark is not.
  EXPECT_TRUE(import_line_names_both("from caf\u00E9\u0301 import x\u00B2\n", "caf\u00E9\u0301", "x"));
  EXPECT_FALSE(import_line_names_both("from caf\u00E9\u0301 import x\n", "caf\u00E9", "x"));
}

TEST(ImpactLineRules, CappedListSections) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(std::to_string(i));
  std::string out;
  // Eight of ten entries are written. The two cut here and the three already omitted by the caller
  // add up to "and 5 more".
  write_markdown_list_section(out, "T:", ten, 8, 3);
  EXPECT_EQ(out, "T:\n  - 0\n  - 1\n  - 2\n  - 3\n  - 4\n  - 5\n  - 6\n  - 7\n  - and 5 more\n");
  out.clear();
  // An empty list still gets its title when entries were omitted earlier; with none omitted
  // either, nothing at all is written.
  write_markdown_list_section(out, "T:", {}, 8, 2);
  EXPECT_EQ(out, "T:\n  - and 2 more\n");
  out.clear();
  write_markdown_list_section(out, "T:", {}, 8, 0);
  EXPECT_EQ(out, "");
}

TEST(ImpactLineRules, LinePatterns) {
  // A question mark after the name counts as a default, since the member may be left out. A
  // comparison with == must not pass for an assignment.
  for (const char* yes : {"  name?: string;", "  retries: int = 3", "  timeout = 30", "  readonly id?: number"})
    EXPECT_TRUE(defaulted_line_regex().is_match(yes)) << yes;
  for (const char* no : {"  name: string;", "  x == 3", "  run()"}) EXPECT_FALSE(defaulted_line_regex().is_match(no)) << no;
  for (const char* yes : {"  name: str", "  **kwargs,", "  x = 1", "  id?: number"})
    EXPECT_TRUE(member_regex().is_match(yes)) << yes;
  EXPECT_FALSE(member_regex().is_match("  return x"));
}

TEST(ImpactSignature, SignatureLinesAndSplits) {
  // The result runs from the first line after the decorators to the line that closes the header,
  // so a wrapped parameter list keeps its line breaks. The opening brace stays after a function
  // header but is cut after an arrow.
  EXPECT_EQ(signature_lines("def f(a, b=1):\n    return a\n"), "def f(a, b=1):");
  EXPECT_EQ(signature_lines("@dec\n@other(1)\nfunction g(\n  a,\n  b) {\n  body\n}\n"), "function g(\n  a,\n  b) {");
  EXPECT_EQ(signature_lines("const f = (a) => {\n"), "const f = (a) =>");
  EXPECT_EQ(signature_lines(""), "");

  auto s = split_signature_parameters("def f(a, b=1):");
  ASSERT_TRUE(s);
  // The opening bracket is in neither the head nor the parameters, while the closing one starts
  // the tail. Joining the parts again means adding it back.
  EXPECT_EQ(*s, (SplitSignature{"def f", {"a", "b=1"}, "):"}));
  // Commas within angle brackets or an inner call do not split, so Map<K, V> stays one parameter,
  // and the trailing comma adds no empty one.
  auto nested = split_signature_parameters("fn f(a: Map<K, V>, cb: g(x, y), ) -> u8 {");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->parameters, (std::vector<std::string>{"a: Map<K, V>", "cb: g(x, y)"}));
  EXPECT_EQ(nested->tail, ") -> u8 {");
  // No bracket, or one that is not closed, gives no result. That differs from "f()", which gives a
  // result with zero parameters.
  EXPECT_FALSE(split_signature_parameters("no parens"));
  EXPECT_FALSE(split_signature_parameters("f(a, b"));
  EXPECT_EQ(split_signature_parameters("f()")->parameters.size(), 0u);

  // An ellipsis as the default, or as the first argument of Field, marks a required value. It
  // looks like a default, and taking it for one would pass a breaking change as compatible.
  EXPECT_TRUE(is_required_marker_default("name: str = ..."));
  EXPECT_TRUE(is_required_marker_default("name: str = Field(...),"));
  EXPECT_TRUE(is_required_marker_default("name: str = Field( ..., alias='n')"));
  EXPECT_FALSE(is_required_marker_default("name: str = Field(default=1)"));
  EXPECT_FALSE(is_required_marker_default("name: str"));
}

ImpactHunk hunk(uint32_t start, uint32_t count, std::vector<std::string> added, std::vector<std::string> removed) {
  // Uses the same path as the fragments below, so that a hunk and a definition in these tests
  // belong to one file.
  return ImpactHunk{"m.py", start, count, std::move(added), std::move(removed), nullptr, std::nullopt};
}

Fragment fragment(std::string content, uint32_t start, uint32_t end, FragmentKind kind = FragmentKind::Function) {
  Fragment f;
  f.id = FragmentId::make("m.py", start, end);
  f.content = make_shared_text(std::move(content));
  f.kind = kind;
  f.label = "f";
  return f;
}

TEST(ImpactSignature, CompatibleChanges) {
  const Fragment def = fragment("@dec\ndef f(a, b=None):\n    return a\n", 10, 12);
  struct Case {
    ImpactHunk h;
    bool compatible;
  };
  const std::vector<Case> cases = {
      {hunk(11, 1, {"def f(a, b=None):"}, {"def f(a):"}), true},
      {hunk(11, 1, {"def f(a, *rest):"}, {"def f(a):"}), true},
      {hunk(11, 1, {"def f(a, b):"}, {"def f(a):"}), false},
      {hunk(11, 1, {"def f(b, a=1):"}, {"def f(a):"}), false},
      {hunk(11, 1, {"def f(a, b=...):"}, {"def f(a):"}), false},
      {hunk(12, 1, {"    return a + 1"}, {"    return a"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_compatible_change(def, {&c.h}), c.compatible) << c.h.added[0];
  // With no hunks there is no evidence of a harmless change, so the answer is false.
  EXPECT_FALSE(is_compatible_change(def, {}));

  // A field added among the members of a class.
  const Fragment cls = fragment("class C:\n    a: int\n    b: int = 2\n", 1, 3, FragmentKind::Class);
  // Nothing is removed and the new field has a default, so existing constructor calls still work.
  // Without the default, as in the next hunk, they would lack an argument.
  const ImpactHunk added_field = hunk(3, 1, {"    b: int = 2"}, {});
  EXPECT_TRUE(is_compatible_change(cls, {&added_field}));
  const ImpactHunk required_field = hunk(3, 1, {"    b: int"}, {});
  EXPECT_FALSE(is_compatible_change(cls, {&required_field}));
}

TEST(ImpactStale, PathTokens) {
  struct Case {
    const char* token;
    const char* referencing;
    const char* old_path;
    std::optional<uint8_t> grade;
  };
  // File names too common to identify one file. A bare common.yaml is not matched, while
  // settings.yaml, in the same position, is.
  const std::pmr::unordered_set<std::string_view> excluded = {"common.yaml"};
  // Grade 0 is the old path itself, also as the end of a longer one; 1 is a path relative to the
  // referencing file; 2 a dotted module name; 3 a bare file name. For "..tools" in pkg/sub/mod.py,
  // two dots lead up to pkg, which gives pkg/tools. Dots alone, or a bare module name, match
  // nothing.
  for (const Case& c : {
           Case{"lib/util.py", "x.md", "lib/util.py", 0},
           Case{"./lib/util.py", "x.md", "lib/util.py", 0},
           Case{"../pkg/lib/util.py", "x.md", "lib/util.py", 0},
           Case{"./util", "app/main.js", "app/util.js", 1},
           Case{"../lib/x.js", "app/main.js", "lib/x.js", 0},  // it ends with the old path
           Case{"../lib/x.js", "app/sub/main.js", "app/lib/x.js", 1},
           Case{"..tools", "pkg/sub/mod.py", "pkg/tools.py", 1},
           Case{"..", "pkg/sub/mod.py", "pkg/tools.py", std::nullopt},
           Case{"pkg.tools", "a.py", "pkg/tools.py", 2},
           Case{"pkg.tools.run", "a.py", "pkg/tools.py", 2},
           Case{"tools", "a.py", "pkg/tools.py", std::nullopt},
           Case{"settings.yaml", "a.sh", "config/settings.yaml", 3},
           Case{"settings.yaml.", "a.md", "config/settings.yaml", 3},
           Case{"common.yaml", "a.sh", "config/common.yaml", std::nullopt},
       })
    EXPECT_EQ(match_stale_path_token(c.token, c.referencing, c.old_path, excluded), c.grade) << c.token;
  // A dot in a directory name is not an extension, and of two extensions just the last is cut.
  EXPECT_EQ(strip_path_extension("a/b.c/d"), "a/b.c/d");
  EXPECT_EQ(strip_path_extension("a/b.tar.gz"), "a/b.tar");
}

TEST(ImpactClassify, ImportBlocksAndBindingModels) {
  struct Case {
    const char* content;
    bool block;
  };
  // Blank text counts as an import block, and so does a lone "a,", which may come from the middle
  // of a wrapped list. The closing line decides a braced list: "from" or require makes it an
  // import, while "= options" or a bare export does not. One line of ordinary code anywhere makes
  // the whole text false.
  for (const Case& c : {Case{"", true}, Case{"\n  \n", true},
                        Case{"import os\n# note\n\"\"\"doc\nstring\"\"\"\nfrom a import (\n    b,\n)\n", true},
                        Case{"foo(a,", false}, Case{"a,", true}, Case{"use", false}, Case{"x = 1", false},
                        Case{"const a = require('a')\nexport { b } from './b'\n};", true},
                        Case{"using System;\nusing System.Linq;\n", true},
                        // Multi-line imports are import blocks like their one-line forms.
                        Case{"import {\n  render,\n} from './view';\n", true},
                        Case{"import {\n  other,\n  render\n} from \"./view\"\n", true},
                        Case{"export {\n  render,\n} from './view';\n", true},
                        Case{"export {\n  render,\n};\n", false},
                        Case{"from a import (\n    b,\n    render\n)\n", true},
                        Case{"import (\n\t\"fmt\"\n\tv \"example.com/view\"\n)\n", true},
                        Case{"use crate::view::{\n    other,\n    render\n};\n", true},
                        Case{"const {\n  render,\n} = require('./view');\n", true},
                        Case{"const {\n  render,\n} = options;\n", false},
                        Case{"import {\n  render,\n} from './view';\nrender(1);\n", false},
                        Case{"import {\n  render(1),\n} from './view';\n", false}})
    EXPECT_EQ(is_import_block(c.content), c.block) << c.content;
  EXPECT_TRUE(binding_model_applies("a.py", "b.pyi"));
  EXPECT_TRUE(binding_model_applies("a.tsx", "b.js"));
  // Extensions are compared without regard to case. A shared language is not enough, though: two
  // Rust files get false below.
  EXPECT_TRUE(binding_model_applies("A.KT", "b.kts"));
  EXPECT_TRUE(binding_model_applies("a.go", "b.GO"));
  EXPECT_FALSE(binding_model_applies("a.py", "b.js"));
  EXPECT_FALSE(binding_model_applies("a.rs", "b.rs"));
}

TEST(ImpactCallerRecords, MergesOneCallerAndParsesSpans) {
  auto record = [](std::string path, std::optional<std::string> symbol, std::string lines, std::string evidence) {
    ImpactCaller c;
    c.path = std::move(path);
    c.symbol = std::move(symbol);
    c.lines = std::move(lines);
    c.evidence = std::move(evidence);
    return c;
  };
  ImpactCaller a = record("x.py", "run[10]", "10-20", "resolved");
  a.sites = {12, 15};
  a.relation = "reference";
  a.weight = 0.5;
  // Differs from the first record in its index, but run[10] and run[40] share the base name run,
  // so both merge.
  ImpactCaller b = record("x.py", "run[40]", "40-55", "resolved");
  b.sites = {41, 12};
  b.weight = 0.8;
  b.tested_by = "t.py";
  ImpactCaller other_evidence = record("x.py", "run[40]", "40-55", "candidate");
  ImpactCaller no_symbol = record("x.py", std::nullopt, "12-30", "resolved");
  ImpactCaller bad_span = record("y.py", std::nullopt, "x-3", "name");
  // Five records give four. Evidence and the presence of a symbol are part of the key, so the
  // candidate and the record without a symbol stay apart although the path is the same.
  std::vector<ImpactCaller> merged = merge_caller_records({a, b, other_evidence, no_symbol, bad_span});
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].symbol, "run");
  // The spans 10-20 and 40-55 become one that covers both, including the gap. Sites are merged in
  // order with the shared 12 kept once, a call wins over a reference, and the higher weight is
  // kept.
  EXPECT_EQ(merged[0].lines, "10-55");
  EXPECT_EQ(merged[0].sites, (std::vector<uint32_t>{12, 15, 41}));
  EXPECT_EQ(merged[0].relation, "call");
  EXPECT_EQ(merged[0].weight, 0.8);
  EXPECT_EQ(merged[0].tested_by, "t.py");
  EXPECT_FALSE(merged[0].file_tested);
  EXPECT_EQ(merged[1].evidence, "candidate");
  // This record came without sites and gets the first line of its span, 12-30. The span "x-3"
  // cannot be parsed, so the last record stays without one.
  EXPECT_EQ(merged[2].sites, (std::vector<uint32_t>{12}));
  EXPECT_TRUE(merged[3].sites.empty());

  using Span = std::optional<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(parse_line_span("3-7"), Span({3, 7}));
  EXPECT_EQ(parse_line_span("+3-+7"), Span({3, 7}));
  // Both ends are required and must fit 32 bits unsigned; 4294967296 is one too large. A plus sign
  // is accepted, a minus sign is not.
  for (const char* bad : {"3-", "-7", "3", "3-7-9", "4294967296-1", "+-1"}) EXPECT_EQ(parse_line_span(bad), Span()) << bad;
}

TEST(ImpactRules, ContractFilesAndPublicLines) {
  // Case does not matter, and bytes outside ASCII elsewhere in the path do no harm. The literal
  // with "cole" is split because the c would otherwise be read as a further hex digit of the
  // escape before it.
  for (const char* yes : {"db/migrate/20240101_add.rb", "app/migrations/0001.py", "migrations/001.sql", "db/schema.rb",
                          "db/structure.sql", "config/openapi.yaml", "api/user.schema.json", "proto/a.proto",
                          "x/alembic/versions/abc.py", "App/Migrations/0001.py", "DB/Schema.rb", "Proto/A.PROTO",
                          "caf\xc3\xa9/Schema.JSON", "\xc3\x89" "cole/migrations/x.py", "a/MIGRATION/b.py"})
    EXPECT_TRUE(is_contract_file(yes)) << yes;
  // A migrations directory alone is not enough, since notes in it are no contract, and its name
  // has to match as a whole component.
  for (const char* no : {"migrations/README.md", "config/settings.yaml", "app/models.py", "Docs/MIGRATIONS/notes.MD",
                         "app/Models.py", "caf\xc3\xa9/models.py", "a/migrationsx/b.py"})
    EXPECT_FALSE(is_contract_file(no)) << no;

  EXPECT_TRUE(looks_public("a.go", "Start", "func Start() {"));
  EXPECT_FALSE(looks_public("a.go", "start", "func start() {"));
  // In Go a capital first letter exports a name, but this rule knows only ASCII capitals, so an
  // accented capital counts as not public.
  EXPECT_FALSE(looks_public("a.go", "Élan", "func Élan() {"));
  EXPECT_TRUE(looks_public("a.rs", "f", "pub fn f() {"));
  EXPECT_FALSE(looks_public("a.rs", "f", "pub(crate) fn f() {"));
  EXPECT_TRUE(looks_public("a.js", "f", "module.exports = f"));
  // The qualifier is the file's name without its extension, joined by "::" or a dot. A bare run()
  // could belong to any module and is not enough.
  EXPECT_TRUE(mentions_module_qualified_name("run", "x = tools::run(1)", "src/tools.rs"));
  EXPECT_TRUE(mentions_module_qualified_name("run", "tools.run()", "pkg/tools.py"));
  EXPECT_FALSE(mentions_module_qualified_name("run", "run()", "pkg/tools.py"));
}

TEST(ImpactRules, DecoratorRegistrations) {
  // Decorators that register nothing, such as staticmethod, are passed over until one does.
  EXPECT_EQ(decorator_registration("@staticmethod\n@app.route('/x')\ndef f(): pass\n"), "app.route");
  EXPECT_EQ(decorator_registration("@pytest.mark.slow\ndef f(): pass\n"), std::nullopt);
  EXPECT_EQ(decorator_registration("@property\n\n@celery.task\ndef f(): pass\n"), "celery.task");
  // A comment between decorators ends the scan, whereas the blank line in the check before does
  // not.
  EXPECT_EQ(decorator_registration("@property\n# note\n@celery.task\ndef f(): pass\n"), std::nullopt);
  EXPECT_EQ(decorator_registration("def f(): pass\n"), std::nullopt);
}

TEST(ImpactRules, TraitOfAnIndentedRustMethod) {
  struct Case {
    const char* header;
    std::optional<std::string> trait;
  };
  // Generic parameters are skipped first, and the ">" of "->" inside them must not close the list.
  // Of a path such as fmt::Display the last part is kept. A trait's own header gives its own name,
  // not its bound, and a plain impl gives none.
  for (const Case& c : {Case{"impl<T: Clone> Store<T> for Cache<T> {", "Store"},
                        Case{"impl fmt::Display for Point {", "Display"}, Case{"pub trait Shape: Debug {", "Shape"},
                        Case{"impl<F: Fn() -> u8> Handler for X {", "Handler"},
                        Case{"unsafe impl Send for X {", "Send"}, Case{"impl Point {", std::nullopt}}) {
    const std::string text = std::string("// file\n") + c.header + "\n    fn area(&self) -> f64 {\n        1.0\n    }\n}\n";
    EXPECT_EQ(enclosing_trait_name(text, 3), c.trait) << c.header;
  }
  EXPECT_EQ(enclosing_trait_name("fn top() {}\n", 1), std::nullopt);
  // The method has no indentation, so it is taken for a top-level function although an impl stands
  // above it.
  EXPECT_EQ(enclosing_trait_name("impl T for X {\nfn f() {}\n}\n", 2), std::nullopt);
  EXPECT_EQ(dispatch_note("Store"),
            "implements `Store`; calls through `dyn Store` or a generic bound are not resolved");
}

}  // namespace
}  // namespace quorvel
