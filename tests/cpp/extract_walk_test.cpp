// Fragment extraction over real grammars: kinds, labels, container headers,
// decorators and exports, body chunks, Kotlin declarations and the depth cap.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <memory>
#include <string>
#include <vector>

#include "languages/languages.h"
#include "languages/languages_internal.h"
#include "parsers/extract.h"
#include "parsers/extract_internal.h"
#include "parsers/grammars.h"

namespace quorvel {
namespace {

// Parses snippets with real grammars and checks the fragments that the walk produces, down to
// their order and line ranges. Parsed owns the parser and tree for one run, and walk sets the
// language, parses, walks from the root and renders the fragments as strings, checking on the way
// that the context's two result lists agree. Most tests are one snippet and one expected list,
// with long_function generating sources too long to write out. The last test needs no parser and
// checks the mapping from node kind names to labels directly.
struct Parsed {
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser{ts_parser_new(), ts_parser_delete};
  // Starts empty and is filled once the parser has a language. Being declared after the parser, it
  // is destroyed before it.
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree{nullptr, ts_tree_delete};
};

// Walks `source` with the row and grammar of `spec_name`; returns
// "kind label start-end" per fragment.
std::vector<std::string> walk(const char* spec_name, const std::string& source,
                              std::vector<Fragment>* out = nullptr) {
  const LanguageSpec* spec = language_spec_by_name(spec_name);
  const TSLanguage* grammar = grammar_for_name(spec_name);
  // The recorded failure matters because an empty list is a valid result, and one test expects
  // exactly that. Without it, a missing grammar would look like a snippet with no fragments.
  if (!spec || !grammar) {
    ADD_FAILURE() << "no row or grammar for " << spec_name;
    return {};
  }
  Parsed p;
  // The fatal ASSERT macros work only in functions returning void, so a helper that returns a list
  // has to use EXPECT.
  EXPECT_TRUE(ts_parser_set_language(p.parser.get(), grammar));
  p.tree.reset(ts_parser_parse_string(p.parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())));
  WalkContext ctx(source, make_shared_text("f"), *spec);
  walk_fragments(ctx, ts_tree_root_node(p.tree.get()), 0);
  // covered runs parallel to fragments, with one line range per fragment at the same index. The
  // sizes are compared first because the loop below indexes both lists with the same i.
  EXPECT_EQ(ctx.fragments.size(), ctx.covered.size());
  std::vector<std::string> got;
  for (size_t i = 0; i < ctx.fragments.size(); ++i) {
    const Fragment& f = ctx.fragments[i];
    EXPECT_EQ(ctx.covered[i], std::make_pair(f.start_line(), f.end_line()));
    got.push_back(std::string(fragment_kind_text(f.kind)) + " " + f.label.value_or("-") + " " +
                  std::to_string(f.start_line()) + "-" + std::to_string(f.end_line()));
  }
  // This comes last because it empties the context's list, which the loop above still reads. The
  // strings in got are copies and are not affected.
  if (out) *out = std::move(ctx.fragments);
  return got;
}

using Lines = std::vector<std::string>;

// The header ends on the line before the first method, so the docstring stays with the class.
TEST(ExtractWalk, PythonClassIsReducedToItsHeader) {
  const std::string src =
      "class Service:\n"            // 1
      "    \"\"\"Docs.\"\"\"\n"     // 2
      "    def a(self):\n"          // 3
      "        return 1\n"          // 4
      "\n"                          // 5
      "    limit = 3\n"             // 6
      "\n"                          // 7
      "\n"                          // 8
      "\n"                          // 9
      "    def b(self):\n"          // 10
      "        return 2\n"          // 11
      "\n\n\n\n\n\n\n\n"            // 12-19
      "    def c(self):\n"          // 20
      "        return 3\n";         // 21
  EXPECT_EQ(walk("python", src), (Lines{"class Service 1-2", "function a 3-4", "function b 10-11", "function c 20-21"}));
}

TEST(ExtractWalk, PythonDecoratorsBelongToTheFunction) {
  const std::string src =
      "import x\n"
      "@app.route('/')\n"
      "@login_required\n"
      "def index():\n"
      "    def inner():\n"
      "        pass\n"
      "    return inner\n"
      "\n"
      "@dataclass\n"
      "class Point:\n"
      "    x: int\n";
  EXPECT_EQ(walk("python", src), (Lines{"function index 2-7", "function inner 5-6", "class Point 9-11"}));
}

// A nested class that ends its outer class ends on the outer class's last
// line; it is a fragment of its own all the same, and a decorated container
// still gives one header, not one for the wrapper and one for the class.
TEST(ExtractWalk, PythonNestedClassClosingItsClass) {
  const std::string src =
      "class Model(Base):\n"           // 1
      "    name = 1\n"                 // 2
      "\n"                             // 3
      "    def save(self):\n"          // 4
      "        return 1\n"             // 5
      "\n"                             // 6
      "    class Meta:\n"              // 7
      "        ordering = ['name']\n"  // 8
      "\n"                             // 9
      "@dataclass\n"                   // 10
      "class Config:\n"                // 11
      "    name: str = 'x'\n"          // 12
      "\n"                             // 13
      "    @dataclass\n"               // 14
      "    class Limits:\n"            // 15
      "        size: int = 1\n"        // 16
      "\n"                             // 17
      "        class Unit:\n"          // 18
      "            kind = 'b'\n";      // 19
  EXPECT_EQ(walk("python", src), (Lines{"class Model 1-3", "function save 4-5", "class Meta 7-8", "class Config 10-13",
                                        "class Limits 14-17", "class Unit 18-19"}));
}

TEST(ExtractWalk, CDeclaratorsAreUnwrappedToTheName) {
  const std::string src =
      "static char *copy_name(const char *src) {\n"
      "  return strdup(src);\n"
      "}\n"
      "struct point { int x; int y; };\n"
      "int (*handler)(int);\n";
  // The name sits below pointer, function and parenthesis declarators, and the label has to come
  // from the innermost one. For the first function that is copy_name rather than its parameter
  // src, and for the function pointer it is handler.
  EXPECT_EQ(walk("c", src), (Lines{"function copy_name 1-3", "struct point 4-4", "declaration handler 5-5"}));
}

TEST(ExtractWalk, JavaScriptMembersVariablesAndExports) {
  const std::string src =
      "const api = {\n"                            // 1
      "  fetchUser: async (id) => {\n"             // 2
      "    return get(id);\n"                      // 3
      "  },\n"                                     // 4
      "  'save': function () { return 1; },\n"     // 5
      "};\n"                                       // 6
      "const add = (a, b) => a + b;\n"             // 7
      "export function main() {\n"                 // 8
      "  return add(1, 2);\n"                      // 9
      "}\n";                                       // 10
  // An arrow function under a plain key becomes a function named after the key, while the function
  // under the quoted key 'save' gives no fragment of its own. A variable keeps its full range, so
  // api stays 1-6 around fetchUser. For add, only the variable is reported, not the arrow function
  // inside it.
  EXPECT_EQ(walk("javascript", src),
            (Lines{"variable api 1-6", "function fetchUser 2-4", "variable add 7-7", "function main 8-10"}));
}

TEST(ExtractWalk, TypeScriptKinds) {
  const std::string src =
      "export interface Shape {\n  area(): number;\n}\n"
      "type Id = string;\n"
      "enum Color { Red, Green }\n"
      "export class Circle implements Shape {\n"
      "  constructor(private r: number) {}\n"
      "  area(): number { return 3 * this.r; }\n"
      "}\n";
  EXPECT_EQ(walk("typescript", src), (Lines{"interface Shape 1-3", "type Id 4-4", "enum Color 5-5",
                                            "class Circle 6-6", "function constructor 7-7", "function area 8-8"}));
}

TEST(ExtractWalk, GoAndRustKinds) {
  // Go's type and const declarations come out without a label, while functions and methods carry
  // their names. Get is labelled without its receiver type.
  EXPECT_EQ(walk("go",
                 "package p\n"
                 "type T struct{ A int }\n"
                 "const N = 3\n"
                 "func (t T) Get() int {\n\treturn t.A\n}\n"
                 "func Free() {}\n"),
            (Lines{"type - 2-2", "declaration - 3-3", "function Get 4-6", "function Free 7-7"}));
  EXPECT_EQ(walk("rust",
                 "pub struct S { a: i32 }\n"
                 "impl S {\n"
                 "    pub fn get(&self) -> i32 { self.a }\n"
                 "}\n"
                 "trait T { fn f(&self); }\n"
                 "mod m {}\n"
                 "macro_rules! mac { () => {} }\n"),
            (Lines{"struct S 1-1", "impl S 2-2", "function get 3-3", "interface T 5-5", "definition m 6-6",
                   "function mac 7-7"}));
}

TEST(ExtractWalk, JavaConstructorIsAStruct) {
  // The constructor's node kind, constructor_declaration, maps to "struct", as the table in
  // KindLabels also states. TypeScript's constructor is reported as a function instead, since it
  // is parsed as a method_definition.
  EXPECT_EQ(walk("java",
                 "class A {\n"
                 "  A(int x) {\n"
                 "    this.x = x;\n"
                 "  }\n"
                 "  void run() {}\n"
                 "}\n"),
            (Lines{"class A 1-1", "struct A 2-4", "function run 5-5"}));
}

TEST(ExtractWalk, SwiftClassWithoutNestedKindsIsWhole) {
  // Stored properties give no fragments in this row, so nothing cuts the class short and it keeps
  // all four lines.
  EXPECT_EQ(walk("swift",
                 "class Box {\n"
                 "  var value: Int = 0\n"
                 "  let name = \"b\"\n"
                 "}\n"),
            (Lines{"class Box 1-4"}));
}

std::string long_function(const char* name, int statements, int lines_each) {
  std::string src = "def " + std::string(name) + "(request):\n";  // line 1
  for (int s = 0; s < statements; ++s) {
    src += "    x" + std::to_string(s) + " = call(\n";
    // Writes lines_each - 2 argument lines; together with the opening and closing lines, a
    // statement of seven lines has five of them.
    for (int l = 1; l < lines_each - 1; ++l) src += "        arg,\n";
    src += "    )\n";
  }
  return src;
}

TEST(ExtractWalk, LongFunctionsAreChunkedAlongStatements) {
  // Twelve statements of seven lines: lines 2-85 of the body.
  std::vector<Fragment> fs;
  const Lines got = walk("python", long_function("handle", 12, 7), &fs);
  // Fatal on purpose: got[0] and got.begin() + 1 below are undefined on an empty list.
  ASSERT_FALSE(got.empty());
  // The function keeps its full range, and the chunks are added after it. Two statements make 14
  // lines and a third would make 21, over the limit of 20, so the first chunk is 2-15. The number
  // in brackets is the chunk's start line.
  EXPECT_EQ(got[0], "function handle 1-85");
  // Chunks of at most 20 lines along statement boundaries (2-15, 16-29, ...).
  EXPECT_EQ(Lines(got.begin() + 1, got.end()),
            (Lines{"chunk handle[2] 2-15", "chunk handle[16] 16-29", "chunk handle[30] 30-43",
                   "chunk handle[44] 44-57", "chunk handle[58] 58-71", "chunk handle[72] 72-85"}));
  // A forty-line function whose body is one statement is not chunked.
  EXPECT_EQ(walk("python", long_function("single", 1, 40)), (Lines{"function single 1-41"}));
}

TEST(ExtractWalk, KotlinDeclarations) {
  const std::string src =
      "class Account(val id: Int) {\n"                      // 1
      "    constructor(name: String) : this(0) {}\n"        // 2
      "    var balance: Int = 0\n"                          // 3
      "        get() = field\n"                             // 4
      "        set(value) {\n"                              // 5
      "            field = value\n"                         // 6
      "        }\n"                                         // 7
      "    companion object {\n"                            // 8
      "        fun create(): Account = Account(1)\n"        // 9
      "    }\n"                                             // 10
      "    fun total(): Int {\n"                            // 11
      "        val local = 3\n"                             // 12
      "        return local\n"                              // 13
      "    }\n"                                             // 14
      "}\n"                                                 // 15
      "interface Store\n";                                  // 16
  std::vector<Fragment> fs;
  const Lines got = walk("kotlin", src, &fs);
  EXPECT_EQ(got, (Lines{"class Account 1-1", "function Account 2-2", "property balance 3-7", "class Companion 8-8",
                        "function create 9-9", "function total 11-14", "interface Store 16-16"}));
}

TEST(ExtractWalk, MarkupAndDataKindsAreDefinitions) {
  EXPECT_EQ(walk("json", "{\n  \"a\": 1,\n  \"b\": {\"c\": 2}\n}\n"),
            (Lines{"definition - 2-2", "definition - 3-3"}));  // "c" shares label and end line with "b"
  EXPECT_EQ(walk("css", "a { color: red; }\n@media print {\n  b { x: y; }\n}\n"),
            (Lines{"definition - 1-1", "definition - 2-4", "definition - 3-3"}));
}

TEST(ExtractWalk, DepthIsCappedAndDeepTreesAreSafe) {
  // A pair 600 levels down is not visited; one 400 levels down is.
  auto nested = [](int levels) {
    // The text has four lines: "top" on 1, "x" with the opening brackets on 2, "deep" on 3 and the
    // closing brackets on 4. The line breaks keep "deep" from ending on the same line as "x",
    // where it would be folded into it and the depth limit could not be observed.
    std::string text = "{\"top\": 1,\n\"x\": ";
    text += std::string(static_cast<size_t>(levels), '[');
    text += "\n{\"deep\": 2}\n";
    text += std::string(static_cast<size_t>(levels), ']');
    return text + "}\n";
  };
  EXPECT_EQ(walk("json", nested(600)), (Lines{"definition - 1-1", "definition - 2-4"}));
  EXPECT_EQ(walk("json", nested(400)), (Lines{"definition - 1-1", "definition - 2-4", "definition - 3-3"}));
  // Very deep nesting neither recurses nor visits below the cap.
  std::string very_deep(50000, '[');
  // Arrays alone contain no key and value pair, so an empty result is expected here. What the case
  // adds is that 50000 levels are walked without exhausting the stack.
  very_deep += std::string(50000, ']') + "\n";
  EXPECT_TRUE(walk("json", very_deep).empty());
}

TEST(ExtractWalk, KindLabels) {
  // Where a kind name contains several telling words, the more specific one decides:
  // enum_type_definition is an enum, not a type, and record_declaration a record, not a
  // declaration. Some results cannot be read off the name, such as type_synomym giving
  // "definition" and category_interface giving "class". A name that is not recognised falls back
  // to "definition", as something_else shows.
  const std::pair<const char*, const char*> rows[] = {
      {"function_definition", "function"},   {"class_definition", "class"},
      {"method_definition", "function"},     {"variable_declarator", "variable"},
      {"interface_declaration", "interface"}, {"type_alias_declaration", "type"},
      {"enum_declaration", "enum"},          {"type_declaration", "type"},
      {"const_declaration", "declaration"},  {"impl_item", "impl"},
      {"trait_item", "interface"},           {"mod_item", "definition"},
      {"macro_definition", "function"},      {"constructor_declaration", "struct"},
      {"property_declaration", "property"},  {"record_declaration", "record"},
      {"newtype", "enum"},                   {"instance", "declaration"},
      {"signature", "declaration"},          {"type_synomym", "definition"},
      {"data_type", "definition"},           {"interface_type_definition", "interface"},
      {"enum_type_definition", "enum"},      {"object_type_definition", "type"},
      {"model_declaration", "record"},       {"generator_declaration", "record"},
      {"extension_declaration", "declaration"}, {"mixin_declaration", "interface"},
      {"element", "definition"},             {"block_mapping_pair", "definition"},
      {"block", "definition"},               {"rule", "definition"},
      {"rule_set", "definition"},            {"closure", "function"},
      {"list_lit", "definition"},            {"call", "definition"},
      {"singleton_method", "function"},      {"inherit", "declaration"},
      {"binding", "variable"},               {"let_binding", "variable"},
      {"function_def", "function"},          {"if_condition", "definition"},
      {"import_statement", "definition"},    {"category_interface", "class"},
      {"something_else", "definition"},
  };
  // The kind is streamed so that a failure names the row, as the compared labels repeat across
  // many of them.
  for (const auto& [kind, label] : rows) EXPECT_EQ(kind_label_for_kind(kind), label) << kind;
}

}  // namespace
}  // namespace quorvel
