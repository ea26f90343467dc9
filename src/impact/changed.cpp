#include "impact/changed.h"

#include <algorithm>
#include <memory_resource>
#include <set>
#include <unordered_map>

#include "bindings/call_site.h"
#include "change_class/layout.h"
#include "impact/line_rules.h"
#include "parsers/line_list.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "util/quoted_path.h"
#include "util/stoppable_sort.h"
#include "util/text.h"

namespace quorvel {
namespace {

// The core set is walked looking at the run every so many fragments.

// Leading white space of a line in characters.
size_t leading_whitespace_chars(std::string_view line) {
  size_t chars = 0, pos = 0;
  while (pos < line.size()) {
    size_t at = pos;
    if (!is_whitespace_cp(next_code_point(line, pos))) {
      pos = at;
      break;
    }
    ++chars;
  }
  return chars;
}

// Whether one overlapping hunk really changes the fragment rather than
// touching it at its edge.
bool really_changes(const ImpactHunk& h, const Fragment& f, size_t header_indent) {
  const uint32_t start = f.start_line(), end = f.end_line();
  if (h.new_start >= start && h.new_start < end) return true;
  // A hunk that runs over the fragment's first line from above (a new file's
  // single hunk, say) changes it as surely as one that starts inside it.
  auto [span_start, span_end] = h.span();
  if (h.new_count > 0 && span_start <= start && span_end >= start) return true;
  // Lines removed right after the fragment's last line were its own tail
  // only when indented deeper than its header; a sibling removed there (the
  // next function deleted) leaves it as it was.
  const bool removed_after_end = h.new_count == 0 && h.new_start >= end;
  if (!h.removed.empty() && !removed_after_end) return true;
  const std::span<const std::string_view> lines = h.removed.empty() ? h.added.lines() : h.removed.lines();
  const auto first_code = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !is_blank(l); });
  if (first_code == lines.end()) return true;  // only blank lines
  return leading_whitespace_chars(*first_code) > header_indent;
}

// The type a constructor stands for, among the other fragments of its file.
const Fragment* constructor_owner(const ImpactIndex& index, const Fragment& ctor) {
  const auto& fragments = index.fragments_of(index.rel(ctor));
  const Fragment* best = nullptr;
  for (const Fragment* f : fragments) {
    if (same_fragment(*f, ctor) || !is_type_kind(f->kind) || !holds_lines(*f, ctor)) continue;
    if (!best || fragment_span(*f) < fragment_span(*best)) best = f;
  }
  if (best) return best;
  const size_t indent = header_indentation(*ctor.content);
  if (indent == 0) return nullptr;
  for (const Fragment* f : fragments) {
    if (same_fragment(*f, ctor) || !is_type_kind(f->kind) || f->start_line() > ctor.start_line()) continue;
    if (header_indentation(*f->content) >= indent) continue;
    if (!best || f->start_line() >= best->start_line()) best = f;
  }
  return best;
}

