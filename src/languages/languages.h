#pragma once
// Language detection and the static language tables: the tree-sitter language
// rows, the file-name and extension vocabularies, the extension sets that the
// edge builders and admission consult, and the syntax-node kind tables that
// fragment extraction, embedded blocks and the syntax services share.
//
// Two vocabularies live here. `language_for_path` speaks the engine's general
// language names ("csharp", "objectivec", "dockerfile", "text"); the rows of
// `language_specs()` are named by grammar key ("c_sharp", "objc"). They are
// deliberately different and both fixed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "util/paths.h"

namespace quorvel {

// When a grammar's node stands for a table kind of another name.
enum class AliasWhen : uint8_t {
  Always,
  HasCategoryField,  // the node has a child under the field "category"
  DefinesCall,       // the node's left side, past type and where clauses, is a call
};

// A node kind of the pinned grammar that stands for a `fragment_kinds` entry
// the grammar names differently (or lacks): the walk treats such a node as
// one of `table_kind`, for membership, labels and nesting alike.
struct KindAlias {
  std::string_view grammar_kind;
  std::string_view table_kind;
  AliasWhen when = AliasWhen::Always;
};

// Where a grammar keeps a declaration's name when none of the name fields
// holds it (see `node_kinds` for the pieces each rule follows).
enum class FallbackName : uint8_t {
  None,
  IdentifierChild,       // the first direct child of kind identifier, else the name
                         // fields of the first named child (Dart's method_signature
                         // wraps the signature that holds the name)
  JuliaSignature,        // the called name of a signature, a left side or a type head
  ErlangFields,          // the fields "fun" or "name", followed down to the atom
};

// One row of the tree-sitter language table.
struct LanguageSpec {
  std::string_view name;                             // grammar key, also the row's language
  std::span<const std::string_view> extensions;      // lower-case, with the leading dot
  std::span<const std::string_view> fragment_kinds;  // node kinds that become fragments
  std::span<const KindAlias> kind_aliases = {};      // where the pinned grammar differs
  FallbackName fallback_name = FallbackName::None;

