/*
 * Decides which changes touch an interface that others depend on, by two separate routes. A file
 * is judged from its path alone, with no read of its content. A definition is judged from its
 * text, its module's visibility and, outside Kotlin, the file's text at the base revision.
 */
#include "impact/contracts.h"

#include <algorithm>

#include "facts/jvm/jvm_sources.h"
#include "impact/call_binding.h"
#include "impact/line_rules.h"
#include "impact/removed.h"
#include "impact/rust_modules.h"
#include "impact/signature.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

template <size_t N>
bool one_of(const std::string_view (&table)[N], std::string_view s) {
  return std::find(std::begin(table), std::end(table), s) != std::end(table);
}

}  // namespace

bool is_contract_file(std::string_view rel_path) {
  // A path already in lower case (ASCII, no capital) is read in place: the
  // changed files of a change of a million files are each asked.
  const bool lower = std::none_of(rel_path.begin(), rel_path.end(), [](char c) {
    // Bytes outside ASCII also take the copying route, since this test cannot tell their case.
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
  });
  const std::string lowered = lower ? std::string() : to_lower(rel_path);
  // The view may point into `lowered`, which therefore has to outlive every use of `path`.
  const std::string_view path = lower ? rel_path : std::string_view(lowered);
  for (std::string_view ext : {".sql", ".proto", ".avsc", ".graphql", ".graphqls", ".prisma"})
    if (path.ends_with(ext)) return true;
  const std::string_view ext = extension_at_last_slash(path);
  static constexpr std::string_view kDocExtensions[] = {"md", "rst", "txt", "tsv", "csv", "adoc", "markdown"};
  // Whole components are compared, the file name included: `app/migrations/001.py` matches,
  // `app/migrations.py` does not. Prose and data tables skip only this test; the ones below still
  // apply to them.
  if (!one_of(kDocExtensions, ext))
    for (size_t start = 0; start <= path.size();) {
      const size_t slash = std::min(path.find('/', start), path.size());
      const std::string_view component = path.substr(start, slash - start);
      if (component == "migration" || component == "migrations") return true;
      start = slash + 1;
    }
  if (path.find("/alembic/versions/") != std::string::npos || path.find("db/migrate/") != std::string::npos) return true;
  const std::string_view stem = stem_at_last_slash(path);
  if (file_name_at_last_slash(parent_at_last_slash(path)) == "db" && (stem == "schema" || stem == "structure")) return true;
  static constexpr std::string_view kSchemaExtensions[] = {"yml", "yaml", "json", "sql", "graphql", "graphqls"};
  // Any dotted part of the stem is enough, so `openapi.v2.yaml` matches through `openapi`, while
  // `myschema.json` does not.
  if (one_of(kSchemaExtensions, ext))
    for (std::string_view part : split_every(stem, '.'))
      if (part == "schema" || part == "openapi" || part == "swagger") return true;
  return false;
}

bool is_exported(std::string_view path, std::string_view label, std::string_view text) {
  return looks_public(path, label, trim_leading_whitespace(first_code_line(text)));
}

bool is_public_api_change(ImpactIndex& index, const Fragment& definition, std::string_view base) {
  const std::string_view rel = index.rel(definition);
  if (is_kotlin_path(rel)) {
    std::optional<KotlinTarget> declaration = kotlin_definition(index, definition);
    // Visibility alone settles Kotlin; `base` is not consulted.
    return declaration && declaration->effective_visibility != KotlinVisibility::Private;
  }
  if (!definition.label || !is_exported(rel, *definition.label, *definition.content)) return false;
  if (!rust_module_is_public(index, rel)) return false;
  std::optional<std::string> old_text = index.revision_text(base, rel);
  // With no old text to compare, an exported definition counts as changed.
  if (!old_text) return true;
  const std::string header = collapse_whitespace(signature_lines(*definition.content));
  // Both sides are collapsed, so re-wrapping a header is no change. The whole old file is
  // searched, so neither is moving it within the file.
  return collapse_whitespace(*old_text).find(header) == std::string::npos;
}

}  // namespace quorvel
