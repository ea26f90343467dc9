// SQL edges and related files.
#include "edges/semantic/sql.h"

#include <memory_resource>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/sql_internal.h"
#include "edges/weights.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Anchored to a line start, indentation allowed. The optional qualifier group takes everything up
// to the last dot, so "CREATE TABLE IF NOT EXISTS app.users" captures "users".
const LazyRegex kSqlCreate(
    R"re((?mi)^\s*CREATE\s+(?:OR\s+REPLACE\s+)?(?:TABLE|VIEW|FUNCTION|PROCEDURE|TYPE|INDEX|TRIGGER|SEQUENCE|SCHEMA)\s+(?:IF\s+NOT\s+EXISTS\s+)?(?:[\w.]+\.)?(\w+))re");
// Not tied to a line start, so it also matches inside clauses: "ON UPDATE SET NULL" captures
// "set", which `insert_names` then drops as a keyword. A subquery, "FROM (SELECT", gives nothing
// at the parenthesis.
const LazyRegex kSqlTableRef(
    R"re((?mi)(?:FROM|JOIN|INTO|UPDATE|DELETE\s+FROM|ALTER\s+TABLE|DROP\s+TABLE|TRUNCATE\s+TABLE|INSERT\s+INTO)\s+(?:[\w.]+\.)?(\w+))re");
const LazyRegex kSqlReferences(R"re((?mi)REFERENCES\s+(?:[\w.]+\.)?(\w+))re");

// Entries are lower-case, so a name must be lower-cased before it is looked up here.
const std::unordered_set<std::string_view>& sql_keywords() {
  static const std::unordered_set<std::string_view> words = word_set(
      "select from where and or not in exists null true false set values as on using left right inner outer "
      "cross group order by having limit offset union all distinct case when then else end if begin declare "
      "returns return");
  return words;
}

// Group 1 of every match, lower-cased, keywords left out.
void insert_names(const LazyRegex& pattern, std::string_view text, std::unordered_set<std::string>& out) {
  pattern->for_each(text, [&](const RegexMatch& m) {
    std::string name = to_lower(m.group(text, 1));
    if (!sql_keywords().count(name)) out.insert(std::move(name));
    return true;
  });
}

// Whether a REFERENCES clause of the text names `table` (lower-cased).
bool is_foreign_key_target(std::string_view text, const std::string& table) {
  bool found = false;
  // The callback returns false at the first hit, which ends the scan; without that, a later clause
  // naming another table would reset `found`.
  kSqlReferences->for_each(text, [&](const RegexMatch& m) {
    found = to_lower(m.group(text, 1)) == table;
    return !found;
  });
  return found;
}

}  // namespace

bool is_sql_path(std::string_view path) { return lowercase_extension(path) == ".sql"; }

std::unordered_set<std::string> sql_created_names(std::string_view text) {
  std::unordered_set<std::string> out;
  insert_names(kSqlCreate, text, out);
  return out;
}

// Foreign key targets count as references too, and a table named by both patterns appears once.
std::unordered_set<std::string> sql_referenced_tables(std::string_view text) {
  std::unordered_set<std::string> out;
  insert_names(kSqlTableRef, text, out);
  insert_names(kSqlReferences, text, out);
  return out;
}

// Works in two passes: every fragment's created names are gathered first, so a reference also
// resolves to a table created in a later fragment.
EdgeMap SqlEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  const std::vector<const Fragment*> sql = fragments_where(fragments, is_sql_path);
  EdgeMap edges;
  if (sql.empty()) return edges;
  const double w_fk = edge_type_weight("sql_fk").weight;
  const double w_ref = edge_type_weight("sql_table_ref").weight;
  const double reverse = edge_type_weight("sql_fk").reverse_factor;

  // The names each fragment creates live in one arena for the call: a build
  // stopped on a huge change frees a few large blocks, not several per file.
  Arena arena;
  // Runs parallel to `sql`: entry i holds the names that fragment i creates.
  auto& created = arena_table<std::pmr::vector<std::pmr::unordered_set<std::string_view>>>(arena);
  created.resize(sql.size());
  NameMap creators;
  for (size_t i = 0; i < sql.size(); ++i) {
    for (const std::string& n : sql_created_names(content_of(*sql[i]))) {
      // `n` belongs to a temporary set that is gone after this loop, so the stored view must point
      // at the arena's text.
      created[i].insert(keep_text(arena, n));
      add_pruned_name(creators, n, sql[i]->id);
    }
  }
  // Has to wait until all creators are recorded and come before the first link is made.
  drop_crowded_names(creators);
  FragmentPoller poller;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (poller.should_stop_at(i, edges)) break;
    const Fragment& f = *sql[i];
    const std::string_view text = content_of(f);
    // Tested once per fragment, so text without a REFERENCES clause skips the scan per table
    // below.
    const bool has_foreign_keys = kSqlReferences->is_match(text);
    for (const std::string& table : sql_referenced_tables(text)) {
      // A fragment that creates the table itself gets no link for it, even when other fragments
      // create the same name.
      if (created[i].count(table)) continue;
      // With "REFERENCES users(id)" and "FROM orders" in one fragment, users gets `w_fk` and
      // orders `w_ref`; a table named both ways gets `w_fk`.
      const double w = has_foreign_keys && is_foreign_key_target(text, table) ? w_fk : w_ref;
      link_to_definitions(creators, table, f.id, edges, w, reverse);
    }
  }
  return edges;
}

std::vector<std::string> SqlEdgeBuilder::related_files(std::span<const std::string> changed,
                                                       std::span<const std::string> candidates, RepoRoot root,
                                                       const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_sql_path,
                               [](const RelatedPath&, const std::string* text, std::unordered_set<std::string>& refs) {
                                 // A file without text adds no references.
                                 if (!text) return;
                                 auto tables = sql_referenced_tables(*text);
                                 refs.merge(tables);
                               });
}

std::unique_ptr<EdgeBuilder> make_sql_edge_builder() { return std::make_unique<SqlEdgeBuilder>(); }

}  // namespace quorvel