  bool has_extension(std::string_view dotted) const;
  bool has_fragment_kind(std::string_view kind) const;
};

// The first row listing the dotted, lower-case extension, or null.
const LanguageSpec* language_spec_for_extension(std::string_view dotted);

// Language by file name and extension alone (never reads content); a static
// string. None for an unknown file or a path without a file name.
std::optional<std::string_view> language_for_path(std::string_view path);
// The language of a dotted, lower-case extension (".py") by the extension
// table alone (file names and the dotenv rule play no part); none when the
// table does not list it.
std::optional<std::string_view> language_for_extension(std::string_view dotted);

// The language that the content decides: ".h" (C++ header sniffing), ".m"
// (MATLAB rather than Objective-C), ".ts" (Qt translation XML) and the "#!"
// line of extension-less scripts whose name decides nothing. None otherwise.
std::optional<std::string_view> detect_language(std::string_view path, std::string_view content);

// The tree-sitter row of a path by its dotted suffix, then by file name.
const LanguageSpec* language_spec_for_path(std::string_view path);

// The row that parses a file: the row named by `detect_language` when the
// content decides (none when that language has no row), else
// `language_spec_for_path`.
const LanguageSpec* language_spec_for_file(std::string_view path, std::string_view content);

// ---- Path pieces ----

// The text after the last "." of a file name, unless that dot is the first
// character (".bashrc" has none); "name." has the empty extension.
std::optional<std::string_view> file_name_extension(std::string_view name);

// ---- Extension sets (dotted, lower-case) ----

using ExtensionSet = std::unordered_set<std::string_view>;

const ExtensionSet& python_extensions();
const ExtensionSet& js_ts_extensions();
const ExtensionSet& go_extensions();
const ExtensionSet& rust_extensions();
// Java, Kotlin and Scala, each as its row of the language table.
const ExtensionSet& java_extensions();
const ExtensionSet& kotlin_extensions();
const ExtensionSet& scala_extensions();
// The JVM languages: the union of the three.
const ExtensionSet& jvm_extensions();
// The JVM sources that declare classes: the JVM extensions without Scala
// scripts (".sc").
const ExtensionSet& jvm_class_source_extensions();
// The sources whose tests are named after them in the JVM style (XTest,
// XTests, XSpec, XIT): the class sources and Groovy sources (".groovy", not
// Gradle scripts).
const ExtensionSet& jvm_test_naming_extensions();
const ExtensionSet& c_family_extensions();
const ExtensionSet& dotnet_extensions();
const ExtensionSet& ruby_extensions();
const ExtensionSet& php_extensions();
const ExtensionSet& shell_extensions();
// The union of all the sets above: is this a source-code extension.
const ExtensionSet& code_extensions();
bool is_code_extension(std::string_view dotted);
// The nine configuration extensions: .yaml .yml .json .toml .ini .cfg .conf
// .xml .properties.
const ExtensionSet& config_file_extensions();

// ---- Syntax-node kind tables ----
// Compared exactly with a grammar's node kind names (aliases included).
namespace node_kinds {

// Fragment extraction.
inline constexpr std::string_view kNameFields[] = {"name", "declarator", "type"};
// Unwrapped through their "declarator" field.
inline constexpr std::string_view kFieldDeclarators[] = {"init_declarator", "array_declarator",
                                                         "pointer_declarator", "function_declarator"};
// Unwrapped through their first named child whose kind ends in
// "declarator" or "identifier".
inline constexpr std::string_view kNestedDeclarators[] = {"reference_declarator",
                                                          "parenthesized_declarator"};
inline constexpr std::string_view kIdentifier = "identifier";
// Function values named after the key of the pair that holds them.
inline constexpr std::string_view kPairValueFunctions[] = {"function", "generator_function",
                                                           "arrow_function", "function_expression"};
inline constexpr std::string_view kPair = "pair";
inline constexpr std::string_view kPairKeyField = "key";
// A variable declarator holding one of these is one fragment.
inline constexpr std::string_view kVariableDeclarator = "variable_declarator";
inline constexpr std::string_view kFunctionValues[] = {"function", "generator_function", "arrow_function"};
inline constexpr std::string_view kDecoratedDefinition = "decorated_definition";
inline constexpr std::string_view kDecoratedInner[] = {"class_definition", "function_definition",
                                                       "async_function_definition"};
inline constexpr std::string_view kClassDefinition = "class_definition";
// Parents whose first line belongs to the fragment (decorators, export).
inline constexpr std::string_view kWrappers[] = {"export_statement", "decorated_definition"};
// Labels of containers that shrink to their header when members are fragments.
inline constexpr std::string_view kContainerLabels[] = {"impl", "class", "struct", "interface"};
// The body of a long fragment, cut into chunks along its statements.
inline constexpr std::string_view kBodyFields[] = {"body", "block", "consequence"};
inline constexpr std::string_view kBodyKinds[] = {"block", "function_body", "statement_block",
                                                  "compound_statement"};

// Names outside the name fields (`FallbackName`).
// Julia: the name sits in a signature (functions, macros), on the left side of
// a short function, or in a type head (structs, abstract types), behind type
// annotations, where clauses, calls, subtype relations and type parameters.
inline constexpr std::string_view kJuliaNameHolders[] = {"signature", "type_head"};
inline constexpr std::string_view kJuliaLeftSideWrappers[] = {"typed_expression", "where_expression"};
inline constexpr std::string_view kJuliaCall = "call_expression";
inline constexpr std::string_view kJuliaNameWrappers[] = {"typed_expression", "where_expression", "call_expression",
                                                          "binary_expression", "parametrized_type_expression"};
inline constexpr std::string_view kJuliaNames[] = {"identifier", "field_expression", "operator"};
// Erlang: spec and callback name their function under "fun"; type and
// attribute names nest under "name".
inline constexpr std::string_view kErlangNameFields[] = {"fun", "name"};
// Objective-C: a category's field.
inline constexpr std::string_view kCategoryField = "category";

// A node kind gets the label of the first row with a pattern occurring in it.
struct KindLabelRow {
  std::span<const std::string_view> patterns;
  std::string_view label;
};
std::span<const KindLabelRow> kind_label_patterns();

// Kotlin.
inline constexpr std::string_view kKotlinStatements = "statements";
inline constexpr std::string_view kKotlinPropertyDeclaration = "property_declaration";
inline constexpr std::string_view kKotlinAccessors[] = {"getter", "setter"};
inline constexpr std::string_view kKotlinNotLocalAncestors[] = {"enum_class_body", "source_file", "class_body"};
inline constexpr std::string_view kKotlinLocalAncestors[] = {
    "getter", "setter", "function_body", "lambda_literal", "anonymous_initializer", "secondary_constructor"};
inline constexpr std::string_view kKotlinIdentifiers[] = {"simple_identifier", "type_identifier"};

// Embedded script and style blocks of markup files.
inline constexpr std::string_view kScriptElement = "script_element";
inline constexpr std::string_view kStyleElement = "style_element";
inline constexpr std::string_view kRawText = "raw_text";
inline constexpr std::string_view kAttribute = "attribute";
inline constexpr std::string_view kAttributeName = "attribute_name";
inline constexpr std::string_view kAttributeValues[] = {"attribute_value", "quoted_attribute_value"};
// "type" values that keep a script element a script ("" included).
inline constexpr std::string_view kScriptTypes[] = {"", "module", "text/javascript", "text/ecmascript",
                                                    "application/javascript"};
struct BlockLanguage {
  std::string_view lang;       // the "lang" attribute value
  std::string_view grammar;    // grammar key
  std::string_view extension;  // selects the language row
};
inline constexpr BlockLanguage kScriptLanguages[] = {
    {"typescript", "typescript", ".ts"}, {"ts", "typescript", ".ts"}, {"tsx", "tsx", ".tsx"}};
inline constexpr BlockLanguage kDefaultScriptLanguage = {"", "javascript", ".js"};
inline constexpr BlockLanguage kStyleLanguage = {"", "css", ".css"};

// Syntax services: outline, comment and literal masking.
inline constexpr std::string_view kOutlineIncludes[] = {
    "function", "method", "class", "interface", "struct", "enum", "trait",
    "type_alias", "type_item", "type_spec", "module", "mod_item", "signature"};
inline constexpr std::string_view kOutlineExcludes[] = {"call",      "invocation", "expression",
                                                        "reference", "access",     "argument",
                                                        "parameter", "type_annotation"};
inline constexpr std::string_view kCommentMarker = "comment";
inline constexpr std::string_view kStringMarkers[] = {"string", "char_literal", "heredoc"};
inline constexpr std::string_view kInterpolationKinds[] = {"interpolation", "string_interpolation",
                                                           "template_substitution", "interpolated_expression",
                                                           "interpolated_identifier"};

// Whether `kind` equals one of `kinds`.
bool is_one_of(std::string_view kind, std::span<const std::string_view> kinds);
// Whether one of `patterns` occurs in `kind`.
bool contains_any(std::string_view kind, std::span<const std::string_view> patterns);

}  // namespace node_kinds

}  // namespace quorvel
