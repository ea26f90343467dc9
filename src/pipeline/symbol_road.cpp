/*
 * Turns a symbol query into a change made of that symbol's definitions, as if their lines had just
 * been added. The query is split into an optional path prefix and name segments; a word search in
 * git finds the files naming the symbol, and these are cut into fragments. Definitions are picked
 * from the fragments by label, first by the qualified name and then by the bare name with a check
 * of its owner. The picks become hunks, diff text and changed files of one change set. A malformed
 * query, a refused path, a failed word search or a symbol without a definition ends the road with
 * an error.
 */
#include "pipeline/symbol_road.h"

#include <algorithm>
#include <map>
#include <memory_resource>
#include <set>

#include "facts/jvm/jvm_sources.h"
#include "facts/kotlin/kotlin_facts.h"
#include "fragmentation/driver.h"
#include "git/checks.h"
#include "git/git_text.h"
#include "git/grep.h"
#include "languages/languages.h"
#include "parsers/grammars.h"
#include "parsers/parse_caches.h"
#include "parsers/parse_status.h"
#include "parsers/syntax.h"
#include "pipeline/change_classes.h"
#include "pipeline/repository.h"
#include "pipeline/symbol_road_internal.h"
#include "sanitize/sanitize.h"
#include "scoring/graph_frame.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "types/fragment_id.h"
#include "types/symbol_query_error.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

// The most files that are loaded and fragmented for one query. Above it the list is cut, with
// files that seem to define the name moved to the front first.
constexpr size_t kMaxSymbolCandidates = 256;
constexpr size_t kNotedPathsShown = 4;

// Relies on the numeric order of FragmentKind: values below 13 count as definitions, Variable
// excepted. Inserting or moving an enumerator changes what a query can find.
bool is_definition_kind(FragmentKind k) { return static_cast<int>(k) < 13 && k != FragmentKind::Variable; }
bool is_container_kind(FragmentKind k) {
  return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
}

// The query as a quoted string literal: backslash escapes for quotes,
// backslashes and control characters.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    // Advances pos past one code point, so start and pos bound its original bytes. The default
    // case copies those bytes as they are instead of encoding the code point again.
    char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_control_cp(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  return out + "\"";
}

// A segment starts with a letter, "$" or "_"; after that digits and "-" are accepted too. So
// "my-func2" passes, while "2fa", "-x" and the empty segment fail.
bool valid_segment(std::string_view segment) {
  if (segment.empty()) return false;
  size_t pos = 0;
  bool first = true;
  while (pos < segment.size()) {
    char32_t cp = next_code_point(segment, pos);
    if (cp == U'$' || cp == U'_') {
    } else if (first) {
      if (!is_alphabetic_cp(cp)) return false;
    } else if (!(cp == U'-' || is_alphanumeric_cp(cp))) {
      return false;
    }
    first = false;
  }
  return true;
}

