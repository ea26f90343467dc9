#include "interval/substitutes.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "interval/interval_common.h"
#include "types/identifiers.h"
#include "util/stoppable_sort.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

// Lines cut at "\n" (a "\r" before it dropped); trailing text after the last
// "\n" is a line when not empty.
std::vector<std::string_view> content_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

bool is_elided_excerpt_of(const Fragment& s, const Fragment& f) {
  if (s.kind != FragmentKind::Excerpt || s.start_line() != f.start_line() || !s.content) return false;
  const std::string_view text = *s.content;
  return text.size() >= kElisionTail.size() && std::string_view(text).ends_with(kElisionTail);
}

}  // namespace

std::optional<Fragment> build_excerpt(const Fragment& f, uint32_t limit, uint32_t cap) {
  if (!f.content) return std::nullopt;
  const std::vector<std::string_view> lines = content_lines(*f.content);
  if (lines.empty()) return std::nullopt;

  // The counts look at the run (a line of megabytes may be one piece of
  // seconds of merging); one that gave up makes no excerpt, since a line
  // cut short there would read as one past the limit.
  bool stopped = false;
  const std::function<bool()> stop = [&stopped] { return stopped = selection_should_stop(); };

  // Each line is counted only up to the limit: a line past it ends the
  // excerpt (after it, when it is the first).
  size_t taken = 0;
  uint64_t sum = 0;
  for (std::string_view line : lines) {
    const std::optional<uint32_t> tokens = safe_token_count_within(line, limit, stop);
    if (stopped) return std::nullopt;
    if (!tokens) {
      if (taken == 0) taken = 1;
      break;
    }
    sum += static_cast<uint64_t>(*tokens) + 1;
    if (taken > 0 && sum > limit) break;
    ++taken;
  }

  std::string content;
  for (size_t i = 0; i < taken; ++i) {
    if (i > 0) content += '\n';
    content += lines[i];
  }
  if (lines.size() > taken) {
    content += "\n\u2026 [";
    content += std::to_string(lines.size() - taken);
    content += " ";
    content += kElisionTail;
  }

  const std::optional<uint32_t> tokens = safe_token_count_within(content, cap, stop);
  if (!tokens) return std::nullopt;
  Fragment e;
  e.label = f.label;
  const uint64_t end = static_cast<uint64_t>(f.start_line()) + taken - 1;
  e.id = FragmentId(f.id.path, f.start_line(), static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX)));
  e.identifiers = identifier_list(content, 3);
  e.token_count = *tokens;
  e.content = make_shared_text(std::move(content));
  e.kind = FragmentKind::Excerpt;
  return e;
}

void upgrade_substitutes(uint8_t tier, const CoreInputs& in, SelectionState& state) {
  // The missing fragments are found and sorted looking at the run (a large
  // change has a million core fragments); a stop meanwhile upgrades none.
  std::vector<CandidateKey> missing;  // with their chosen fragments' tokens
  uint64_t step = 0;
  for (const Fragment& f : in.core_fragments) {
    if (step_due(++step, kSelectionPollPeriod) && selection_should_stop()) return;
    if (tier_of(in.tiers, f.path()) == tier && !is_selected(state.intervals, f.id))
      missing.push_back(candidate_key(in.context, f, representative_of(f, in.alternatives, in.excerpts).chosen->token_count));
  }
  if (missing.empty()) return;
  if (!stable_sort_unless_stopped(
          missing, [](const CandidateKey& a, const CandidateKey& b) { return compare_candidate_keys(a, b) < 0; },
          selection_should_stop))
    return;

  // The first lines of the selected excerpts, by file: a fragment whose
  // alternative is not selected and whose first line begins no selected
  // excerpt has no substitute, and the selection is not searched for one.
  // Entries stay when their excerpt leaves: a hit is only a reason to search.
  FragmentIdSet excerpt_starts;
  auto note_excerpt = [&](const Fragment& s) {
    if (s.kind == FragmentKind::Excerpt) excerpt_starts.insert(FragmentId(s.id.path, s.start_line(), s.start_line()));
  };
  for (const Fragment& s : state.selected) note_excerpt(s);

  for (const CandidateKey& m : missing) {
    const Fragment& f = *m.fragment;
    const Fragment& rep = *representative_of(f, in.alternatives, in.excerpts).chosen;
    if (is_selected(state.intervals, rep.id) || state.selected.empty()) continue;

    auto alt = in.alternatives.find(f.id);
    if ((alt == in.alternatives.end() || !is_selected(state.intervals, alt->second.id)) &&
        !excerpt_starts.contains(FragmentId(f.id.path, f.start_line(), f.start_line())))
      continue;
    auto substitute = std::find_if(state.selected.begin(), state.selected.end(), [&](const Fragment& s) {
      if (s.path() != f.path()) return false;
      if (alt != in.alternatives.end() && alt->second.id == s.id) return true;
      return is_elided_excerpt_of(s, f);
    });
    if (substitute == state.selected.end()) continue;

    // The selected fragments of rep's file that lie within rep's lines.
    std::vector<size_t> contained;
    uint64_t freed = 0;
    for (size_t i = 0; i < state.selected.size(); ++i) {
      const Fragment& s = state.selected[i];
      if (s.path() != rep.path() || s.id == rep.id) continue;
      if (s.start_line() >= rep.start_line() && s.end_line() <= rep.end_line()) {
        contained.push_back(i);
        freed += s.token_count;
      }
    }
    const uint64_t need = rep.token_count > freed ? rep.token_count - freed : 0;
    if (need > state.remaining) continue;

    const size_t insert_at = contained.empty() ? state.selected.size() : contained.front();
    for (size_t i : contained) remove_fragment_span(state.intervals, state.selected[i].id);
    if (overlaps_selected_span(state.intervals, rep)) {
      for (size_t i : contained) insert_fragment_span(state.intervals, state.selected[i].id);
      continue;
    }

    for (auto it = contained.rbegin(); it != contained.rend(); ++it)
      state.selected.erase(state.selected.begin() + static_cast<std::ptrdiff_t>(*it));
    const uint64_t remaining = static_cast<uint64_t>(state.remaining) + freed - rep.token_count;
    state.remaining = static_cast<uint32_t>(std::min<uint64_t>(remaining, UINT32_MAX));
    insert_fragment_span(state.intervals, rep.id);
    if (!(rep.id == f.id)) state.substitute_ids.insert(rep.id);
    record_fragment_utility(rep, in.needs, state.utility, score_of(in.scores, f.id));
    const size_t at = std::min(insert_at, state.selected.size());
    state.selected.insert(state.selected.begin() + static_cast<std::ptrdiff_t>(at), rep);
    note_excerpt(rep);
  }
}

}  // namespace quorvel