std::vector<std::string> trimmed_non_blank(std::span<const std::string_view> lines) {
  std::vector<std::string> out;
  for (std::string_view l : lines) {
    std::string_view t = trim_whitespace(l);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The labelled definitions of each file, for the narrowest one that holds a
// fragment: sorted by start line (then file order), with the largest end line
// up to each. A fragment's holders start at or before it; they are walked
// from the latest back, and the walk stops once no earlier one can reach the
// fragment's end or be narrower than the best found, so that a file of many
// fragments is not walked whole for each of them.
class DefinitionHolders {
 public:
  explicit DefinitionHolders(const ImpactIndex& index) : index_(index) {}

  // The narrowest labelled definition of the fragment's file, other than the
  // fragment, that holds its lines; the first in file order among equals.
  const Fragment* narrowest(const Fragment& fragment) {
    const File& file = file_of(index_.rel(fragment));
    const uint32_t start = fragment.start_line(), end = fragment.end_line();
    const auto after = std::upper_bound(file.defs.begin(), file.defs.end(), start,
                                        [](uint32_t s, const Held& d) { return s < d.fragment->start_line(); });
    const Held* best = nullptr;
    for (size_t j = static_cast<size_t>(after - file.defs.begin()); j-- > 0;) {
      if (file.max_end[j] < end) break;
      const Held& d = file.defs[j];
      if (best && end - d.fragment->start_line() + 1 > fragment_span(*best->fragment)) break;
      if (!holds_lines(*d.fragment, fragment) || same_fragment(*d.fragment, fragment)) continue;
      const uint32_t span = fragment_span(*d.fragment), best_span = best ? fragment_span(*best->fragment) : 0;
      if (!best || span < best_span || (span == best_span && d.order < best->order)) best = &d;
    }
    return best ? best->fragment : nullptr;
  }

 private:
  struct Held {
    const Fragment* fragment;
    size_t order;  // position among the file's fragments
  };
  struct File {
    using allocator_type = std::pmr::polymorphic_allocator<>;
    explicit File(const allocator_type& alloc) : defs(alloc), max_end(alloc) {}
    std::pmr::vector<Held> defs;
    std::pmr::vector<uint32_t> max_end;
  };

  const File& file_of(std::string_view rel) {
    auto [it, fresh] = files_.try_emplace(rel);
    if (!fresh) return it->second;
    File& file = it->second;
    const std::span<const Fragment* const> fragments = index_.fragments_of(rel);
    for (size_t i = 0; i < fragments.size(); ++i)
      if (fragments[i]->label && is_definition_kind(fragments[i]->kind)) file.defs.push_back({fragments[i], i});
    std::stable_sort(file.defs.begin(), file.defs.end(), [](const Held& a, const Held& b) {
      return a.fragment->start_line() < b.fragment->start_line();
    });
    uint32_t max_end = 0;
    for (const Held& d : file.defs) file.max_end.push_back(max_end = std::max(max_end, d.fragment->end_line()));
    return file;
  }

  const ImpactIndex& index_;
  // The files' tables, keyed by views of the index's paths, live in an
  // arena: a stopped run on a huge change frees a few large blocks, not
  // several per file.
  Arena arena_;
  std::pmr::unordered_map<std::string_view, File>& files_ =
      arena_table<std::pmr::unordered_map<std::string_view, File>>(arena_);
};

const Fragment* definition_of_fragment(DefinitionHolders& holders, const Fragment& fragment) {
  if (fragment.label && is_definition_kind(fragment.kind)) return &fragment;
  if (const Fragment* best = holders.narrowest(fragment)) return best;
  if (fragment.label && fragment.kind == FragmentKind::Variable) return &fragment;
  return nullptr;
}

// The definitions that hold no other one of the list (another fragment of
// their file within their lines). Each file's definitions are sorted by start
// line; those starting inside a definition are walked until one ends inside
// it, and the walk stops once none later can. None once the run has stopped.
std::optional<std::vector<const Fragment*>> innermost_definitions(const ImpactIndex& index,
                                                                  const std::vector<const Fragment*>& defs) {
  size_t step = 0;
  // The tables by file (views of the fragments' paths) live in an arena: a
  // stopped run on a huge change frees a few large blocks, not several per
  // file. Sized up front (no more files than definitions), they do not
  // rehash every node in one step that no poll cuts short; their order
  // reaches no answer.
  Arena arena;
  auto& by_file =
      arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<const Fragment*>>>(arena);
  by_file.reserve(defs.size());
  for (const Fragment* f : defs) {
    if (index.should_stop_at(++step)) return std::nullopt;
    by_file[f->path()].push_back(f);
  }
  auto& min_end_from = arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<uint32_t>>>(arena);
  min_end_from.reserve(by_file.size());
  for (auto& [path, list] : by_file) {
    if (index.should_stop_at(++step)) return std::nullopt;
    std::stable_sort(list.begin(), list.end(),
                     [](const Fragment* a, const Fragment* b) { return a->start_line() < b->start_line(); });
    std::pmr::vector<uint32_t>& min_end = min_end_from[path];
    min_end.resize(list.size());
    for (size_t k = list.size(); k-- > 0;)
      min_end[k] = k + 1 < list.size() ? std::min(min_end[k + 1], list[k]->end_line()) : list[k]->end_line();
  }
  std::vector<const Fragment*> inner;
  for (const Fragment* f : defs) {
    if (index.should_stop_at(++step)) return std::nullopt;
    const std::pmr::vector<const Fragment*>& list = by_file.at(f->path());
    const std::pmr::vector<uint32_t>& min_end = min_end_from.at(f->path());
    auto k = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), f->start_line(),
                                                  [](const Fragment* g, uint32_t s) { return g->start_line() < s; }) -
                                 list.begin());
    bool holds_another = false;
    for (; k < list.size() && list[k]->start_line() <= f->end_line() && min_end[k] <= f->end_line(); ++k) {
      const Fragment* g = list[k];
      if (g != f && !(g->id == f->id) && holds_lines(*f, *g)) {
        holds_another = true;
        break;
      }
    }
    if (!holds_another) inner.push_back(f);
  }
  return inner;
}

