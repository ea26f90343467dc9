// The grammar registry and the node kinds that the engine names: every kind
// of the language tables must exist in its grammar, so that a grammar version
// bump that renames a kind fails here instead of silently producing nothing.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "languages/languages.h"
#include "languages/languages_internal.h"
#include "parsers/grammars.h"
#include "parsers/grammars_internal.h"

namespace quorvel {
namespace {

namespace nk = node_kinds;

// Kinds that the tables name but the pinned grammar lacks, with what the
// grammar has instead (the row's aliases map it). Each entry is also checked
// to be still missing, so a grammar that gains the kind asks for this list and
// the aliases to shrink.
const std::map<std::string, std::set<std::string>>& known_missing() {
  static const std::map<std::string, std::set<std::string>> missing = {
      // f(x) = x parses as an assignment with a call on its left.
      {"julia", {"short_function_definition"}},
      // A category parses as class_interface / class_implementation with a category field.
      {"objc", {"category_interface", "category_implementation"}},
      // The grammar calls it class_definition.
      {"dart", {"class_declaration"}},
      // The grammar has "spec" and one kind per attribute ("module_attribute", "export_attribute", ...).
      {"erlang", {"type_spec", "attribute"}},
  };
  return missing;
}

bool has_named_kind(const TSLanguage* language, std::string_view kind) {
  return ts_language_symbol_for_name(language, kind.data(), static_cast<uint32_t>(kind.size()), true) != 0;
}

bool has_anonymous_kind(const TSLanguage* language, std::string_view kind) {
  return ts_language_symbol_for_name(language, kind.data(), static_cast<uint32_t>(kind.size()), false) != 0;
}

bool has_field(const TSLanguage* language, std::string_view field) {
  return ts_language_field_id_for_name(language, field.data(), static_cast<uint32_t>(field.size())) != 0;
}

std::vector<std::string> kinds(std::initializer_list<std::span<const std::string_view>> groups) {
  std::vector<std::string> out;
  for (auto group : groups) {
    for (std::string_view kind : group) out.emplace_back(kind);
  }
  return out;
}

// Exact kinds that the extraction, the embedded blocks and the syntax
// services look for in particular grammars, beyond the fragment kinds.
std::map<std::string, std::vector<std::string>> language_specific_kinds() {
  const std::vector<std::string_view> js_common = {nk::kPair, nk::kVariableDeclarator, "arrow_function",
                                                   "function_expression", "generator_function",
                                                   "export_statement", "statement_block",
                                                   "template_substitution", nk::kIdentifier};
  const std::vector<std::string_view> c_common = {"init_declarator", "array_declarator", "pointer_declarator",
                                                  "function_declarator", "parenthesized_declarator",
                                                  "compound_statement", "char_literal", nk::kIdentifier};
  const std::vector<std::string_view> markup = {nk::kScriptElement, nk::kStyleElement, nk::kRawText,
                                                nk::kAttribute,     nk::kAttributeName, "attribute_value",
                                                "quoted_attribute_value", "start_tag"};
  std::map<std::string, std::vector<std::string>> table;
  for (const char* js : {"javascript", "jsx", "typescript", "tsx"}) table[js] = kinds({js_common});
  table["c"] = kinds({c_common});
  table["cpp"] = kinds({c_common, std::vector<std::string_view>{"reference_declarator"}});
  // (async_function_definition, also looked for inside decorated definitions,
  // is the name older Python grammars used; this one marks async with a keyword.)
  table["python"] = {"class_definition", "function_definition", std::string(nk::kDecoratedDefinition), "block",
                     "interpolation"};
  table["rust"] = {"char_literal", "block"};
  table["kotlin"] = kinds({nk::kKotlinAccessors, nk::kKotlinNotLocalAncestors, nk::kKotlinLocalAncestors,
                           nk::kKotlinIdentifiers,
                           std::vector<std::string_view>{nk::kKotlinStatements, "variable_declaration",
                                                         "interpolated_expression", "interpolated_identifier",
                                                         "import_header", "package_header", "identifier",
                                                         "import_alias", "wildcard_import"}});
  table["html"] = kinds({markup});
  table["svelte"] = kinds({markup});
  table["java"] = {"character_literal", "string_interpolation"};
  table["ruby"] = {"interpolation"};
  table["swift"] = {"interpolated_expression", "function_body"};
  // Names kept outside the name fields, and the left side of a short function.
  table["julia"] = kinds({nk::kJuliaNameHolders, nk::kJuliaLeftSideWrappers, nk::kJuliaNameWrappers,
                          nk::kJuliaNames, std::vector<std::string_view>{nk::kJuliaCall}});
  table["objc"] = {std::string(nk::kIdentifier)};
  table["dart"] = {std::string(nk::kIdentifier), "method_signature", "function_signature"};
  return table;
}

TEST(GrammarRegistry, HoldsExactlyTheLanguageRows) {
  std::set<std::string> rows;
  for (const LanguageSpec& spec : language_specs()) rows.emplace(spec.name);
  std::set<std::string> registered;
  for (const GrammarEntry& entry : language_grammars()) {
    EXPECT_TRUE(registered.emplace(entry.name).second) << "registered twice: " << entry.name;
    EXPECT_NE(entry.language, nullptr) << entry.name;
  }
  EXPECT_EQ(registered, rows);
  EXPECT_EQ(registered.size(), 41u);
}

TEST(GrammarRegistry, JsxIsTheJavascriptGrammar) {
  ASSERT_NE(grammar_for_name("javascript"), nullptr);
  EXPECT_EQ(grammar_for_name("jsx"), grammar_for_name("javascript"));
  EXPECT_NE(grammar_for_name("typescript"), grammar_for_name("tsx"));
}

TEST(GrammarRegistry, UnknownKeysHaveNoGrammar) {
  for (std::string_view key : {"", "csharp", "objectivec", "markdown", "Python", "toml", "python "}) {
    EXPECT_EQ(grammar_for_name(key), nullptr) << '"' << key << '"';
  }
}

TEST(GrammarRegistry, EveryGrammarLoadsAndParses) {
  TSParser* parser = ts_parser_new();
  for (const GrammarEntry& entry : language_grammars()) {
    const uint32_t abi = ts_language_abi_version(entry.language);
    EXPECT_GE(abi, 13u) << entry.name;
    EXPECT_LE(abi, 15u) << entry.name;
    ASSERT_TRUE(ts_parser_set_language(parser, entry.language)) << entry.name;
    // A short text exercises the lexer and any external scanner.
    const std::string text = "x\n";
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_NE(tree, nullptr) << entry.name;
    EXPECT_FALSE(ts_node_is_null(ts_tree_root_node(tree))) << entry.name;
    ts_tree_delete(tree);
  }
  ts_parser_delete(parser);
}

TEST(GrammarKinds, FragmentKindsExistInTheirGrammar) {
  const auto& missing = known_missing();
  for (const LanguageSpec& spec : language_specs()) {
    const TSLanguage* language = grammar_for_name(spec.name);
    ASSERT_NE(language, nullptr) << spec.name;
    auto lacking = missing.find(std::string(spec.name));
    for (std::string_view kind : spec.fragment_kinds) {
      const bool expected_missing = lacking != missing.end() && lacking->second.count(std::string(kind)) > 0;
      EXPECT_EQ(has_named_kind(language, kind), !expected_missing)
          << spec.name << ": " << kind << (expected_missing ? " is recorded as missing but exists now" : " is missing");
    }
  }
}

TEST(GrammarKinds, KnownMissingKindsAreInTheTables) {
  // Every recorded gap names a real table kind of that language.
  for (const auto& [name, lacking] : known_missing()) {
    const LanguageSpec* spec = language_spec_by_name(name);
    ASSERT_NE(spec, nullptr) << name;
    for (const std::string& kind : lacking) EXPECT_TRUE(spec->has_fragment_kind(kind)) << name << ": " << kind;
  }
}

// Each alias of a row names a kind its grammar has and stands for one of the
// row's fragment kinds; together with the kinds the grammar has, the aliases
// leave no fragment kind without nodes.
TEST(GrammarKinds, AliasesCoverEveryKindTheGrammarLacks) {
  for (const LanguageSpec& spec : language_specs()) {
    const TSLanguage* language = grammar_for_name(spec.name);
    ASSERT_NE(language, nullptr) << spec.name;
    std::set<std::string_view> aliased;
    for (const KindAlias& alias : spec.kind_aliases) {
      EXPECT_TRUE(has_named_kind(language, alias.grammar_kind)) << spec.name << ": " << alias.grammar_kind;
      EXPECT_TRUE(spec.has_fragment_kind(alias.table_kind)) << spec.name << ": " << alias.table_kind;
      if (alias.when == AliasWhen::HasCategoryField) { EXPECT_TRUE(has_field(language, nk::kCategoryField)) << spec.name; }
      aliased.insert(alias.table_kind);
    }
    for (std::string_view kind : spec.fragment_kinds) {
      EXPECT_TRUE(has_named_kind(language, kind) || aliased.contains(kind)) << spec.name << ": " << kind << " has no nodes";
    }
  }
}

TEST(GrammarKinds, LanguageSpecificKindsExist) {
  for (const auto& [name, required] : language_specific_kinds()) {
    const TSLanguage* language = grammar_for_name(name);
    ASSERT_NE(language, nullptr) << name;
    for (const std::string& kind : required) EXPECT_TRUE(has_named_kind(language, kind)) << name << ": " << kind;
  }
  // The keyword that marks a Kotlin interface declaration.
  EXPECT_TRUE(has_anonymous_kind(grammar_for_name("kotlin"), "interface"));
}

TEST(GrammarKinds, NameAndBodyFieldsExist) {
  struct FieldCase {
    const char* grammar;
    std::vector<std::string_view> fields;
  };
  const std::vector<FieldCase> cases = {
      {"python", {"name", "body"}},
      {"javascript", {"name", "body", "key"}},
      {"typescript", {"name", "body", "key", "type"}},
      {"c", {"declarator", "body", "type"}},
      {"cpp", {"declarator", "body", "name"}},
      {"go", {"name", "body", "type"}},
      {"rust", {"name", "body", "type"}},
      {"java", {"name", "body"}},
      {"ruby", {"name"}},
      {"c_sharp", {"name", "body"}},
      {"scala", {"name", "body"}},
      {"erlang", {nk::kErlangNameFields[0], nk::kErlangNameFields[1]}},
  };
  for (const FieldCase& c : cases) {
    const TSLanguage* language = grammar_for_name(c.grammar);
    ASSERT_NE(language, nullptr) << c.grammar;
    for (std::string_view field : c.fields) EXPECT_TRUE(has_field(language, field)) << c.grammar << ": " << field;
  }
}

}  // namespace
}  // namespace quorvel
