/*
 * Maps file paths, extensions and first bytes of content to languages, and languages to the
 * tree-sitter node kinds that matter in them. Two vocabularies live side by side: the rows of
 * kLanguageSpecs, which carry extensions and node kinds, and a wider set of plain language names
 * reached by file name or extension. Content is looked at just where the path leaves doubt, and a
 * finding from content overrides the path. Extension sets and node kind labels follow at the end.
 * Keys are matched exactly, so extensions must arrive lower-case and with their dot.
 */
#include "languages/languages.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "languages/languages_internal.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {
namespace {

using SV = std::string_view;

// ---- The tree-sitter language rows ----

constexpr SV kPythonExt[] = {".py", ".pyw", ".pyi"};
// Node kind names are compared letter for letter with the names that the grammar gives, so an
// entry has to be spelled as the grammar spells it, after the aliases further down.
constexpr SV kPythonKinds[] = {"function_definition", "class_definition", "decorated_definition"};
constexpr SV kJsExt[] = {".js", ".mjs", ".cjs"};
constexpr SV kJsxExt[] = {".jsx"};
// In const f = () => 1 the variable_declarator contains the arrow_function, so both the outer and
// the inner node have a listed kind.
constexpr SV kJsKinds[] = {"function_declaration", "generator_function_declaration", "class_declaration",
                           "method_definition",    "arrow_function",                 "variable_declarator"};
constexpr SV kTsExt[] = {".ts", ".mts", ".cts"};
constexpr SV kTsxExt[] = {".tsx"};
constexpr SV kTsKinds[] = {"function_declaration",   "generator_function_declaration", "class_declaration",
                           "method_definition",      "arrow_function",                 "interface_declaration",
                           "type_alias_declaration", "enum_declaration",               "variable_declarator"};
constexpr SV kGoExt[] = {".go"};
constexpr SV kGoKinds[] = {"function_declaration", "method_declaration", "type_declaration", "const_declaration",
                           "var_declaration"};
constexpr SV kRustExt[] = {".rs"};
constexpr SV kRustKinds[] = {"function_item", "impl_item",   "struct_item", "enum_item",        "trait_item",
                             "mod_item",      "const_item",  "static_item", "macro_definition", "type_item"};
constexpr SV kJavaExt[] = {".java"};
constexpr SV kJavaKinds[] = {"method_declaration", "class_declaration", "interface_declaration", "enum_declaration",
                             "constructor_declaration"};
// Plain .h belongs to the C row alone. A header reaches the C++ row when detect_language finds C++
// constructs in its text.
constexpr SV kCExt[] = {".c", ".h"};
constexpr SV kCKinds[] = {"function_definition", "struct_specifier", "enum_specifier", "declaration",
                          "type_definition"};
constexpr SV kCppExt[] = {".cpp", ".cc", ".cxx", ".hpp", ".hh", ".hxx", ".c++", ".h++", ".ipp", ".tpp"};
constexpr SV kCppKinds[] = {"function_definition", "class_specifier", "struct_specifier",  "enum_specifier",
                            "declaration",         "type_definition", "using_declaration", "alias_declaration"};
constexpr SV kRubyExt[] = {".rb", ".rake", ".gemspec"};
constexpr SV kRubyKinds[] = {"method", "class", "module", "singleton_method"};
constexpr SV kCSharpExt[] = {".cs"};
constexpr SV kCSharpKinds[] = {"method_declaration", "class_declaration",   "interface_declaration",
                               "struct_declaration", "enum_declaration",    "record_declaration",
                               "property_declaration", "constructor_declaration"};
constexpr SV kPhpExt[] = {".php", ".phtml", ".php3", ".php4", ".php5", ".php7", ".phps"};
constexpr SV kPhpKinds[] = {"function_definition",   "method_declaration", "class_declaration",
                            "interface_declaration", "trait_declaration",  "enum_declaration"};
constexpr SV kScalaExt[] = {".scala", ".sc"};
constexpr SV kScalaKinds[] = {"class_definition", "object_definition", "trait_definition", "function_definition",
                              "function_declaration"};
constexpr SV kSwiftExt[] = {".swift"};
constexpr SV kSwiftKinds[] = {"class_declaration", "protocol_declaration", "function_declaration",
                              "protocol_function_declaration"};
constexpr SV kKotlinExt[] = {".kt", ".kts"};
constexpr SV kKotlinKinds[] = {"class_declaration",     "object_declaration",   "companion_object",
                               "function_declaration",  "secondary_constructor", "property_declaration",
                               "type_alias"};
// Zsh and Ksh scripts share the Bash row here, while the extension table below calls .zsh a
// language of its own.
constexpr SV kBashExt[] = {".sh", ".bash", ".zsh", ".ksh"};
constexpr SV kBashKinds[] = {"function_definition"};
// Scss and Less files use the css row, though the extension table names them separately.
constexpr SV kCssExt[] = {".css", ".scss", ".less"};
constexpr SV kCssKinds[] = {"rule_set", "media_statement", "keyframes_statement", "import_statement"};
constexpr SV kHaskellExt[] = {".hs", ".lhs"};
constexpr SV kHaskellKinds[] = {"function", "type_synomym", "newtype", "data_type", "class", "instance",
                                "signature"};
constexpr SV kElixirExt[] = {".ex", ".exs"};
// Elixir has no definition nodes: def and defmodule are macro calls, so they appear in the tree as
// ordinary calls. The kind alone therefore does not tell a definition from any other call.
constexpr SV kElixirKinds[] = {"call"};
constexpr SV kLuaExt[] = {".lua"};
constexpr SV kLuaKinds[] = {"function_declaration", "function_definition"};
// Lower-case is enough for files ending in .R, since language_spec_for_path lowers the extension
// before it looks here.
constexpr SV kRExt[] = {".r"};
constexpr SV kRKinds[] = {"function_definition"};
constexpr SV kOcamlExt[] = {".ml"};
constexpr SV kOcamlKinds[] = {"let_binding", "type_definition", "module_definition", "module_type_definition",
                              "value_definition"};
// Interfaces have a grammar of their own: specifications instead of
// definitions (val, external, and types, modules and exceptions).
constexpr SV kOcamlInterfaceExt[] = {".mli"};
constexpr SV kOcamlInterfaceKinds[] = {"value_specification", "external",          "type_definition",
                                       "module_definition",   "module_type_definition", "exception_definition"};
constexpr SV kErlangExt[] = {".erl", ".hrl"};
constexpr SV kErlangKinds[] = {"function_clause", "type_spec", "attribute"};
constexpr SV kJuliaExt[] = {".jl"};
constexpr SV kJuliaKinds[] = {"function_definition", "short_function_definition", "macro_definition",
                              "struct_definition",   "abstract_definition",       "module_definition"};
constexpr SV kZigExt[] = {".zig"};
constexpr SV kZigKinds[] = {"function_declaration", "test_declaration", "variable_declaration",
                            "struct_declaration",   "enum_declaration", "union_declaration"};
constexpr SV kClojureExt[] = {".clj", ".cljs", ".cljc"};
// Clojure forms such as (defn f [x] x) are lists like any other, so a list is the sole kind to go
// by.
constexpr SV kClojureKinds[] = {"list_lit"};
constexpr SV kNixExt[] = {".nix"};
constexpr SV kNixKinds[] = {"binding", "inherit"};
constexpr SV kGroovyExt[] = {".groovy", ".gradle"};
constexpr SV kGroovyKinds[] = {"method_declaration", "class_declaration", "closure"};
constexpr SV kObjcExt[] = {".m", ".mm"};
constexpr SV kObjcKinds[] = {"class_interface",      "class_implementation", "method_declaration",
                             "protocol_declaration", "category_interface",   "category_implementation"};
constexpr SV kDartExt[] = {".dart"};
constexpr SV kDartKinds[] = {"class_declaration", "function_signature",    "method_signature",
                             "enum_declaration",  "extension_declaration", "mixin_declaration"};
constexpr SV kGraphqlExt[] = {".graphql", ".gql"};
constexpr SV kGraphqlKinds[] = {"object_type_definition",       "interface_type_definition",
                                "enum_type_definition",         "input_object_type_definition",
                                "union_type_definition",        "scalar_type_definition"};
constexpr SV kPrismaExt[] = {".prisma"};
constexpr SV kPrismaKinds[] = {"model_declaration", "enum_declaration", "type_declaration", "generator_declaration",
                               "datasource_declaration"};
constexpr SV kSvelteExt[] = {".svelte"};
constexpr SV kSvelteKinds[] = {"script_element", "style_element", "element"};
constexpr SV kHclExt[] = {".tf", ".hcl"};
constexpr SV kHclKinds[] = {"block"};
// A .vue file is handled by the html row, while the extension table names its language vue.
constexpr SV kHtmlExt[] = {".html", ".htm", ".vue"};
constexpr SV kHtmlKinds[] = {"element", "script_element", "style_element"};
constexpr SV kJsonExt[] = {".json"};
constexpr SV kJsonKinds[] = {"pair"};
constexpr SV kYamlExt[] = {".yaml", ".yml"};
constexpr SV kYamlKinds[] = {"block_mapping_pair"};
// CMakeLists.txt is not covered by this extension; it gets to the cmake row through
// kFilenameLanguages.
constexpr SV kCmakeExt[] = {".cmake"};
constexpr SV kCmakeKinds[] = {"function_def", "macro_def", "if_condition", "foreach_loop"};
// A file named Makefile has no extension to match, so it comes to the make row by its name in
// language_spec_for_path.
constexpr SV kMakeExt[] = {".mk"};
constexpr SV kMakeKinds[] = {"rule"};

// Where the pinned grammars name the table's kinds differently.
// Julia: f(x) = x parses as an assignment with a call on its left.
constexpr KindAlias kJuliaAliases[] = {{"assignment", "short_function_definition", AliasWhen::DefinesCall}};
// Objective-C: a category is a class interface or implementation with a
// category field; a method's body is a method_definition.
constexpr KindAlias kObjcAliases[] = {
    {"class_interface", "category_interface", AliasWhen::HasCategoryField},
    {"class_implementation", "category_implementation", AliasWhen::HasCategoryField},
    {"method_definition", "method_declaration"}};
// Dart calls a class declaration class_definition.
constexpr KindAlias kDartAliases[] = {{"class_definition", "class_declaration"}};
// Erlang has spec (and callback) for type specs, and one kind per attribute.
constexpr KindAlias kErlangAliases[] = {
    {"spec", "type_spec"},
    {"callback", "type_spec"},
    {"module_attribute", "attribute"},
    {"behaviour_attribute", "attribute"},
    {"export_attribute", "attribute"},
    {"import_attribute", "attribute"},
    {"export_type_attribute", "attribute"},
    {"export_record_attribute", "attribute"},
    {"import_record_attribute", "attribute"},
    {"optional_callbacks_attribute", "attribute"},
    {"compile_options_attribute", "attribute"},
    {"file_attribute", "attribute"},
    {"deprecated_attribute", "attribute"},
    {"feature_attribute", "attribute"},
    {"record_decl", "attribute"},
    {"type_alias", "attribute"},
    {"opaque", "attribute"},
    {"nominal", "attribute"},
    {"wild_attribute", "attribute"}};

// Lookups scan from the top and take the first hit. No extension or name is repeated at present,
// so order does not matter; a row that repeated an extension would be hidden by the earlier one.
// Names here can differ from the general vocabulary: .cs is c_sharp here and csharp there, .m is
// objc here and objectivec there. Rows that stop after the kinds take the defaults for aliases and
// fallback name.
constexpr LanguageSpec kLanguageSpecs[] = {
    {"python", kPythonExt, kPythonKinds},
    {"javascript", kJsExt, kJsKinds},
    {"jsx", kJsxExt, kJsKinds},
    {"typescript", kTsExt, kTsKinds},
    {"tsx", kTsxExt, kTsKinds},
    {"go", kGoExt, kGoKinds},
    {"rust", kRustExt, kRustKinds},
    {"java", kJavaExt, kJavaKinds},
    {"c", kCExt, kCKinds},
    {"cpp", kCppExt, kCppKinds},
    {"ruby", kRubyExt, kRubyKinds},
    {"c_sharp", kCSharpExt, kCSharpKinds},
    {"php", kPhpExt, kPhpKinds},
    {"scala", kScalaExt, kScalaKinds},
    {"swift", kSwiftExt, kSwiftKinds},
    {"kotlin", kKotlinExt, kKotlinKinds},
    {"bash", kBashExt, kBashKinds},
    {"css", kCssExt, kCssKinds},
    {"haskell", kHaskellExt, kHaskellKinds},
    {"elixir", kElixirExt, kElixirKinds},
    {"lua", kLuaExt, kLuaKinds},
    {"r", kRExt, kRKinds},
    {"ocaml", kOcamlExt, kOcamlKinds},
    {"ocaml_interface", kOcamlInterfaceExt, kOcamlInterfaceKinds},
    {"erlang", kErlangExt, kErlangKinds, kErlangAliases, FallbackName::ErlangFields},
    {"julia", kJuliaExt, kJuliaKinds, kJuliaAliases, FallbackName::JuliaSignature},
    {"zig", kZigExt, kZigKinds},
    {"clojure", kClojureExt, kClojureKinds},
    {"nix", kNixExt, kNixKinds},
    {"groovy", kGroovyExt, kGroovyKinds},
    {"objc", kObjcExt, kObjcKinds, kObjcAliases, FallbackName::IdentifierChild},
    {"dart", kDartExt, kDartKinds, kDartAliases, FallbackName::IdentifierChild},
    {"graphql", kGraphqlExt, kGraphqlKinds},
    {"prisma", kPrismaExt, kPrismaKinds},
    {"svelte", kSvelteExt, kSvelteKinds},
    {"hcl", kHclExt, kHclKinds},
    {"html", kHtmlExt, kHtmlKinds},
    {"json", kJsonExt, kJsonKinds},
    {"yaml", kYamlExt, kYamlKinds},
    {"cmake", kCmakeExt, kCmakeKinds},
    {"make", kMakeExt, kMakeKinds},
};

// ---- The general vocabulary: file names and extensions ----

struct NameLanguage {
  // A lower-case file name, a dotted extension or an interpreter name, depending on the table.
  SV key;
  SV language;
};

// Keys are whole file names in lower case, because callers lower the name first. A hit here comes
// before the extension in language_for_path, which is why cmakelists.txt is cmake and not text.
// BUILD and WORKSPACE are absent, since their case matters and language_for_path tests them
// itself.
constexpr NameLanguage kFilenameLanguages[] = {
    {"makefile", "makefile"},         {"gnumakefile", "makefile"},
    {"dockerfile", "dockerfile"},     {"containerfile", "dockerfile"},
    {"vagrantfile", "ruby"},          {"gemfile", "ruby"},
    {"rakefile", "ruby"},             {"guardfile", "ruby"},
    {"brewfile", "ruby"},             {"podfile", "ruby"},
    {"cmakelists.txt", "cmake"},      {"justfile", "just"},
    {".bashrc", "bash"},              {".bash_profile", "bash"},
    {".bash_aliases", "bash"},        {".profile", "bash"},
    {".zshrc", "zsh"},                {".zshenv", "zsh"},
    {".zprofile", "zsh"},             {".gitconfig", "gitconfig"},
    {".gitattributes", "gitattributes"}, {".gitignore", "gitignore"},
    {".dockerignore", "gitignore"},   {".quorvelignore", "gitignore"},
    {".env", "dotenv"},               {".editorconfig", "editorconfig"},
    {".npmrc", "ini"},                {".yarnrc", "yaml"},
    {".prettierrc", "json"},          {".eslintrc", "json"},
    {"package.json", "json"},         {"tsconfig.json", "json"},
    {"composer.json", "json"},        {"flake.lock", "json"},
    {"cargo.toml", "toml"},           {"pyproject.toml", "toml"},
    {"pipfile", "toml"},              {"go.mod", "gomod"},
    {"go.sum", "gosum"},              {"requirements.txt", "text"},
    {"procfile", "text"},             {"jenkinsfile", "groovy"},
    {"build.bazel", "bazel"},         {"workspace.bazel", "bazel"},
};

// Extensions (lower-case, dotted) and their languages, grouped by language.
constexpr NameLanguage kExtensionLanguages[] = {
    {".py", "python"}, {".pyw", "python"}, {".pyi", "python"},
    {".js", "javascript"}, {".mjs", "javascript"}, {".cjs", "javascript"},
    {".jsx", "jsx"},
    {".ts", "typescript"}, {".mts", "typescript"}, {".cts", "typescript"},
    {".tsx", "tsx"},
    {".json", "json"},
    {".yaml", "yaml"}, {".yml", "yaml"},
    {".toml", "toml"},
    {".md", "markdown"}, {".markdown", "markdown"}, {".mdx", "markdown"},
    {".html", "html"}, {".htm", "html"},
    {".css", "css"},
    {".scss", "scss"},
    {".less", "less"},
    {".xml", "xml"}, {".svg", "xml"},
    {".sh", "bash"}, {".bash", "bash"}, {".ksh", "bash"},
    {".zsh", "zsh"},
    {".fish", "fish"},
    {".ps1", "powershell"}, {".psm1", "powershell"}, {".psd1", "powershell"},
    {".bat", "batch"}, {".cmd", "batch"},
    {".c", "c"}, {".h", "c"},
    {".cpp", "cpp"}, {".cc", "cpp"}, {".cxx", "cpp"}, {".hpp", "cpp"}, {".hh", "cpp"}, {".hxx", "cpp"}, {".c++", "cpp"}, {".h++", "cpp"}, {".ipp", "cpp"}, {".tpp", "cpp"},
    {".cs", "csharp"},
    {".fs", "fsharp"}, {".fsi", "fsharp"}, {".fsx", "fsharp"},
    {".java", "java"},
    {".kt", "kotlin"}, {".kts", "kotlin"},
    {".scala", "scala"}, {".sc", "scala"},
    {".go", "go"},
    {".rs", "rust"},
    {".rb", "ruby"}, {".rake", "ruby"}, {".gemspec", "ruby"},
    {".php", "php"}, {".phtml", "php"}, {".php3", "php"}, {".php4", "php"}, {".php5", "php"}, {".php7", "php"}, {".phps", "php"},
    {".swift", "swift"},
    {".m", "objectivec"}, {".mm", "objectivec"},
    {".r", "r"},
    {".lua", "lua"},
    {".pl", "perl"}, {".pm", "perl"}, {".t", "perl"},
    {".ex", "elixir"}, {".exs", "elixir"},
    {".erl", "erlang"}, {".hrl", "erlang"},
    {".hs", "haskell"}, {".lhs", "haskell"},
    {".ml", "ocaml"}, {".mli", "ocaml"},
    {".clj", "clojure"}, {".cljs", "clojure"}, {".cljc", "clojure"},
    {".sql", "sql"},
    {".graphql", "graphql"}, {".gql", "graphql"},
    {".proto", "protobuf"},
    {".dockerfile", "dockerfile"},
    {".tf", "terraform"},
    {".hcl", "hcl"},
    {".vim", "vim"},
    {".el", "elisp"},
    {".lisp", "lisp"},
    {".scm", "scheme"},
    {".rkt", "racket"},
    {".zig", "zig"},
    {".nim", "nim"},
    {".v", "v"},
    {".sv", "systemverilog"},
    {".vhd", "vhdl"}, {".vhdl", "vhdl"},
    {".d", "d"},
    {".dart", "dart"},
    {".groovy", "groovy"}, {".gradle", "groovy"},
    {".jl", "julia"},
    {".ini", "ini"}, {".cfg", "ini"}, {".conf", "ini"},
    {".properties", "properties"},
    {".ada", "ada"},
    {".pas", "pascal"},
    {".f90", "fortran"}, {".f95", "fortran"},
    {".cob", "cobol"},
    {".asm", "asm"}, {".s", "asm"},
    {".adoc", "asciidoc"},
    {".tex", "latex"}, {".latex", "latex"}, {".sty", "latex"}, {".cls", "latex"}, {".bst", "latex"}, {".dtx", "latex"},
    {".rst", "rst"},
    {".txt", "text"}, {".log", "text"},
    {".diff", "diff"}, {".patch", "diff"},
    {".vue", "vue"},
    {".svelte", "svelte"},
    {".bib", "bibtex"},
    {".nix", "nix"},
    {".prisma", "prisma"},
    {".bzl", "bazel"},
    {".j2", "jinja"}, {".jinja", "jinja"}, {".jinja2", "jinja"},
    {".cmake", "cmake"},
    {".mk", "make"},
};

using NameMap = std::unordered_map<SV, SV>;

// Built on the first call and shared afterwards. Keys and values are views of string literals, so
// the map owns no text. emplace keeps the first entry for a key, so a repeated key further down
// the table would have no effect.
const NameMap& filename_languages() {
  static const Immortal<NameMap> map([] {
    NameMap m;
    for (const auto& e : kFilenameLanguages) m.emplace(e.key, e.language);
    return m;
  }());
  return *map;
}

// Built in the same way as filename_languages, with dotted extensions as keys.
const NameMap& extension_languages() {
  static const Immortal<NameMap> map([] {
    NameMap m;
    for (const auto& e : kExtensionLanguages) m.emplace(e.key, e.language);
    return m;
  }());
  return *map;
}

// Interpreters of "#!" lines and the languages they run.
constexpr NameLanguage kInterpreterLanguages[] = {
    {"sh", "bash"},   {"ksh", "bash"},     {"zsh", "bash"},       {"bash", "bash"},     {"dash", "bash"},
    {"ruby", "ruby"}, {"perl", "perl"},    {"node", "javascript"}, {"python", "python"},
};

// Limits how much of a file the header and .m patterns search, so a large file costs no more than
// a small one. Evidence after the first 4096 bytes is not seen.
constexpr size_t kSniffPrefixBytes = 4096;
// The interpreter has to be named within this many bytes; the rest of a longer first line is cut
// off.
constexpr size_t kInterpreterLineBytes = 128;

// Matches constructs at the start of a line that C does not have. Class Foo in lower-case keywords
// needs a colon or brace after its name, so "class Foo {" counts and the forward declaration
// "class Foo;" does not. \s also spans line ends, so a brace on the next line is found as well.
const LazyRegex kCppHeaderRegex(
    R"(^\s*(?:class\s+\w+\s*[:{]|namespace\s+\w+|template\s*<|using\s+namespace\b|(?:public|private|protected)\s*:))",
    kRegexMultiline);
// Signs that a .m file is Objective-C. #include is among them because it is a preprocessor line,
// which Matlab does not have.
const LazyRegex kObjcRegex(R"(^\s*(?:#import\b|#include\b|@interface\b|@implementation\b|@protocol\b))",
                           kRegexMultiline);
// Signs of Matlab at the start of a line: a function, a class definition, or the percent sign that
// opens a comment.
const LazyRegex kMatlabRegex(R"(^\s*(?:function\b|%|classdef\b))", kRegexMultiline);

// Returns a copy of the stored view, which stays valid because the text behind it is a literal.
std::optional<SV> lookup(const NameMap& map, SV key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool starts_with(SV s, SV prefix) { return s.substr(0, prefix.size()) == prefix; }

// The text after leading U+FEFF characters and then leading whitespace.
SV skip_bom_and_space(SV text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Decoding moves a copy of the position, so a first character that is not U+FEFF stays in the
    // text.
    size_t next = pos;
    if (next_code_point(text, next) != 0xFEFF) break;
    pos = next;
  }
  return trim_leading_whitespace(text.substr(pos));
}

// The language that a "#!" line names, if any.
std::optional<SV> interpreter_language(SV content) {
  SV head = utf8_prefix(content, kInterpreterLineBytes);
  SV line = head.substr(0, head.find('\n'));
  // With CRLF line ends the \r is left after the split at \n.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 2 || !starts_with(line, "#!")) return std::nullopt;
  std::vector<SV> tokens = split_whitespace(line.substr(2));
  if (tokens.empty()) return std::nullopt;
  SV program = tokens[0];
  // Keeps what follows the last slash: /usr/bin/python3 becomes python3.
  if (size_t slash = program.rfind('/'); slash != SV::npos) program = program.substr(slash + 1);
  // env starts the program named in its arguments, so the first word that is not an option is
  // taken: "#!/usr/bin/env -S node" gives node. With options alone, or nothing after env, there is
  // no answer.
  if (program == "env") {
    auto it = std::find_if(tokens.begin() + 1, tokens.end(), [](SV t) { return !starts_with(t, "-"); });
    if (it == tokens.end()) return std::nullopt;
    program = *it;
  }
  // Drops a version at the end: python3.11 loses 11, the dot and 3, and becomes python. A name
  // made of digits and dots alone ends up empty and gives none.
  while (!program.empty() && (program.back() == '.' || (program.back() >= '0' && program.back() <= '9'))) {
    program.remove_suffix(1);
  }
  if (program.empty()) return std::nullopt;
  for (const auto& e : kInterpreterLanguages) {
    if (e.key == program) return e.language;
  }
  return std::nullopt;
}

ExtensionSet make_set(std::initializer_list<SV> items) { return ExtensionSet(items.begin(), items.end()); }

// Takes pointers because an initializer_list cannot hold references. The sets are copied into the
// result, and the sources stay as they were.
ExtensionSet union_of(std::initializer_list<const ExtensionSet*> sets) {
  ExtensionSet out;
  for (const ExtensionSet* s : sets) out.insert(s->begin(), s->end());
  return out;
}

}  // namespace

