/*
 * Finds definitions that a change took out of files still present, and the code that still names
 * them. Outside Kotlin, the outlines of a file before and after the change are compared by name;
 * one text search then covers all the names, and each line found must pass checks on language,
 * imports and masked text. Kotlin declarations are compared by their facts, and the lines found
 * are graded by the Kotlin call matcher. Both ways attach the innermost enclosing definition to a
 * line and merge the callers of each removed definition. A stopped run ends either loop early and
 * keeps the entries made so far.
 */
#include "impact/removed.h"

#include <algorithm>
#include <map>
#include <memory_resource>
#include <set>
#include <span>
#include <unordered_set>

#include "bindings/call_site.h"
#include "bindings/js_imports.h"
#include "bindings/masked_text.h"
#include "bindings/resolve.h"
#include "facts/jvm/jvm_sources.h"
#include "git/cat_file.h"
#include "git/git_text.h"
#include "git/grep.h"
#include "impact/caller_entries.h"
#include "impact/line_rules.h"
#include "impact/removed_internal.h"
#include "impact/rust_modules.h"
#include "kotlin_bindings/kotlin_calls.h"
#include "languages/languages.h"
#include "parsers/grammars.h"
#include "parsers/syntax.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

// A name on more lines than this gets an unresolved note and no callers. Exactly 500 lines are
// still traced.
constexpr size_t kMaxLinesPerName = 500;

