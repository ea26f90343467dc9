#include "render/context_result.h"

#include <algorithm>
#include <filesystem>
#include <memory_resource>
#include <system_error>
#include <unordered_map>

#include "render/context_result_internal.h"
#include "render/disclosure.h"
#include "render/tables.h"
#include "types/arena_texts.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

constexpr size_t kSectionSymbolChars = 50;

// A merged piece: the fragment's text without the line feeds that end it, but
// never fewer lines than the fragment spans. A fragment whose last lines are
// blank ends in line feeds that are lines of its own; dropping them would
// shift every later piece off its line numbers.
std::string piece_text(std::string_view text, uint32_t span_lines) {
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  while (lines > span_lines && !text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    --lines;
  }
  return std::string(text);
}

uint32_t span_lines(const Fragment& f) { return f.end_line() - f.start_line() + 1; }

std::string line_range(uint32_t start, uint32_t end) { return std::to_string(start) + "-" + std::to_string(end); }

struct Run {
  const Fragment* first = nullptr;
  bool changed = false;
  bool same_kind = true;
  uint32_t end = 0;
  size_t members = 1;
  SharedText content;  // the first fragment's shown text
  std::vector<std::string> pieces;
};

struct ItemWithOrder {
  ContextItem item;
  // A section's name is cut to its shown length only after the gate has seen
  // it whole: a credential that the cut would leave short is still replaced.
  bool cut_symbol = false;
  bool changed = false;
  double group_score = 0;
  uint32_t start = 0;
};

}  // namespace

std::string repository_name(std::string_view root) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(std::filesystem::path(root), ec);
  if (ec) p = std::filesystem::path(root);
  std::string text = p.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  size_t slash = text.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return utf8_lossy(text);
  return utf8_lossy(last);
}

ContextResult ContextResult::for_root(std::string_view root) {
  ContextResult r;
  r.name = repository_name(root);
  return r;
}

std::optional<std::string> symbol_name_from_content(FragmentKind kind, std::string_view content) {
  for (const LazyRegex* pattern : symbol_definition_patterns(kind)) {
    auto m = (*pattern)->find(content);
    if (!m || !m->has(1)) continue;
    return std::string(trim_whitespace(m->group(content, 1)));
  }
  return std::nullopt;
}

std::optional<std::string> symbol_from_content(FragmentKind kind, std::string_view content) {
  std::optional<std::string> name = symbol_name_from_content(kind, content);
  if (name && kind == FragmentKind::Section) return truncate_chars(*name, kSectionSymbolChars);
  return name;
}