std::string file_stem(std::string_view path) {
  std::string_view name = path_file_name(path).value_or(std::string_view());
  // Cuts at the last dot: "Foo.test.ts" gives "Foo.test". A name whose last dot comes first, such
  // as ".profile", stays whole.
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// Tries the sources of ownership from the most exact to the loosest: Kotlin declarations, the
// file's stem, a container whose lines enclose the definition, and last a container judged by
// indentation.
bool owner_matches(const Fragment& def, const std::string& owner, const std::vector<Fragment>& fragments) {
  if (is_kotlin_path(def.path())) {
    std::optional<std::string> bytes = read_bytes(current_source_store().get(), def.path());
    if (bytes && is_valid_utf8(*bytes)) {
      if (auto facts = kotlin_facts(*bytes)) {
        // Once the declaration is found its answer is final, also when it is no: the looser rules
        // below are then skipped. They still serve a Kotlin file that can't be read, isn't UTF-8
        // or has no matching declaration. An extension's receiver type counts as an owner beside
        // the last scope.
        if (const KotlinDeclaration* d =
                kotlin_declaration_named_at_line((*facts)->declarations, def.label.value_or(""), def.start_line())) {
          return (!d->scopes.empty() && d->scopes.back() == owner) || (d->receiver_type && *d->receiver_type == owner);
        }
      }
    }
  }
  if (file_stem(def.path()) == owner) return true;
  // The definition is no container of itself: a nested class is owned by the
  // class around it.
  const Fragment* container = nullptr;
  for (const Fragment& f : fragments) {
    if (f.path() != def.path() || !is_container_kind(f.kind) || f.id == def.id) continue;
    if (f.start_line() <= def.start_line() && f.end_line() >= def.end_line() &&
        (!container || f.start_line() > container->start_line()))
      container = &f;
  }
  // Reached when no container fragment spans the definition. The nearest container that starts at
  // or above it with a smaller indent is taken instead; the strict comparison also keeps the
  // definition from choosing itself. An unindented definition finds none.
  if (!container) {
    const size_t indent = first_code_line_indent(*def.content);
    for (const Fragment& f : fragments) {
      if (f.path() != def.path() || !is_container_kind(f.kind) || f.start_line() > def.start_line()) continue;
      if (first_code_line_indent(*f.content) < indent && (!container || f.start_line() > container->start_line()))
        container = &f;
    }
  }
  return container && container->label && *container->label == owner;
}

// The status word of a candidate file that was read as text, if any.
std::optional<std::string_view> read_as_text_status(const std::string& path, const std::string& rel,
                                                    const std::vector<Fragment>& fragments) {
  // The order matters: files without a code extension are not reported at all, and a missing
  // grammar is reported before the file is read. An unreadable file gives no status.
  if (!is_code_extension(lowercase_extension(rel))) return std::nullopt;
  const LanguageSpec* spec = language_spec_for_path(rel);
  if (!spec || !grammar_for_name(spec->name)) return "no_grammar";
  std::optional<std::string> bytes = read_bytes(current_source_store().get(), path);
  if (!bytes) return std::nullopt;
  std::optional<ParseOutcome> outcome = parse_error_rows(rel, utf8_lossy(*bytes));
  if (!outcome || outcome->kind == ParseOutcome::Kind::Clean) return std::nullopt;
  if (outcome->kind == ParseOutcome::Kind::Failed) return "parse_timeout";
  if (outcome->kind == ParseOutcome::Kind::OutOfMemory) return "parse_failed";
  // The parse had errors. One definition fragment from the file is enough to call it partial;
  // without one it counts as failed.
  for (const Fragment& f : fragments)
    if (f.path() == path && is_definition_kind(f.kind)) return "parse_partial";
  return "parse_failed";
}

std::string read_as_text_note(std::string_view root, const std::vector<std::string>& files,
                              const std::vector<Fragment>& fragments) {
  // A vector rather than a map, so that the groups appear in the order in which the files first
  // raise them. The key is the language, when known, plus the status message.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  size_t noted = 0;
  for (const std::string& path : files) {
    const std::string rel = relative_to_root(root, path);
    std::optional<std::string_view> status = read_as_text_status(path, rel, fragments);
    if (!status) continue;
    ++noted;
    std::string key;
    if (auto lang = language_for_path(rel)) key = std::string(*lang) + ": ";
    key += parse_status_message(*status);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) it = groups.insert(groups.end(), {key, {}});
    it->second.push_back(rel);
  }
  // Empty when nothing was read as text, so the caller can append the result unconditionally.
  if (noted == 0) return {};
  std::string note = " in the analysed files; " + std::to_string(noted) +
                     " file(s) naming it were read as text, so a definition or caller there is not seen: ";
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g) note += "; ";
    const auto& [key, paths] = groups[g];
    note += "(" + key + ") ";
    for (size_t i = 0; i < std::min(paths.size(), kNotedPathsShown); ++i) {
      if (i) note += ", ";
      note += paths[i];
    }
    // A group of six paths shows four and then " and 2 more".
    if (paths.size() > kNotedPathsShown) note += " and " + std::to_string(paths.size() - kNotedPathsShown) + " more";
  }
  return note;
}

}  // namespace

// Joins with dots whatever separator the query used: "Owner::name" becomes "Owner.name", the form
// that is compared with fragment labels.
std::string SymbolQuery::qualified_name() const {
  std::string q;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) q += '.';
    q += segments[i];
  }
  return q;
}