// Whether `lines` without their blank lines, each trimmed, are `trimmed`.
bool same_trimmed_non_blank(std::span<const std::string_view> lines, const std::vector<std::string>& trimmed) {
  size_t next = 0;
  for (std::string_view l : lines) {
    std::string_view t = trim_whitespace(l);
    if (t.empty()) continue;
    if (next == trimmed.size() || t != trimmed[next]) return false;
    ++next;
  }
  return next == trimmed.size();
}

bool moved_away(const ImpactIndex& index, const ImpactHunk& h) {
  if (!h.added.empty()) return false;
  std::vector<std::string> removed = trimmed_non_blank(h.removed.lines());
  if (removed.empty()) return false;
  auto file = index.file_hunks.find(h.path);
  if (file == index.file_hunks.end()) return false;
  for (const ImpactHunk* other : file->second.hunks) {
    if (other == &h || !other->removed.empty()) continue;
    if (same_trimmed_non_blank(other->added.lines(), removed)) return true;
  }
  return false;
}

}  // namespace

size_t header_indentation(std::string_view content) {
  for (std::string_view line : split_every(content, '\n')) {
    std::string_view trimmed = trim_leading_whitespace(line);
    if (is_blank(line) || trimmed.substr(0, 1) == "@") continue;
    return leading_whitespace_chars(line);
  }
  return 0;
}

const Fragment* definition_of_fragment(const ImpactIndex& index, const Fragment& fragment) {
  DefinitionHolders holders(index);
  return definition_of_fragment(holders, fragment);
}

