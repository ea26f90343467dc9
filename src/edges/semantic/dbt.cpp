// dbt edges and related files.
#include "edges/semantic/dbt.h"

#include <algorithm>
#include <memory_resource>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/capture_sets.h"
#include "edges/semantic/dbt_internal.h"
#include "edges/semantic/sql.h"
#include "edges/weights.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Either quote and free spacing are accepted, but both arguments must be plain words and the
// expression must close right after the call. In {{ source('raw', 'orders') }} group 1 is "raw"
// and group 2 "orders".
const LazyRegex kDbtSource(
    R"re(\{\{\s*source\s*\(\s*['"](\w+)['"]\s*,\s*['"](\w+)['"]\s*\)\s*\}\})re");
// Only a plain name directly after the opening braces counts: {{ outer(inner()) }} gives "outer",
// and {{ pkg.name() }} gives nothing because a dot follows the first word.
const LazyRegex kDbtMacroCall(R"re(\{\{\s*(\w+)\s*\()re");
const LazyRegex kDbtMacroDef(R"re(\{%-?\s*macro\s+(\w+))re");

// ref, source and config head the list because they have the same shape as a macro call; ref and
// source are read by their own patterns instead.
const std::unordered_set<std::string_view>& jinja_keywords() {
  static const std::unordered_set<std::string_view> words = word_set(
      "ref source config set if for endif endfor else elif block endblock macro endmacro do call filter ");
  return words;
}

// The files a `ref` can name by stem: models and snapshots (".sql") and
// seeds (".csv").
bool is_ref_target_file(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".sql" || ext == ".csv";
}

// Lower-cased stem -> the representative fragment of each file, in id order.
using StemTable = std::pmr::unordered_map<std::string_view, std::pmr::vector<const FragmentId*>>;

// Links `source` to the representative fragment of every file whose
// lower-cased stem is `model`, when there are 1 to 8 such files.
void link_model_stem(const FragmentId& source, const std::string& model, const StemTable& stems, EdgeMap& edges,
                     double weight, double reverse_factor) {
  // The table's keys are lower-cased, so the model must be too: "Customers" finds
  // models/customers.sql. Above the limit the name is taken as too common and no file is linked,
  // not even the first eight.
  const auto* files = find_in(stems, to_lower(model));
  if (!files || files->size() > 8) return;
  for (const FragmentId* t : *files)
    if (!(*t == source)) add_edge_with_reverse(edges, source, *t, weight, reverse_factor);
}

}  // namespace

// The spacing counts: "{{ ref(" is a marker, "{{ref(" is not.
bool has_dbt_marker(std::string_view text) {
  return text.find("{{ ref(") != std::string_view::npos || text.find("{{ source(") != std::string_view::npos ||
         text.find("{{ config(") != std::string_view::npos;
}

bool is_dbt_text(std::string_view text) { return has_dbt_marker(text) || kDbtMacroDef->is_match(text); }

// A ".sql" fragment whose content is a dbt text.
static bool is_dbt_fragment(const Fragment& fragment) {
  // The path is tested first, so the text of other files is not searched.
  return is_sql_path(fragment.path()) && is_dbt_text(content_of(fragment));
}

std::unordered_set<std::string> dbt_source_tables(std::string_view text) {
  std::unordered_set<std::string> out;
  kDbtSource->for_each(text, [&](const RegexMatch& m) {
    // Only the table is kept; the source's name, group 1, does not help to find a file.
    out.emplace(m.group(text, 2));
    return true;
  });
  return out;
}

std::unordered_set<std::string> dbt_macro_calls(std::string_view text) {
  std::unordered_set<std::string> out;
  kDbtMacroCall->for_each(text, [&](const RegexMatch& m) {
    const std::string_view name = m.group(text, 1);
    if (!jinja_keywords().count(name)) out.emplace(name);
    return true;
  });
  return out;
}