// ---- LanguageSpec ----

bool LanguageSpec::has_extension(std::string_view dotted) const {
  // An exact comparison: "py" without the dot or ".PY" does not match.
  return std::find(extensions.begin(), extensions.end(), dotted) != extensions.end();
}

bool LanguageSpec::has_fragment_kind(std::string_view kind) const {
  return std::find(fragment_kinds.begin(), fragment_kinds.end(), kind) != fragment_kinds.end();
}

// The span points at the static table, so callers can keep it, and pointers to its rows, for the
// whole run.
std::span<const LanguageSpec> language_specs() { return kLanguageSpecs; }

// Expects a name from kLanguageSpecs, such as c_sharp, and gives nullptr for names known to the
// general vocabulary alone, such as dockerfile.
const LanguageSpec* language_spec_by_name(std::string_view name) {
  for (const LanguageSpec& spec : kLanguageSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Gives nullptr for an extension that no row lists, even if language_for_extension knows it, as
// with .toml.
const LanguageSpec* language_spec_for_extension(std::string_view dotted) {
  for (const LanguageSpec& spec : kLanguageSpecs) {
    if (spec.has_extension(dotted)) return &spec;
  }
  return nullptr;
}

// ---- Path pieces ----

std::optional<std::string_view> file_name_extension(std::string_view name) {
  // The last dot of ".." is at index 1, so without this test the name would pass below and yield
  // an empty extension.
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: .bashrc has none. archive.tar.gz gives
  // gz, and a name that ends in a dot gives an empty extension, which is not the same as none.
  if (dot == SV::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[n] is the first byte left out, and it exists because the text is longer than max_bytes.
  // If it is a continuation byte, the cut would split a character. For "abc€" and a limit of 4,
  // text[4] is the second byte of the euro sign, so n goes back to 3 and the result is "abc".
  size_t n = max_bytes;
  // Back off over continuation bytes (at most three for valid text).
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++i) --n;
  return text.substr(0, n);
}

// ---- Lookups ----

std::optional<std::string_view> language_for_extension(std::string_view dotted) {
  return lookup(extension_languages(), dotted);
}

// Tries the most specific evidence first: exact names, then the dotenv patterns, then the
// extension, then the Dockerfile prefix. Moving a step changes answers for names that fit more
// than one.
std::optional<std::string_view> language_for_path(std::string_view path) {
  auto raw_name = path_file_name(path);
  if (!raw_name) return std::nullopt;
  const std::string name = utf8_lossy(*raw_name);
  // Tested before the name is lowered, so a file called build or workspace is not taken for Bazel.
  if (name == "BUILD" || name == "WORKSPACE") return SV("bazel");
  const std::string lower = to_lower(name);
  if (auto lang = lookup(filename_languages(), lower)) return lang;
  // Covers .env.local as well as prod.env. It stands before the extension step, so .env.json is
  // dotenv and not json.
  if ((lower.size() >= 5 && starts_with(lower, ".env.")) ||
      (lower.size() >= 4 && lower.ends_with(".env"))) {
    return SV("dotenv");
  }
  if (auto ext = file_name_extension(name)) {
    // Puts back the dot that file_name_extension leaves out, as the table keys have it.
    std::string key(1, '.');
    key += to_lower(*ext);
    if (auto lang = language_for_extension(key)) return lang;
  }
  // Comes after the extension, so Dockerfile.dev, whose extension is unknown, is a Dockerfile,
  // while dockerfile.py stays Python.
  if (lower.size() >= 10 && starts_with(lower, "dockerfile")) return SV("dockerfile");
  return std::nullopt;
}

// Answers just when the content tells something that the path does not; none means that the path
// should decide. Three extensions are ambiguous enough to be checked, and a file with any other
// extension is settled at once, so a "#!" line in notes.txt is ignored.
std::optional<std::string_view> detect_language(std::string_view path, std::string_view content) {
  auto raw_name = path_file_name(path);
  const std::string name = raw_name ? utf8_lossy(*raw_name) : std::string();
  if (auto ext = raw_name ? file_name_extension(name) : std::nullopt) {
    const std::string lower = to_lower(*ext);
    // None leaves the header to the path, which says C.
    if (lower == "h") {
      if (kCppHeaderRegex->is_match(utf8_prefix(content, kSniffPrefixBytes))) return SV("cpp");
      return std::nullopt;
    }
    if (lower == "m") {
      SV prefix = utf8_prefix(content, kSniffPrefixBytes);
      // Objective-C signs are tested first and win, because a line that starts with a percent sign
      // could also occur inside an Objective-C file. None leaves the file to the path, which says
      // Objective-C.
      if (kObjcRegex->is_match(prefix)) return std::nullopt;
      if (kMatlabRegex->is_match(prefix)) return SV("matlab");
      return std::nullopt;
    }
    // Qt Linguist translation files are XML with the same extension as TypeScript. They are told
    // by how the text starts, once byte order marks and whitespace are skipped.
    if (lower == "ts") {
      SV rest = skip_bom_and_space(content);
      if (starts_with(rest, "<?xml") || starts_with(rest, "<!DOCTYPE TS") || starts_with(rest, "<TS")) {
        return SV("xml");
      }
      return std::nullopt;
    }
    return std::nullopt;
  }
  // A file without an extension whose name is known, such as Makefile or .bashrc, needs no look at
  // its content. For the others the "#!" line is the last resort.
  if (language_for_path(path)) return std::nullopt;
  return interpreter_language(content);
}

const LanguageSpec* language_spec_for_path(std::string_view path) {
  // Searches the whole path, so the last dot may be in a directory name. For conf.d/run the key is
  // ".d/run", which matches no row because no listed extension contains a slash, and the file name
  // is tried next.
  size_t dot = path.rfind('.');
  if (dot != SV::npos) {
    if (const LanguageSpec* spec = language_spec_for_extension(to_lower_ascii(path.substr(dot)))) return spec;
  }
  auto raw_name = path_file_name(path);
  if (!raw_name) return nullptr;
  auto lang = lookup(filename_languages(), to_lower(utf8_lossy(*raw_name)));
  if (!lang) return nullptr;
  // The file name table says makefile where the row is called make. Other names are passed on
  // unchanged, and those without a row, such as gitignore, give nullptr.
  return language_spec_by_name(*lang == "makefile" ? SV("make") : *lang);
}

const LanguageSpec* language_spec_for_file(std::string_view path, std::string_view content) {
  // What the content says is final, even when it has no row: a Matlab .m file gives nullptr here
  // instead of falling back to the Objective-C row, whose grammar would not fit it.
  if (auto lang = detect_language(path, content)) return language_spec_by_name(*lang);
  return language_spec_for_path(path);
}

// ---- Extension sets ----

const ExtensionSet& python_extensions() {
  // Each of these sets is built on the first call and then returned by reference, so callers share
  // one object.
  static const Immortal<ExtensionSet> s(make_set({".py", ".pyi", ".pyw"}));
  return *s;
}
// Joins the extensions of the javascript, jsx, typescript and tsx rows. They are written out again
// here, so an extension added to one of those rows has to be added here too.
const ExtensionSet& js_ts_extensions() {
  static const Immortal<ExtensionSet> s(make_set({".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".mts", ".cts"}));
  return *s;
}
const ExtensionSet& go_extensions() {
  static const Immortal<ExtensionSet> s(make_set({".go"}));
  return *s;
}
const ExtensionSet& rust_extensions() {
  static const Immortal<ExtensionSet> s(make_set({".rs"}));
  return *s;
}
// Built from the array that the language row uses, so the two cannot drift apart. The Kotlin and
// Scala sets work alike.
const ExtensionSet& java_extensions() {
  static const Immortal<ExtensionSet> s(std::begin(kJavaExt), std::end(kJavaExt));
  return *s;
}
const ExtensionSet& kotlin_extensions() {
  static const Immortal<ExtensionSet> s(std::begin(kKotlinExt), std::end(kKotlinExt));
  return *s;
}
const ExtensionSet& scala_extensions() {
  static const Immortal<ExtensionSet> s(std::begin(kScalaExt), std::end(kScalaExt));
  return *s;
}
// Calling the other functions builds their sets first if need be, so the union does not depend on
// the order in which statics are set up.
const ExtensionSet& jvm_extensions() {
  static const Immortal<ExtensionSet> s(union_of({&java_extensions(), &kotlin_extensions(), &scala_extensions()}));
  return *s;
}
// Copies the JVM set and takes .sc out of the copy, which leaves .java, .kt, .kts and .scala. The
// shared set itself keeps .sc.
const ExtensionSet& jvm_class_source_extensions() {
  static const Immortal<ExtensionSet> s([] {
    ExtensionSet out = jvm_extensions();
    out.erase(".sc");
    return out;
  }());
  return *s;
}
// Adds .groovy to the class sources. The other Groovy extension, .gradle, stays out.
const ExtensionSet& jvm_test_naming_extensions() {
  static const Immortal<ExtensionSet> s([] {
    ExtensionSet out = jvm_class_source_extensions();
    out.insert(".groovy");
    return out;
  }());
  return *s;
}
// Covers C, C++ and Objective-C together, since they share .h headers and a file's extension alone
// does not always tell them apart.
const ExtensionSet& c_family_extensions() {
  static const Immortal<ExtensionSet> s(make_set({".c", ".h", ".cpp", ".hpp", ".cc", ".hh", ".cxx", ".hxx",
                                                   ".c++", ".h++", ".ipp", ".tpp", ".m", ".mm"}));
  return *s;
}
// Static, as this set and the next serve dotnet_extensions and have no users outside.
static const ExtensionSet& csharp_extensions() {
  static const Immortal<ExtensionSet> s(make_set({".cs"}));
  return *s;
}
static const ExtensionSet& fsharp_extensions() {
  static const Immortal<ExtensionSet> s(make_set({".fs", ".fsi", ".fsx"}));
  return *s;
}
const ExtensionSet& dotnet_extensions() {
  static const Immortal<ExtensionSet> s(union_of({&csharp_extensions(), &fsharp_extensions()}));
  return *s;
}
const ExtensionSet& ruby_extensions() {
  static const Immortal<ExtensionSet> s(make_set({".rb", ".rake", ".gemspec"}));
  return *s;
}
const ExtensionSet& php_extensions() {
  static const Immortal<ExtensionSet> s(make_set({".php", ".phtml", ".php3", ".php4", ".php5", ".php7", ".phps"}));
  return *s;
}
// Wider than the bash row: Fish and PowerShell are included, though no row in kLanguageSpecs
// covers them.
const ExtensionSet& shell_extensions() {
  static const Immortal<ExtensionSet> s(make_set({".sh", ".bash", ".zsh", ".ksh", ".fish", ".ps1", ".psm1", ".psd1"}));
  return *s;
}
const ExtensionSet& swift_extensions() {
  static const Immortal<ExtensionSet> s(make_set({".swift"}));
  return *s;
}
// Extensions that have no set of their own but still count as code. Adding one here is enough to
// make is_code_extension accept it.
const ExtensionSet& other_code_extensions() {
  static const Immortal<ExtensionSet> s(
      make_set({".lua", ".r",   ".jl",  ".pl",  ".pm",  ".ex",  ".exs", ".erl", ".hs",  ".clj",
                ".lisp", ".ml", ".mli", ".nim", ".v",   ".zig", ".d",   ".ada", ".pas", ".f90",
                ".f95", ".cob", ".asm", ".s",   ".vhd", ".sv",  ".vue", ".svelte", ".dart"}));
  return *s;
}
// The union of the twelve sets named here. An extension with a known language is not code by that
// alone: .css and .sql have entries in kExtensionLanguages but are in none of these sets.
const ExtensionSet& code_extensions() {
  static const Immortal<ExtensionSet> s(
      union_of({&python_extensions(), &js_ts_extensions(), &go_extensions(), &rust_extensions(),
                &jvm_extensions(), &c_family_extensions(), &dotnet_extensions(), &ruby_extensions(),
                &php_extensions(), &shell_extensions(), &swift_extensions(), &other_code_extensions()}));
  return *s;
}
// Wants the dotted, lower-case form, as in ".py"; an empty string gives false.
bool is_code_extension(std::string_view dotted) { return code_extensions().contains(dotted); }
// Shares no extension with code_extensions, so a file cannot count as both by its extension.
const ExtensionSet& config_file_extensions() {
  static const Immortal<ExtensionSet> s(
      make_set({".yaml", ".yml", ".json", ".toml", ".ini", ".cfg", ".conf", ".xml", ".properties"}));
  return *s;
}

// ---- Node kind tables ----

namespace node_kinds {
namespace {

// Entries range from short stems to complete node names, and what they match depends on the test.
// With contains_any, "function" hits both function_definition and generator_function_declaration;
// with is_one_of it hits neither.
constexpr SV kP1[] = {"function", "method", "subroutine", "FnDecl", "short_function"};
constexpr SV kP2[] = {"class",              "object_definition",  "class_interface",
                      "class_implementation", "category_interface", "category_implementation"};
constexpr SV kP3[] = {"struct", "struct_definition", "ContainerDecl"};
constexpr SV kP4[] = {"impl"};
constexpr SV kP5[] = {"trait", "interface", "protocol", "protocol_declaration", "mixin"};
constexpr SV kP6[] = {"enum", "adt", "newtype"};
constexpr SV kP7[] = {"module", "module_definition", "abstract_definition", "package"};
constexpr SV kP8[] = {"type_alias", "alias_declaration", "type_definition", "type_declaration"};
constexpr SV kP9[] = {"variable_declarator", "VarDecl", "let_binding", "binding", "left_assignment"};
constexpr SV kP10[] = {"record", "model_declaration", "datasource_declaration", "generator_declaration"};
constexpr SV kP11[] = {"property", "property_declaration"};
constexpr SV kP12[] = {"declaration", "using_declaration", "attribute", "type_spec", "signature", "instance"};
constexpr SV kP13[] = {"rule_set", "rule"};
constexpr SV kP14[] = {"block"};
constexpr SV kP15[] = {"section", "subsection"};
constexpr SV kP16[] = {"environment", "new_command_definition"};
constexpr SV kP17[] = {"element", "script_element", "style_element"};
constexpr SV kP18[] = {"pair", "block_mapping_pair"};
constexpr SV kP19[] = {"TestDecl"};
constexpr SV kP20[] = {"closure"};
constexpr SV kP21[] = {"call", "list_lit"};
constexpr SV kP22[] = {"extension_declaration"};
constexpr SV kP23[] = {"macro_definition", "macro_def", "function_def"};
constexpr SV kP24[] = {"if_condition", "foreach_loop"};
constexpr SV kP25[] = {"media_statement", "keyframes_statement", "import_statement"};
// These overlap with shorter entries above: interface_type_definition contains "interface" from
// kP5, and each name here contains "type_definition" from kP8.
constexpr SV kP26[] = {"object_type_definition",       "interface_type_definition", "enum_type_definition",
                       "input_object_type_definition", "union_type_definition",     "scalar_type_definition"};
constexpr SV kP27[] = {"singleton_method"};
constexpr SV kP28[] = {"inherit"};

// Ties each pattern list to a label; several lists share one, such as definition. Because
// substring patterns overlap, a kind can fit more than one row: class_interface contains "class"
// as well as "interface". For a caller that takes the first row that fits, the order of the rows
// decides the label, so a new row's place matters.
constexpr KindLabelRow kKindLabelRows[] = {
    {kP1, "function"},     {kP2, "class"},        {kP3, "struct"},       {kP4, "impl"},
    {kP5, "interface"},    {kP6, "enum"},         {kP7, "module"},       {kP8, "type"},
    {kP9, "variable"},     {kP10, "record"},      {kP11, "property"},    {kP12, "declaration"},
    {kP13, "definition"},  {kP14, "definition"},  {kP15, "definition"},  {kP16, "definition"},
    {kP17, "definition"},  {kP18, "definition"},  {kP19, "definition"},  {kP20, "function"},
    {kP21, "definition"},  {kP22, "definition"},  {kP23, "function"},    {kP24, "definition"},
    {kP25, "definition"},  {kP26, "type"},        {kP27, "function"},    {kP28, "declaration"},
};

}  // namespace

std::span<const KindLabelRow> kind_label_patterns() { return kKindLabelRows; }

// Tests for the whole name, in contrast to contains_any. An empty list gives false.
bool is_one_of(std::string_view kind, std::span<const std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// True if at least one pattern occurs anywhere in the kind. An empty pattern would match every
// kind, and an empty list matches none.
bool contains_any(std::string_view kind, std::span<const std::string_view> patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return kind.find(p) != std::string_view::npos; });
}

}  // namespace node_kinds

}  // namespace quorvel