ContextResult build_context_result(std::string_view root, const std::vector<Fragment>& selected, bool no_content,
                                   const CoreSet& core_set, const FragmentIdSet& substitute_ids,
                                   const ScoreMap& scores, ContextInventory inventory,
                                   const FileTextReader& file_text, const RunPtr& polled_run) {
  ContextResult result = ContextResult::for_root(root);
  DisclosureGate gate(file_text, polled_run);
  // A fragment's text as shown, masked by its own lines before it may be
  // joined to its neighbours. Absorbed fragments are not shown.
  auto shown_text = [&](const Fragment& g) {
    return no_content ? g.content : gate.fragment_text(g.path(), g.start_line(), g.content);
  };

  // Group by the file's repository-relative path, in first-seen order. The
  // groups and their paths live in an arena: a result of a million files
  // frees a few large blocks, not a node, a path and a list per file.
  Arena arena;
  auto& group_index = arena_table<std::pmr::unordered_map<std::string_view, size_t>>(arena);
  auto& groups =
      arena_table<std::pmr::vector<std::pair<std::string_view, std::pmr::vector<const Fragment*>>>>(arena);
  for (const Fragment& f : selected) {
    const std::string key = relative_to_root(root, f.path());
    auto it = group_index.find(key);
    if (it == group_index.end()) {
      it = group_index.try_emplace(keep_text(arena, key), groups.size()).first;
      groups.emplace_back(it->first, std::pmr::vector<const Fragment*>(&arena));
    }
    groups[it->second].second.push_back(&f);
  }

  std::vector<ItemWithOrder> items;
  for (auto& [key, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [](const Fragment* a, const Fragment* b) {
      if (a->start_line() != b->start_line()) return a->start_line() < b->start_line();
      return a->end_line() > b->end_line();
    });
    double group_score = 0.0;
    for (const Fragment* f : members) {
      double s = score_of(scores, f->id);
      if (s > group_score) group_score = s;  // NaN is skipped
    }
    std::vector<Run> runs;
    for (const Fragment* g : members) {
      const bool changed = is_changed_or_selected(*g, core_set, substitute_ids);
      if (!runs.empty()) {
        Run& run = runs.back();
        if (changed == run.changed) {
          if (g->end_line() <= run.end) {
            ++run.members;  // inside the run's lines: absorbed
            continue;
          }
          if (static_cast<uint64_t>(g->start_line()) == static_cast<uint64_t>(run.end) + 1) {
            run.pieces.push_back(piece_text(*shown_text(*g), span_lines(*g)));
            run.end = g->end_line();
            run.same_kind = run.same_kind && g->kind == run.first->kind;
            ++run.members;
            continue;
          }
        }
      }
      Run fresh;
      fresh.first = g;
      fresh.changed = changed;
      fresh.end = g->end_line();
      fresh.content = shown_text(*g);
      fresh.pieces.push_back(piece_text(*fresh.content, span_lines(*g)));
      runs.push_back(std::move(fresh));
    }
    for (Run& run : runs) {
      const Fragment& f = *run.first;
      ContextItem item;
      item.path = key;
      const bool alone = run.members == 1;
      item.lines = line_range(f.start_line(), alone ? f.end_line() : run.end);
      item.kind = run.same_kind ? std::string(fragment_kind_text(f.kind)) : "chunk";
      if (run.changed) item.role = "changed";
      bool cut_symbol = false;
      if (f.label) {
        item.symbol = *f.label;
      } else {
        item.symbol = symbol_name_from_content(f.kind, *f.content);
        cut_symbol = f.kind == FragmentKind::Section;
      }
      if (!no_content) {
        if (alone) {
          item.content = run.content;
        } else {
          std::string joined;
          for (size_t i = 0; i < run.pieces.size(); ++i) {
            if (i) joined += '\n';
            joined += run.pieces[i];
          }
          item.content = make_shared_text(std::move(joined));
        }
      }
      items.push_back({std::move(item), cut_symbol, run.changed, group_score, f.start_line()});
    }
  }

  std::vector<ItemWithOrder> changed_items, other_items;
  for (ItemWithOrder& it : items) (it.changed ? changed_items : other_items).push_back(std::move(it));
  std::stable_sort(changed_items.begin(), changed_items.end(), [](const ItemWithOrder& a, const ItemWithOrder& b) {
    if (a.item.path != b.item.path) return a.item.path < b.item.path;
    return a.start < b.start;
  });
  std::stable_sort(other_items.begin(), other_items.end(), [](const ItemWithOrder& a, const ItemWithOrder& b) {
    if (a.group_score != b.group_score) return a.group_score > b.group_score;
    if (a.item.path != b.item.path) return a.item.path < b.item.path;
    return a.start < b.start;
  });
  for (auto* list : {&changed_items, &other_items})
    for (ItemWithOrder& it : *list) {
      // Everything the item discloses passes the gate: its content and its symbol.
      if (it.item.content) it.item.content = gate.sanitized(it.item.content);
      if (it.item.symbol) {
        gate.sanitize_in_place(*it.item.symbol);
        if (it.cut_symbol) *it.item.symbol = truncate_chars(*it.item.symbol, kSectionSymbolChars);
      }
      result.fragments.push_back(std::move(it.item));
    }
  result.fragment_count = result.fragments.size();

  if (inventory.commit_message) gate.sanitize_in_place(*inventory.commit_message);
  for (std::string& m : inventory.commit_messages) gate.sanitize_in_place(m);

  auto& represented = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (const auto& [key, members] : groups) represented.insert(key);
  // The inventory is the result's own: each entry takes its description's
  // path rather than a copy.
  result.changes.reserve(inventory.changes.size());
  size_t next_without = 0;  // the descriptions come in the set's order, as a rule
  for (ChangeDescription& d : inventory.changes) {
    const bool is_represented = represented.count(d.path) > 0;
    const bool without_fragments = inventory.no_fragment_files.contains_from(next_without, d.path);
    auto why = inventory.lineless_changes.find(d.path);
    result.changes.push_back({std::move(d.path), is_represented, without_fragments, d.change_class,
                              why == inventory.lineless_changes.end() ? std::string() : why->second});
  }

  result.commit_message = std::move(inventory.commit_message);
  result.commit_count = inventory.commit_count > inventory.commit_messages.size() ? inventory.commit_count : 0;
  result.commit_messages = std::move(inventory.commit_messages);
  result.changed_files = std::move(inventory.changed_files);
  result.untracked_files = std::move(inventory.untracked_files);
  result.deleted_files = std::move(inventory.deleted_files);
  result.renamed_files = std::move(inventory.renamed_files);
  result.lockfile_changes = std::move(inventory.lockfile_changes);
  result.ignored_changes = std::move(inventory.ignored_changes);
  result.policy_excluded_count = inventory.policy_excluded_count;
  result.unchecked_count = inventory.unchecked_count;
  if (gate.report().count > 0) result.redactions = std::move(gate.report());
  return result;
}

void fill_change_entries(ContextResult& result, std::vector<ChangeDescription> descriptions,
                         const SortedPathSet& without_fragments, const std::map<std::string, std::string>& lineless) {
  result.changed_files.clear();
  result.changes.clear();
  result.changed_files.reserve(descriptions.size());
  result.changes.reserve(descriptions.size());
  size_t next_without = 0;  // the descriptions come in the set's order, as a rule
  for (ChangeDescription& d : descriptions) {
    result.changed_files.push_back(d.path);
    const bool without = without_fragments.contains_from(next_without, d.path);
    auto why = lineless.find(d.path);
    result.changes.push_back(
        {std::move(d.path), false, without, d.change_class, why == lineless.end() ? std::string() : why->second});
  }
}

}  // namespace quorvel