EdgeMap DbtEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  std::vector<const Fragment*> models;
  // Macro files enter this list as well, since a macro definition alone makes a dbt text. The
  // macro table below depends on that.
  for (const Fragment& f : fragments)
    if (is_dbt_fragment(f)) models.push_back(&f);
  EdgeMap edges;
  if (models.empty()) return edges;
  const EdgeTypeWeight& w_ref = edge_type_weight("dbt_ref");
  const EdgeTypeWeight& w_source = edge_type_weight("dbt_source");
  const EdgeTypeWeight& w_macro = edge_type_weight("dbt_macro");

  // Covers all the fragments, not just the models, so that a reference can also reach files that
  // are not dbt texts.
  const ReferenceIndex index = build_file_name_index(fragments, root);
  // The stem table lives in an arena for the call, its ids those of the
  // fragments: a build stopped on a huge change frees a few large blocks, not
  // several per file.
  Arena arena;
  auto& stems = arena_table<StemTable>(arena);
  // One fragment stands for each file, so a file split into many fragments counts once towards the
  // limit of eight in link_model_stem.
  for (const auto& [path, id] : representative_fragment_by_path_refs(fragments_where(fragments, is_ref_target_file))) {
    const std::string stem = to_lower(file_stem_string(path));
    // Looked up before inserting so that the text is copied into the arena only for a new stem.
    // The key must be that copy: `stem` is gone at the end of the round, and the table holds mere
    // views.
    auto it = stems.find(stem);
    if (it == stems.end()) it = stems.try_emplace(keep_text(arena, stem)).first;
    it->second.push_back(&id);
  }
  // Sorting gives the lists an order that does not depend on how the files were enumerated.
  for (auto& [stem, ids] : stems)
    std::sort(ids.begin(), ids.end(), [](const FragmentId* a, const FragmentId* b) { return *a < *b; });
  NameMap macros;
  // The macro table is finished before any linking, because a model may call a macro defined in a
  // later fragment.
  for (const Fragment* f : models) index_names(macros, capture_group1_set(kDbtMacroDef, content_of(*f)), f->id);
  drop_crowded_names(macros);

  FragmentPoller poller;
  for (size_t i = 0; i < models.size(); ++i) {
    if (poller.should_stop_at(i, edges)) break;
    const Fragment& f = *models[i];
    const std::string_view text = content_of(f);
    // Each model name is tried in two ways: by the shared name rule over the file index, then by
    // its lower-cased stem among the .sql and .csv files.
    for (const std::string& model : capture_group1_set(kDbtRef, text)) {
      link_reference(f.id, model, index, edges, w_ref.weight, w_ref.reverse_factor);
      link_model_stem(f.id, model, stems, edges, w_ref.weight, w_ref.reverse_factor);
    }
    for (const std::string& table : dbt_source_tables(text))
      link_reference(f.id, table, index, edges, w_source.weight, w_source.reverse_factor);
    for (const std::string& macro : dbt_macro_calls(text))
      link_to_definitions(macros, macro, f.id, edges, w_macro.weight, w_macro.reverse_factor);
  }
  return edges;
}

std::vector<std::string> DbtEdgeBuilder::related_files(std::span<const std::string> changed,
                                                       std::span<const std::string> candidates, RepoRoot root,
                                                       const FileTextIndex* texts) const {
  return related_by_references(
      changed, candidates, root, texts, is_sql_path,
      [](const RelatedPath&, const std::string* text, std::unordered_set<std::string>& refs) {
        // A changed .sql file that is not a dbt text adds nothing, even if some of its text
        // happens to fit one of the patterns.
        if (!text || !is_dbt_text(*text)) return;
        insert_capture_group1(kDbtRef, *text, refs);
        auto tables = dbt_source_tables(*text);
        refs.merge(tables);
        // Macro names serve as file references here: no definitions are looked up, so a macro is
        // found when a candidate goes by its name.
        auto macros = dbt_macro_calls(*text);
        refs.merge(macros);
      });
}

std::unique_ptr<EdgeBuilder> make_dbt_edge_builder() { return std::make_unique<DbtEdgeBuilder>(); }

}  // namespace quorvel