std::vector<const Fragment*> select_changed_definitions(ImpactIndex& index) {
  // 1. The definitions of the core set, in id order, without repeats. The walk
  // and the sort stop when the run has expired, is cancelled or is past its
  // deadline: a run that has stopped examines no definition (see steps 4 and
  // 5), and keeps none.
  std::vector<const Fragment*> defs;
  DefinitionHolders holders(index);
  size_t walked = 0;
  for (const FragmentId& id : index.state.core_set) {
    if (index.should_stop_at(walked++)) break;
    const Fragment* f = index.fragment(id);
    if (!f) continue;
    if (const Fragment* d = definition_of_fragment(holders, *f)) defs.push_back(d);
  }
  if (!stable_sort_unless_stopped(defs, [](const Fragment* a, const Fragment* b) { return a->id < b->id; },
                                  [&] { return index.stopped(); }))
    return {};
  defs.erase(std::unique(defs.begin(), defs.end(), [](const Fragment* a, const Fragment* b) { return a->id == b->id; }),
             defs.end());

  // Steps 2 and 3 make tables of every definition found, looking at the run.
  if (index.stopped()) return {};

  // 2. The innermost of nested changed definitions.
  const std::optional<std::vector<const Fragment*>> inner = innermost_definitions(index, defs);
  if (!inner) return {};

  // 3. A changed type stands for its changed impl block. The types (views
  // of the fragments' path and label) live in an arena: a stopped run on a
  // huge change frees a few large blocks, not several per type.
  Arena arena;
  auto& types = arena_table<std::pmr::set<std::pair<std::string_view, std::string_view>>>(arena);
  for (size_t i = 0; i < inner->size(); ++i) {
    if (index.should_stop_at(i + 1)) return {};
    const Fragment* f = (*inner)[i];
    if (f->kind != FragmentKind::Impl && f->label) types.emplace(f->path(), *f->label);
  }
  std::vector<const Fragment*> kept;
  for (const Fragment* f : *inner)
    if (!(f->kind == FragmentKind::Impl && f->label && types.count({f->path(), *f->label})))
      kept.push_back(f);

  // 4. Fragments touched only at their edge. Steps 4 and 5 stop, like the
  // walk, once the run has stopped: no definition is examined then.
  if (!index.symbol_road) {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (index.should_stop_at(i + 1)) break;
      const Fragment* f = kept[i];
      const std::string_view rel = index.rel(*f);
      auto hunks = overlapping_hunks(index, rel, f->start_line(), f->end_line());
      if (hunks.empty()) {
        if (index.file_hunks.count(rel)) index.edge_touched.insert(f->id);
        continue;
      }
      const size_t indent = header_indentation(*f->content);
      if (std::none_of(hunks.begin(), hunks.end(), [&](const ImpactHunk* h) { return really_changes(*h, *f, indent); }))
        index.edge_touched.insert(f->id);
    }
  }

  // 5. Constructors stand for their type; 6. first places kept.
  std::vector<const Fragment*> out;
  FragmentIdSet seen;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (index.should_stop_at(i + 1)) break;
    const Fragment* f = kept[i];
    if (f->label) {
      std::string_view base = label_base_name(*f->label);
      if (base == "__init__" || base == "constructor")
        if (const Fragment* owner = constructor_owner(index, *f)) f = owner;
    }
    if (seen.insert(f->id).second) out.push_back(f);
  }
  return out;
}

bool is_layout_only(const ImpactIndex& index, const std::vector<const ImpactHunk*>& hunks) {
  if (hunks.empty()) return false;
  return std::all_of(hunks.begin(), hunks.end(), [&](const ImpactHunk* h) {
    if (!h->layout_only) h->layout_only = (h->run && classify_hunk_lines(*h->run)) || moved_away(index, *h);
    return *h->layout_only;
  });
}

std::string layout_only_text(std::string_view rel_path, const Fragment& d) {
  // A text a person reads: the path as git quotes it.
  if (d.label)
    return git_quoted_path(rel_path) + "::" + *d.label + " (" + std::to_string(d.start_line()) + "-" +
           std::to_string(d.end_line()) + ")";
  return git_quoted_path(rel_path) + ":" + std::to_string(d.start_line()) + "-" + std::to_string(d.end_line());
}

bool has_binding_model(std::string_view path) {
  return binding_language(path) != BindingLanguage::Other || extension_is(path, {"kt", "kts", "go"});
}

std::optional<uint64_t> ambiguous_definition_count(const ImpactIndex& index, const Fragment& d,
                                                   const std::optional<std::string>& symbol) {
  if (!d.label) return std::nullopt;
  if (symbol && symbol->find(':') != std::string::npos) return std::nullopt;
  const std::string_view rel = index.rel(d);
  if (has_binding_model(rel)) return std::nullopt;
  const uint64_t count = index.definition_count(language_for_path(rel).value_or(""), *d.label);
  if (count < 3) return std::nullopt;
  return count;
}

std::string ambiguity_note(const Fragment& d, uint64_t count) {
  std::string language(language_for_path(d.path()).value_or(""));
  std::string note = "`";
  note.append(d.label.value_or("")).append("` has ").append(std::to_string(count)).append(" ").append(language);
  note.append(" definitions and this language has no binding model here");
  return note;
}

}  // namespace quorvel