// `substr` clamps to the text's length, so a text shorter than the prefix compares unequal and
// needs no check of its own.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// ASCII only. The lines it is used on were already matched by runs of `is_identifier_cp`, which
// judges whole code points.
bool is_name_byte(char c) {
  return c == '_' || c == '$' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_identifier_cp(char32_t cp) { return cp == '_' || cp == '$' || is_alphanumeric_cp(cp); }

bool specifier_resolves_to_definition(ImpactIndex& index, std::string_view caller, std::string_view def,
                                      std::string_view specifier) {
  ImportResolution r = resolve_import(index.binding, caller, specifier);
  return r.is_resolved_to(def);
}

// Whether `caller` imports `name` from the file `def`. False when there are no imports to read.
bool imports_name_from(ImpactIndex& index, std::string_view caller, std::string_view line, std::string_view name,
                       std::string_view def) {
  std::shared_ptr<const ImportBindings> imports = collect_imports(index.binding, caller);
  if (!imports) return false;
  // A star import brings in names without listing them, so it is enough that the module resolves
  // to the defining file.
  for (const std::string& module : imports->star_modules)
    if (specifier_resolves_to_definition(index, caller, def, module)) return true;
  for (const auto& [local, binding] : imports->bindings) {
    // A binding with an imported name must be for this very name. One without it stands for a
    // whole module, so the line itself must use the name through it: with the local name `util`
    // and the name `load`, the line has to contain "util.load".
    const bool qualifies = binding.imported_name ? *binding.imported_name == name
                                                 : line.find(local + "." + std::string(name)) != std::string_view::npos;
    if (qualifies && specifier_resolves_to_definition(index, caller, def, binding.module)) return true;
  }
  return false;
}

// The module directory of a Rust file: its directory for mod.rs, lib.rs and
// main.rs, else its path without the extension.
std::optional<std::string> rust_module_dir(std::string_view path) {
  // Both src/net/mod.rs and src/net.rs give src/net, the directory in which the module's children
  // lie. A path without an extension gives nothing.
  const std::string_view stem = stem_at_last_slash(path);
  if (stem == "mod" || stem == "lib" || stem == "main") return std::string(parent_at_last_slash(path));
  const std::string_view ext = extension_at_last_slash(path);
  if (ext.empty()) return std::nullopt;
  // The 1 is for the dot: "src/net.rs" has 10 characters, less 2 and 1 leaves the 7 of "src/net".
  return std::string(path.substr(0, path.size() - ext.size() - 1));
}

// The slash is checked so that src/network.rs does not pass as lying under src/net. An empty
// directory is the root and holds every path.
bool under_dir(std::string_view path, std::string_view dir) {
  if (dir.empty()) return true;
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

// Only these two forms are taken off; a line with another visibility comes back unchanged and does
// not then start with "use ".
std::string_view without_pub(std::string_view text) {
  if (starts_with(text, "pub(crate) ")) return text.substr(11);
  if (starts_with(text, "pub ")) return text.substr(4);
  return text;
}

bool starts_rust_use(std::string_view line) { return starts_with(without_pub(trim_leading_whitespace(line)), "use "); }

using DefinitionsByFile =
    std::pmr::unordered_map<std::string_view, std::pmr::vector<const Fragment*>, PathHash, std::equal_to<>>;

// The labelled definition fragments per file, in fragment order: a table
// in `arena`, keyed by views of the index's paths.
const DefinitionsByFile& labelled_definitions(const ImpactIndex& index, std::pmr::memory_resource& arena) {
  auto& out = arena_table<DefinitionsByFile>(arena);
  // Unlabelled fragments are left out here, so the code that uses the table reads `label` without
  // checking it. The pointers lead into the index's fragments, which must stay in place while the
  // table is used.
  for (const Fragment& f : index.state.fragments)
    if (f.label && is_definition_kind(f.kind)) out[index.rel(f)].push_back(&f);
  return out;
}

const Fragment* enclosing_definition(std::span<const Fragment* const> fragments, uint32_t line) {
  const Fragment* best = nullptr;
  for (const Fragment* f : fragments)
    if (f->start_line() <= line && f->end_line() >= line && (!best || fragment_span(*f) < fragment_span(*best)))
      best = f;
  return best;
}

// One whole-word search for every name, at most 20 lines per file, over the
// code files only.
Result<GrepMatches> grep_names(const ImpactIndex& index, const std::vector<std::string>& names,
                               std::optional<std::string_view> revision) {
  GrepPatternArgs patterns = grep_pattern_args(names);
  // Binary files are skipped and the names are taken literally, so a `$` in a name is not read as
  // part of a pattern.
  std::vector<std::string> options = {"-I", "-F", "-w", "-m", "20"};
  options.insert(options.end(), patterns.args.begin(), patterns.args.end());
  std::vector<std::string> magic;
  for (std::string_view ext : code_extensions()) magic.push_back(":(glob,icase)**/*" + std::string(ext));
  // Sorted so that the command does not depend on the order in which the extensions are listed.
  std::sort(magic.begin(), magic.end());
  return collect_grep_matches(index.root, options, revision, {}, magic);
}

// The matches of a search, or none after recording the failure.
std::vector<GrepMatch> searched(const ImpactIndex& index, Result<GrepMatches> found) {
  // A failed search yields no matches, which alone would look like a removal without callers; the
  // recorded failure tells the two apart.
  if (!found) {
    index.note_read_failure();
    return {};
  }
  if (index.run) index.run->add_paths(found->withheld);
  return std::move(found->matches);
}

}  // namespace

// Go decides by a capital first letter and looks no further. The other languages go by the words
// at the start of the line, so the caller must strip leading whitespace first.
bool looks_public(std::string_view path, std::string_view name, std::string_view first_line) {
  if (path.size() >= 3 && path.substr(path.size() - 3) == ".go") return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
  for (std::string_view p : {"pub ", "export ", "public ", "module.exports", "exports."})
    if (starts_with(first_line, p)) return true;
  return false;
}

// The module is taken from the file's stem: for `load` in src/cfg.rs the line must contain
// "cfg::load" or "cfg.load".
bool mentions_module_qualified_name(std::string_view name, std::string_view line, std::string_view path) {
  const std::string_view stem = stem_at_last_slash(path);
  const std::string qualified_colons = std::string(stem) + "::" + std::string(name);
  const std::string qualified_dot = std::string(stem) + "." + std::string(name);
  return line.find(qualified_colons) != std::string_view::npos || line.find(qualified_dot) != std::string_view::npos;
}

// The removed definitions of the modified (not deleted, not Kotlin) code
// files, in the order of their first hunk that removes lines.
static std::vector<RemovedDefinition> collect_removed_definitions(ImpactIndex& index, std::string_view base) {
  // The tables by path and by name live in an arena with the texts made for
  // them: a stopped run on a huge change frees a few large blocks, not one
  // or two per file.
  Arena arena;
  // From the new path to the old one, because the base revision knows a renamed file only under
  // its old path.
  auto& old_of = arena_table<std::pmr::map<std::string_view, std::string_view>>(arena);
  for (const auto& [from, to] : index.state.change_set.renamed_files)
    old_of[keep_text(arena, index.rel(to))] = keep_text(arena, index.rel(from));
  auto& deleted = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (const std::string& d : index.state.change_set.deleted_files) deleted.insert(keep_text(arena, index.rel(d)));
  std::vector<RemovedDefinition> out;
  // Views of the index's hunk paths, and of the names kept in the arena.
  auto& examined = arena_table<std::pmr::set<std::string_view>>(arena);
  // Shared by all files: a name removed from two of them is reported once, for the file met first.
  // The names passed to the search are therefore unique.
  auto& collected = arena_table<std::pmr::set<std::string_view>>(arena);
  for (const ImpactHunk& h : index.hunks) {
    if (h.removed.empty() || !is_code_path(h.path) || is_kotlin_path(h.path) || deleted.count(h.path)) continue;
    // A file has as many hunks as places changed, but its outlines cover the whole file, so its
    // first usable hunk settles it.
    if (!examined.insert(h.path).second) continue;
    // Each file costs a read and two parses.
    if (index.stopped()) break;
    auto renamed = old_of.find(h.path);
    // A renamed file is read under its old path in the base revision, and that path also picks the
    // language of the old text.
    const std::string old_path(renamed == old_of.end() ? h.path : renamed->second);
    std::string old_text;
    if (std::optional<std::string> shown = index.revision_text(base, old_path)) {
      old_text = std::move(*shown);
    } else {
      // The failure is noted and the old text stays empty; nothing can be reported as removed from
      // a text that was not read.
      index.note_read_failure();
    }
    std::optional<std::vector<OutlineEntry>> old_outline = outline_symbols(old_path, old_text);
    // Decoded like the old text: a file that is not valid UTF-8 keeps its
    // definitions (an empty text would make every one of them "removed").
    std::string new_text;
    if (std::optional<std::string> bytes = read_bytes(index.store.get(), index.absolute(h.path)))
      new_text = is_valid_utf8(*bytes) ? std::move(*bytes) : utf8_lossy(*bytes);
    std::optional<std::vector<OutlineEntry>> new_outline = outline_symbols(h.path, new_text);
    if (!old_outline || !new_outline) {
      // A file of a language without a grammar has no outline to expect and is passed over
      // quietly. It is noted as limited only when a grammar exists and an outline is missing all
      // the same.
      const LanguageSpec* spec = language_spec_for_path(old_path);
      if (spec && grammar_for_name(spec->name) && index.run)
        index.run->note_limited_file(LimitReason::ReadFailed, old_path);
      continue;
    }
    std::unordered_set<std::string> new_names;
    // Names alone are compared, so a definition that moved within the file or changed its
    // signature is not removed, while renaming `load` to `fetch` removes `load`.
    for (const OutlineEntry& e : *new_outline) new_names.insert(e.name);
    for (const OutlineEntry& e : *old_outline) {
      // Names under three bytes are passed over, and so is one already collected from another
      // file.
      if (e.name.size() < 3 || new_names.count(e.name) || collected.count(e.name)) continue;
      collected.insert(keep_text(arena, e.name));
      RemovedDefinition r;
      r.name = e.name;
      r.path = h.path;
      // The lines are those of the base text, where the definition stood, while the path is the
      // current one.
      r.lines = line_span_text(e.start_line, e.end_line);
      const std::string_view first = trim_leading_whitespace(e.signature);
      r.is_public = looks_public(old_path, e.name, first);
      // The parent is an index into the old outline and is checked against its size before use.
      if (e.parent && *e.parent < old_outline->size()) {
        const OutlineEntry& parent = (*old_outline)[*e.parent];
        r.owner = parent.name;
        if (!r.is_public) {
          // A member without a marker of its own follows its parent: `run()` in an exported class
          // counts as public, but `private run()` or `#run()` does not.
          const bool hidden = !first.empty() && (starts_with(first, "private") || starts_with(first, "protected") ||
                                                 starts_with(first, "#"));
          if (!hidden) r.is_public = looks_public(old_path, parent.name, trim_leading_whitespace(parent.signature));
        }
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Gives one entry per removed definition, with the lines that still use its name as callers. An
// entry is kept even when no caller is found, since the removal itself is part of the report.
std::vector<RemovedEntry> find_name_references(ImpactIndex& index, std::string_view base,
                                               std::optional<std::string_view> search_revision) {
  std::vector<RemovedDefinition> removed = collect_removed_definitions(index, base);
  // A stopped run takes no match below: no search either.
  if (removed.empty() || index.stopped()) return {};
  std::vector<std::string> names;
  for (const RemovedDefinition& r : removed) names.push_back(r.name);
  // One search serves all the names, so each line has to be assigned to its names afterwards.
  std::vector<GrepMatch> matches = searched(index, grep_names(index, names, search_revision));

  // The tables by name and by file (views of the names, the matches and
  // the index's paths) live in an arena: a stopped run on a huge change
  // frees a few large blocks, not one or two per name or file.
  Arena arena;
  auto& name_set = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  name_set.insert(names.begin(), names.end());
  auto& by_name = arena_table<std::pmr::map<std::string_view, std::pmr::vector<const GrepMatch*>>>(arena);
  for (const GrepMatch& m : matches) {
    std::vector<std::string_view> ids = code_point_runs(m.text, is_identifier_cp);
    // Sorted and made unique so that a line is filed once per name: "load(load_all, load)" counts
    // once for `load`, and `load_all` is a different name.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::string_view id : ids)
      if (auto n = name_set.find(id); n != name_set.end()) by_name[*n].push_back(&m);
  }

  const DefinitionsByFile& definitions = labelled_definitions(index, arena);
  auto definitions_of = [&](std::string_view path) -> std::span<const Fragment* const> {
    auto it = definitions.find(path);
    if (it == definitions.end()) return {};
    return it->second;
  };

  // Per caller file, the lines of its import statements: a name on a line of
  // a multi-line import list is not a caller, as on a one-line import. A file
  // that cannot be read has none.
  auto& import_lines = arena_table<std::pmr::map<std::string_view, std::pmr::vector<bool>>>(arena);
  auto inside_import = [&](const GrepMatch& m) {
    // The flags are made at the first match in a file and kept, so a file with many matches is
    // read and masked once.
    auto it = import_lines.find(m.path);
    if (it == import_lines.end()) {
      std::vector<bool> flags;
      if (std::optional<std::string> text = index.binding.read_text(m.path)) {
        const SharedStr masked = masked_code_text(m.path, *text);
        flags = import_statement_lines(split_lines(*masked),
                                       m.path.ends_with(".rs") ? starts_rust_use : starts_import_statement);
      }
      it = import_lines.try_emplace(m.path).first;
      it->second.assign(flags.begin(), flags.end());
    }
    // Lines count from 1 and the flags from 0. A line beyond the text that was read counts as
    // outside any import.
    return m.line >= 1 && m.line <= it->second.size() && it->second[m.line - 1];
  };

  std::vector<RemovedEntry> out;
  for (const RemovedDefinition& r : removed) {
    if (index.should_stop()) break;
    RemovedEntry entry;
    ChangedDefinition& d = entry.definition;
    d.path = r.path;
    d.symbol = r.name;
    d.lines = r.lines;
    d.kind = "removed";
    // A name without matches gets an empty list here, and the code below then finds no callers.
    const std::pmr::vector<const GrepMatch*>& list = by_name[r.name];
    if (list.size() > kMaxLinesPerName) {
      // The count is a lower bound, because the search stops at 20 lines per file; hence "or
      // more".
      d.unresolved = "`" + r.name + "` is a whole word on " + std::to_string(list.size()) +
                     " or more lines of code; too common to trace by name";
    } else {
      const std::string_view stem = stem_at_last_slash(r.path);
      // Rust files in which a `use` line brings in the same name without mentioning this module.
      // For a `connect` removed from src/net.rs, a file with `use crate::db::connect;` means
      // another `connect`, so all its lines are passed over, not only that one.
      std::set<std::string> rust_excluded;
      for (const GrepMatch* m : list) {
        if (!m->path.ends_with(".rs")) continue;
        const std::string_view trimmed = trim_leading_whitespace(m->text);
        if (starts_with(without_pub(trimmed), "use ") &&
            trimmed.find(std::string(stem) + "::") == std::string_view::npos)
          rust_excluded.insert(m->path);
      }
      const std::span<const DefinitionRecord> definers = index.definitions_named(r.name);
      const bool has_definers = !definers.empty();
      const bool def_binding = binding_language(r.path) != BindingLanguage::Other;
      std::vector<ImpactCaller> callers;
      for (const GrepMatch* m : list) {
        if (!is_code_path(m->path)) continue;
        if (m->path.ends_with(".rs")) {
          if (starts_with(without_pub(trim_leading_whitespace(m->text)), "use ") || rust_excluded.count(m->path))
            continue;
          // A Rust definition not counted as public is looked for only in its own file and below
          // its module's directory.
          if (!r.is_public && m->path != r.path) {
            std::optional<std::string> dir = rust_module_dir(r.path);
            if (!dir || !under_dir(m->path, *dir)) continue;
          }
        }
        const bool match_binding = binding_language(m->path) != BindingLanguage::Other;
        // Without import bindings on both sides only the text is left to go by. The file must then
        // belong to the same language family and must not define the name itself, or the line
        // would more likely mean that definition.
        if (!match_binding || !def_binding) {
          if (language_family(m->path) != language_family(r.path)) continue;
          const std::span<const Fragment* const> defs = definitions_of(m->path);
          if (std::any_of(defs.begin(), defs.end(), [&](const Fragment* f) { return *f->label == r.name; })) continue;
        } else if (!imports_name_from(index, m->path, m->text, r.name, r.path)) {
          const bool own = m->path == r.path;
          if (!r.owner && !own) continue;
          if (r.owner && !own && !imports_name_from(index, m->path, m->text, *r.owner, r.path)) continue;
        }
        // The name is still defined elsewhere, so a line may mean that other definition and
        // stronger evidence is asked for.
        if (has_definers) {
          if (!match_binding) {
            bool pass = true;
            // The first definer whose module qualifies the name on this line decides. If the line
            // says "store.load" and store is a definer's stem, it counts only when it also names
            // the removed one's module.
            for (const DefinitionRecord& definer : definers)
              if (mentions_module_qualified_name(r.name, m->text, definer.path)) {
                pass = mentions_module_qualified_name(r.name, m->text, r.path);
                break;
              }
            if (!pass) continue;
          } else if (!imports_name_from(index, m->path, m->text, r.name, r.path)) {
            continue;
          }
        }
        // The line is masked on its own, and the name is searched for again in the result. If
        // masking took it away, no position is found and the line is dropped.
        const std::string masked(*masked_code_text(m->path, m->text));
        if (starts_import_statement(masked) || inside_import(*m)) continue;
        size_t at = std::string::npos;
        // Finds the first occurrence that stands alone. For `load` in "reload(load)" the hit at 2
        // follows an "e" and is rejected, while the one at 7 is taken.
        for (size_t p = masked.find(r.name); p != std::string::npos; p = masked.find(r.name, p + 1)) {
          const size_t e = p + r.name.size();
          if ((p == 0 || !is_name_byte(masked[p - 1])) && (e >= masked.size() || !is_name_byte(masked[e]))) {
            at = p;
            break;
          }
        }
        if (at == std::string::npos) continue;
        const Fragment* holder = enclosing_definition(definitions_of(m->path), m->line);
        if (holder) {
          // A one-line definition that the diff touches is itself part of the change, not a caller
          // left behind.
          if (fragment_touches_diff(index, holder->id) && holder->start_line() == holder->end_line()) continue;
          // On the first line of a definition with the same name, the name is being defined and
          // not used.
          if (*holder->label == r.name && holder->start_line() == m->line) continue;
        }
        ImpactCaller c;
        c.path = m->path;
        if (holder) {
          c.symbol = holder->label;
          c.lines = line_span_text(holder->start_line(), holder->end_line());
        } else {
          // Code outside any definition has no symbol to show, so the matched line stands in for
          // the range.
          c.lines = line_span_text(m->line, m->line);
        }
        c.sites = {m->line};
        c.evidence = std::string(kEvidenceName);
        const std::string_view after = trim_leading_whitespace(std::string_view(masked).substr(at + r.name.size()));
        // What follows the name decides: "load (x)" and "load?.(x)" are calls, while "load)" or
        // "load;" is a reference.
        c.relation = starts_with(after, "(") || starts_with(after, "?.(") ? "call" : "reference";
        c.weight = 1.0;
        callers.push_back(std::move(c));
      }
      d.callers = merge_caller_records(std::move(callers));
    }
    // Set outside the branches above, so a removed public definition counts as a contract change
    // even when its callers were too many to trace or none were found.
    if (r.is_public && rust_module_is_public(index, r.path)) entry.contract = ContractChange{r.path, r.name, "removed_api"};
    out.push_back(std::move(entry));
  }
  return out;
}

// The Kotlin counterpart of the search by name. It sets neither a contract nor an unresolved note,
// and has no limit on the lines per name.
std::vector<RemovedEntry> kotlin_removed_definitions(ImpactIndex& index, std::string_view base,
                                                     std::optional<std::string_view> search_revision) {
  // The tables by path and by name live in an arena with the texts made for
  // them: a stopped run on a huge change frees a few large blocks, not one
  // or two per file.
  Arena arena;
  auto& old_of = arena_table<std::pmr::map<std::string_view, std::string_view>>(arena);
  for (const auto& [from, to] : index.state.change_set.renamed_files)
    old_of[keep_text(arena, index.rel(to))] = keep_text(arena, index.rel(from));
  struct Removed {
    KotlinTarget target;
  };
  std::vector<Removed> removed;
  for (const std::string& changed : index.state.change_set.changed_files) {
    const std::string rel = index.rel(changed);
    if (!is_kotlin_path(rel)) continue;
    if (index.stopped()) break;  // each file costs two reads and parses
    auto renamed = old_of.find(rel);
    const std::string old_path = renamed == old_of.end() ? rel : std::string(renamed->second);
    // The facts come as an optional pointer, and both layers are checked. Without the facts from
    // before the change there is nothing to compare, so the file is passed over.
    std::optional<KotlinFactsPtr> before = kotlin_facts_at_revision(index.kotlin, base, old_path);
    if (!before || !*before) continue;
    // Without the current facts (a file that does not read as UTF-8 or
    // does not parse) nothing tells what was removed.
    std::optional<KotlinFactsPtr> now = kotlin_file_facts(index.kotlin, rel);
    if (!now || !*now) continue;
    for (const KotlinDeclaration& old : (*before)->declarations) {
      // Constructors and unnamed declarations are not reported on their own, as their removal
      // cannot be followed by a name of theirs.
      if (old.kind == "constructor" || old.name.empty()) continue;
      const auto& current = (*now)->declarations;
      // Name, kind, scopes and receiver type make a declaration the same; parameters do not count.
      // Removing one of two overloads of `load` in a class therefore removes nothing here, while
      // moving `load` to another class does.
      const bool kept = std::any_of(current.begin(), current.end(), [&](const KotlinDeclaration& n) {
        return n.name == old.name && n.kind == old.kind && n.scopes == old.scopes &&
               n.receiver_type == old.receiver_type;
      });
      if (kept) continue;
      KotlinTarget target;
      // Copies the old declaration into the base part of the target, then adds where it lived. The
      // package is the one from before the change, which remaining callers would still refer to.
      static_cast<KotlinDeclaration&>(target) = old;
      target.path = rel;
      target.package_name = (*before)->package_name;
      removed.push_back({std::move(target)});
    }
  }
  if (removed.empty() || index.stopped()) return {};
  // Several removed declarations can share a name, in different classes for instance. The set
  // gives the search each name once, in sorted order.
  auto& name_set = arena_table<std::pmr::set<std::string_view>>(arena);  // views of the removed names
  for (const Removed& r : removed) name_set.insert(r.target.name);
  std::vector<std::string> names(name_set.begin(), name_set.end());
  std::vector<GrepMatch> matches;
  matches = searched(index, git_grep_lines(index.root, names, search_revision));
  const DefinitionsByFile& definitions = labelled_definitions(index, arena);
  std::vector<RemovedEntry> out;
  for (const Removed& r : removed) {
    if (index.should_stop()) break;
    RemovedEntry entry;
    ChangedDefinition& d = entry.definition;
    d.path = r.target.path;
    d.symbol = r.target.name;
    d.lines = line_span_text(r.target.start_line, r.target.end_line);
    d.kind = "removed";
    std::vector<ImpactCaller> callers;
    for (const GrepMatch& m : matches) {
      // The matches of all the names are in one list, so each line is first checked for this name,
      // which also spares the grading of lines that cannot match.
      if (!is_kotlin_path(m.path) || !contains_whole_word(m.text, r.target.name)) continue;
      CallSiteMatch graded = kotlin_call_site_match(index.kotlin, m.path, m.line, m.line, r.target);
      if (!graded.matched()) continue;
      ImpactCaller c;
      c.path = m.path;
      auto defs = definitions.find(m.path);
      // Null when the file has no labelled definitions or the line lies outside them; the line
      // itself is then given as the range.
      const Fragment* holder = defs == definitions.end() ? nullptr : enclosing_definition(defs->second, m.line);
      if (holder) {
        c.symbol = holder->label;
        c.lines = line_span_text(holder->start_line(), holder->end_line());
      } else {
        c.lines = line_span_text(m.line, m.line);
      }
      // Only a grade of `Binds` counts as resolved. Any other match that got this far is kept as a
      // candidate, so the report can call it possible and not certain.
      c.evidence = std::string(graded.grade == BindingGrade::Binds ? kEvidenceResolved : kEvidenceCandidate);
      c.relation = graded.reference_only ? "reference" : "call";
      c.sites = {m.line};
      c.weight = 1.0;
      callers.push_back(std::move(c));
    }
    d.callers = merge_caller_records(std::move(callers));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quorvel