Result<SymbolQuery> parse_symbol_query(std::string_view query) {
  SymbolQuery q;
  std::string_view name_part = query;
  // Looks from the right for a single colon. In "src/a.cpp:Foo::bar" both colons of "::" are
  // passed over because they touch each other, and the next one splits off the prefix "src/a.cpp".
  // The decrement sits in the condition, so index 0 is visited and an empty query skips the loop.
  for (size_t i = query.size(); i-- > 0;) {
    if (query[i] != ':') continue;
    if ((i > 0 && query[i - 1] == ':') || (i + 1 < query.size() && query[i + 1] == ':')) continue;
    // A colon at the very start gives no prefix and stays in the name, so ":foo" is then refused
    // as a malformed segment.
    if (i > 0) {
      q.path_prefix = std::string(query.substr(0, i));
      name_part = query.substr(i + 1);
    }
    break;
  }
  size_t start = 0;
  // Splits at "::" first and then each piece at dots, so the two separators can be mixed: "a::b.c"
  // gives a, b and c.
  for (;;) {
    size_t sep = name_part.find("::", start);
    std::string_view piece = name_part.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    for (std::string_view segment : split_every(piece, '.')) q.segments.emplace_back(segment);
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  for (const std::string& segment : q.segments)
    if (!valid_segment(segment))
      return SymbolQueryError::malformed("--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got " +
                                         quoted_literal(query))
          .to_error();
  return q;
}

// Builds a POSIX extended regular expression, so characters special to it, such as the "$" a name
// may hold, are escaped.
std::string definition_pattern(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  // The first branch takes a keyword before the name, with an optional parenthesised part between
  // them as in "func (s *T) Name"; the character after the name must end it, so "load" does not
  // match "def loader". The second takes a name that is assigned a function, as in "load = async"
  // or "load: (".
  return "((def|class|fn|fun|func|function|struct|interface|trait|enum|type|typealias|module|const|let|var|val|"
         "object|define)[[:space:]]+(\\([^)]*\\)[[:space:]]*)?[\"']?" +
         escaped + "([^[:alnum:]_$]|$))|((^|[^[:alnum:]_$.])" + escaped +
         "[[:space:]]*[:=][[:space:]]*(function|async|\\())";
}

Result<ChangeOutcome> synthesize_symbol_change(std::string_view root, const std::vector<std::string>& path_filters,
                                               std::string_view query, RunState& run,
                                               std::chrono::steady_clock::time_point start) {
  auto parsed = parse_symbol_query(query);
  if (!parsed) return parsed.error();
  const SymbolQuery& q = *parsed;

  std::vector<std::string> search_paths;
  // A prefix is applied below each filter, so the filters still bound the search: the filter
  // "src/" and the prefix "a.cpp" search "src/a.cpp". Without filters the prefix stands alone.
  if (q.path_prefix) {
    if (path_filters.empty()) search_paths.push_back(*q.path_prefix);
    for (std::string filter : path_filters) {
      while (!filter.empty() && filter.back() == '/') filter.pop_back();
      search_paths.push_back(filter + "/" + *q.path_prefix);
    }
  } else {
    search_paths = path_filters;
  }
  // The prefix is outside text: it must be a plain pathspec inside the
  // repository before any git command sees it.
  if (auto ok = validate_pathspecs(search_paths); !ok) return ok.error();

  auto found = git_grep_files_with_word(root, q.name(), search_paths);
  if (!found) return found.error();
  std::vector<std::string> files = std::move(found->files);
  std::erase_if(files, [](const std::string& p) { return is_lockfile(p); });
  // Counted after lockfiles are dropped and before the list is cut, because the message for a
  // missing definition reports the full number.
  const size_t naming = files.size();
  if (naming > kMaxSymbolCandidates) {
    std::vector<std::string> rels;
    for (const std::string& f : files) rels.push_back(relative_to_root(root, f));
    // The defining files live in an arena: a name found in a million files
    // frees a few large blocks, not a node and a path per file.
    Arena arena;
    auto& defining = arena_table<std::pmr::set<std::string_view>>(arena);
    // A search that failed puts no defining file first, and says so.
    if (auto matched = git_grep_files(root, {"-E", "-e", definition_pattern(q.name())}, rels); matched.ok()) {
      // The texts are kept in the arena because the set is still read after matched has gone out
      // of scope. The lookup first avoids storing a path twice.
      for (const std::string& f : matched->files)
        if (!defining.count(f)) defining.insert(keep_text(arena, f));
    } else {
      run.note_limit(LimitReason::ReadFailed);
    }
    // The pattern only ranks files and filters none out. With 300 files naming the symbol and 10
    // matching the pattern, those 10 and the first 246 others remain; stability keeps the search
    // order within both groups.
    std::stable_partition(files.begin(), files.end(), [&](const std::string& f) { return defining.count(f) > 0; });
    files.resize(kMaxSymbolCandidates);
    run.note_limit(LimitReason::CandidateLimit);
  }

  FragmentIdSet seen;
  std::vector<Fragment> fragments = load_and_fragment_files(files, root, {}, seen, nullptr, true, run, {});
  const std::string qualified = q.qualified_name();
  // These pointers lead into fragments, which must not grow or be moved from while they are in
  // use.
  std::vector<const Fragment*> defs;
  for (const Fragment& f : fragments)
    if (is_definition_kind(f.kind) && f.label && *f.label == qualified) defs.push_back(&f);
  // The looser pass runs only when no label equals the whole qualified name. For "Foo.bar" it
  // accepts fragments labelled "bar" that owner_matches ties to Foo.
  if (defs.empty()) {
    std::optional<std::string> owner = q.owner();
    for (const Fragment& f : fragments)
      if (is_definition_kind(f.kind) && f.label && *f.label == q.name() && (!owner || owner_matches(f, *owner, fragments)))
        defs.push_back(&f);
  }
  if (defs.empty()) {
    std::string message = "no definition of " + qualified + " found";
    if (q.path_prefix) message += " in " + *q.path_prefix;
    if (naming > kMaxSymbolCandidates)
      message += " (searched " + std::to_string(kMaxSymbolCandidates) + " of the " + std::to_string(naming) +
                 " files naming it)";
    message += read_as_text_note(root, files, fragments);
    return SymbolQueryError::not_found(std::move(message)).to_error();
  }

  auto set = std::make_unique<ChangeSet>();
  std::set<std::string_view> listed;
  for (const Fragment* f : defs) {
    const uint32_t count = f->end_line() - f->start_line() + 1;
    set->hunks.push_back({make_shared_str(f->path()), f->start_line(), count, f->start_line(), count});
    const std::string rel = relative_to_root(root, f->path());
    const std::string s = std::to_string(f->start_line()), c = std::to_string(count);
    set->diff_text += "diff --git a/" + rel + " b/" + rel + "\n--- a/" + rel + "\n+++ b/" + rel + "\n@@ -" + s + "," +
                      c + " +" + s + "," + c + " @@\n";
    std::string_view content = *f->content;
    // Drops one final line ending, so that it can't turn into a further bare "+" line.
    if (content.ends_with('\n')) content.remove_suffix(1);
    if (content.ends_with('\r')) content.remove_suffix(1);
    for (std::string_view line : split_every(content, '\n')) {
      set->diff_text += '+';
      set->diff_text.append(line);
      set->diff_text += '\n';
    }
    // Several definitions in one file give a hunk each, but the file is listed once, at its first
    // definition.
    if (listed.insert(f->path()).second) set->changed_files.emplace_back(f->path());
  }
  // Files the search withheld are counted here as a whole; the secret ones among them are counted
  // again on their own, so the two numbers must not be added up.
  set->policy_excluded_count = found->withheld.size();
  set->secret_excluded_count = static_cast<uint64_t>(std::count_if(
      found->withheld.begin(), found->withheld.end(),
      [&](const std::string& rel) { return is_secret_rel_path(join_root(root, rel)); }));
  // Measured from the caller's start, so it covers the search and the fragmenting as well.
  set->pre_phase_ms = elapsed_ms(start);
  return ChangeOutcome(std::move(set));
}

}  // namespace quorvel
