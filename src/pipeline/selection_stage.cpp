#include "pipeline/selection_stage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory_resource>
#include <optional>
#include <unordered_set>

#include "fragmentation/generated.h"
#include "git/cat_file.h"
#include "git/git_text.h"
#include "interval/core_select.h"
#include "interval/interval_common.h"
#include "interval/span_index.h"
#include "pipeline/change_inventory.h"
#include "pipeline/changed_paths.h"
#include "pipeline/selection_stage_internal.h"
#include "provenance/dump.h"
#include "render/tables.h"
#include "resource/env.h"
#include "resource/settings.h"
#include "scoring/graph_frame.h"
#include "select/select_fragments.h"
#include "source/file_text.h"
#include "types/fragment_id.h"
#include "types/identifiers.h"
#include "types/arena_texts.h"
#include "types/test_path.h"
#include "util/fetch_ahead.h"
#include "util/paths.h"
#include "util/stop_poll.h"
#include "util/text.h"

namespace quorvel {

namespace {

void trace(const char* prefix, std::chrono::steady_clock::time_point since) {
  if (!env_is_set("QUORVEL_TRACE_BUILDERS")) return;
  const std::string line = prefix + format_trace_seconds(elapsed_ms(since) / 1000.0) + "s\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string_view first_line_of(std::string_view text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

uint8_t tier_of(const ChangeDescription& change) {
  if (change.change_class == ChangeClass::Mechanical || change.change_class == ChangeClass::Layout) return 3;
  if (change.change_class == ChangeClass::Generated) return 4;
  if (is_test_path(change.path)) return 1;
  const std::string ext = lowercase_extension(change.path);
  if (is_config_file_extension(ext) || ext == ".md" || ext == ".rst" || ext == ".txt" || ext == ".adoc") return 2;
  return 0;
}

// A whole-file chunk for a changed file that has no fragment in the run:
// its text, or the first lines and a marker when the file is generated.
// None when it costs more than `room` tokens, which it could not be given,
// or when the run stops (`stopped` is then set): its count ends at the room
// and looks at the run, so that a file of megabytes on one line costs no
// more than what is left of the budget, or than the run's stop allows.
std::optional<Fragment> whole_file_chunk(const std::string& path, std::string_view text, uint32_t room,
                                         bool& stopped) {
  const uint32_t overhead = default_limits().fragment_token_overhead;
  // A text with no character but blanks counts at least one token.
  if (room <= overhead || trim_whitespace(text).empty()) return std::nullopt;
  const uint64_t keep = default_limits().excerpt_line_limit;
  std::vector<std::string_view> lines = split_lines(text);
  std::string content;
  if (is_generated_file(path, text) && lines.size() > keep) {
    for (size_t i = 0; i < keep; ++i) {
      if (i) content += '\n';
      content.append(lines[i]);
    }
    content += "\n# ... [" + std::to_string(lines.size() - keep) + " more lines]";
  } else {
    content = std::string(text);
  }
  const std::function<bool()> stop = [&stopped] { return stopped = selection_should_stop(); };
  const std::optional<uint32_t> tokens = safe_token_count_within(content, room - overhead, stop);
  if (!tokens) return std::nullopt;
  const size_t line_count = std::max<size_t>(1, split_lines(content).size());
  Fragment f;
  f.id = FragmentId(make_shared_text(path), 1, static_cast<uint32_t>(std::min<size_t>(line_count, UINT32_MAX)));
  f.identifiers = identifier_list(content, 3);
  f.token_count = *tokens + overhead;
  f.kind = FragmentKind::Chunk;
  f.content = make_shared_text(std::move(content));
  return f;
}

}  // namespace

const SelectionLimits& selection_limits() {
  static const SelectionLimits limits;
  return limits;
}

uint32_t auto_budget(const ScoredState& state) {
  const SelectionLimits& limits = selection_limits();
  uint64_t total = 0;
  // The sum only grows: once it scales past the largest budget, the rest of
  // the fragments cannot change the answer.
  const double enough = static_cast<double>(limits.max_auto_budget);
  for (const Fragment& f : state.fragments) {
    if (state.core_set.count(f.id)) total += std::min(f.token_count, limits.per_fragment_cap);
    if (static_cast<double>(total) * limits.budget_multiplier >= enough) break;
  }
  const double scaled = std::clamp(static_cast<double>(total) * limits.budget_multiplier, 0.0, 4294967295.0);
  return std::clamp(static_cast<uint32_t>(scaled), limits.min_auto_budget, limits.max_auto_budget);
}

std::vector<std::string> fit_commit_messages(const std::vector<std::string>& messages, uint32_t budget) {
  // The total only grows: once past the cap, no message is expanded, so each
  // text is counted only up to what is left of the cap, and with the run's
  // stop in view (a message of megabytes may be one line). A count that ends
  // there, or a stop, leaves the total past the cap.
  const int64_t cap = budget / 10;
  bool stopped = false;
  const std::function<bool()> stop = [&stopped] { return stopped = selection_should_stop(); };
  auto count_within = [&](std::string_view text, int64_t room) -> std::optional<uint32_t> {
    if (room < 0 || stopped) return std::nullopt;
    return safe_token_count_within(text, static_cast<uint32_t>(std::min<int64_t>(room, UINT32_MAX)), stop);
  };
  std::vector<std::string> shown;
  std::vector<uint32_t> subject_tokens;
  int64_t total = 0;
  for (const std::string& m : messages) {
    shown.emplace_back(trim_whitespace(first_line_of(m)));
    const std::optional<uint32_t> tokens = count_within(shown.back(), cap - total - 1);
    subject_tokens.push_back(tokens.value_or(0));
    total = tokens ? total + *tokens + 1 : cap + 1;
  }
  for (size_t i = 0; i < messages.size() && total <= cap; ++i) {
    std::string_view full = trim_whitespace(messages[i]);
    if (full == shown[i]) continue;
    const std::optional<uint32_t> tokens = count_within(full, cap - total + subject_tokens[i]);
    if (!tokens) break;
    total += std::max<int64_t>(static_cast<int64_t>(*tokens) - subject_tokens[i], 0);
    shown[i] = std::string(full);
  }
  return shown;
}

bool add_fragment_paths(FragmentPathTexts& paths, std::span<const Fragment> fragments, bool stop_with_run) {
  std::optional<std::string_view> last;
  uint64_t step = 0;
  for (const Fragment& f : fragments) {
    if (stop_with_run && selection_should_stop_at(++step)) return false;
    if (last && same_text(*last, f.path())) continue;
    last = f.path();
    paths.insert(f.path());
  }
  return true;
}

bool has_fragment_path(const FragmentPathTexts& paths, const std::string& file) {
  return !paths.empty() && paths.count(file) > 0;
}

namespace {

// The first of the first `n` changed files, ascending by their paths, whose
// path is not below `path`.
size_t lower_changed_file(const std::vector<std::string>& changed_files, size_t n, std::string_view path) {
  size_t low = 0, high = n;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (std::string_view(changed_files[mid]) < path)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// fragmented_files for changed files in any order: each file is searched for
// in the fragments' distinct path texts, sorted.
void mark_fragmented_by_search(FragmentedFiles& out, const std::vector<std::string>& changed_files,
                               std::span<const Fragment> fragments) {
  std::vector<std::string_view> paths;
  std::optional<std::string_view> last;
  for (const Fragment& f : fragments) {
    if (last && same_text(*last, f.path())) continue;
    last = f.path();
    paths.emplace_back(f.path());
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  for (size_t i = 0; i < changed_files.size(); ++i)
    out.has[i] = std::binary_search(paths.begin(), paths.end(), std::string_view(changed_files[i]));
}

}  // namespace

FragmentedFiles fragmented_files(const std::vector<std::string>& changed_files, std::span<const Fragment> fragments) {
  FragmentedFiles out;
  out.has.assign(changed_files.size(), 0);
  if (changed_files.empty() || fragments.empty()) return out;
  // The changed files come in path order as a rule, and their fragments first,
  // in the same order: one walk over both marks each changed file that the
  // ascending run of fragment paths meets, and keeps the paths that come out
  // of that order apart (mostly the signature fragments, placed after all
  // others in the order of their files; then the discovered files'). Each
  // path is read once, while the walk is at it: a table or a sorted copy of
  // every path cost a node or a pass per file, each path lying apart from
  // its fragment, on a stopped run of a million files. Changed files out of
  // order are searched for instead.
  const size_t n = changed_files.size();
  std::vector<std::string_view> rest;
  std::string_view current, previous;
  size_t at = 0;  // the changed file the walk is at
  bool loaded = false;
  bool ascending = true;
  // Loads changed file `at` (false once past the last), checking the order.
  auto load = [&]() {
    if (loaded) return true;
    if (at == n) return false;
    previous = current;
    fetch_text_ahead(changed_files, at);
    current = changed_files[at];
    if (at > 0 && current < previous) ascending = false;
    loaded = ascending;
    return ascending;
  };
  std::optional<std::string_view> last;
  std::string_view head;  // the last path of the ascending run
  bool any_head = false;
  for (size_t k = 0; k < fragments.size() && ascending; ++k) {
    fetch_shared_text_ahead(fragments, k, fragment_path_of);
    const Fragment& f = fragments[k];
    if (last && same_text(*last, f.path())) continue;
    last = f.path();
    const std::string_view path = f.path();
    if (!rest.empty() || (any_head && !(head < path))) {
      rest.push_back(path);
      continue;
    }
    head = path;
    any_head = true;
    while (load()) {
      const int order = current.compare(path);
      if (order > 0) break;
      if (order == 0) out.has[at] = 1;
      ++at;
      loaded = false;
    }
  }
  // The files past the walk must be in order too, for the run to have met
  // every file it holds and for the search among them below.
  while (ascending && load()) {
    ++at;
    loaded = false;
  }
  if (!ascending) {
    out.has.assign(n, 0);
    mark_fragmented_by_search(out, changed_files, fragments);
    return out;
  }
  out.ascending = true;
  if (rest.empty()) return out;
  if (!std::is_sorted(rest.begin(), rest.end())) std::sort(rest.begin(), rest.end());
  rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
  // A few paths are searched for among the changed files (in order now); many
  // are met in one more walk.
  auto text_at = [&](size_t i) { return std::string_view(changed_files[i]); };
  if (rest.size() < n / 32) {
    for (std::string_view path : rest)
      for (size_t i = lower_changed_file(changed_files, n, path); i < n && text_at(i) == path; ++i)
        out.has[i] = 1;
    return out;
  }
  size_t r = 0;
  for (size_t i = 0; i < n && r < rest.size(); ++i) {
    const std::string_view text = text_at(i);
    while (r < rest.size() && rest[r] < text) ++r;
    if (r < rest.size() && rest[r] == text) out.has[i] = 1;
  }
  return out;
}

void add_fragmented_files(FragmentedFiles& out, const std::vector<std::string>& changed_files,
                          std::span<const Fragment> more) {
  if (more.empty() || out.has.size() != changed_files.size()) return;
  const FragmentedFiles extra = fragmented_files(changed_files, more);
  for (size_t i = 0; i < out.has.size(); ++i) out.has[i] = out.has[i] || extra.has[i];
}

FragmentedFiles fragmented_files(const ScoredState& state) {
  const std::vector<std::string>& changed_files = state.change_set.changed_files;
  if (!changed_files.empty() && state.fragmented.has.size() == changed_files.size()) return state.fragmented;
  return fragmented_files(changed_files, state.fragments);
}

ChangedFileTiers changed_file_tiers(const ScoredState& state, const FragmentedFiles* fragmented) {
  // The selection asks the tier of a candidate's or an excerpt's file only:
  // only those changed files get an entry (on a stopped run of a million
  // files, the few thousand it placed). A selection stopped on its way keeps
  // the tiers found so far: a file without one ranks as code.
  ChangedFileTiers tiers;
  // In an arena: a stopped run of a million files frees a few large blocks,
  // not a node per path.
  Arena arena;
  auto& asked = arena_table<FragmentPathTexts>(arena);
  if (!add_fragment_paths(asked, state.scored.candidates, true)) return tiers;
  for (const auto& [id, f] : state.excerpts) asked.insert(f.path());
  if (asked.empty()) return tiers;
  const std::vector<std::string>& changed_files = state.change_set.changed_files;
  const size_t n = std::min(changed_files.size(), state.changes.size());
  if (fragmented && fragmented->ascending && fragmented->has.size() == changed_files.size() && asked.size() < n / 32) {
    // Changed files in order: each asked path is searched for among them,
    // not every changed file looked up among the asked paths.
    for (std::string_view path : asked)
      for (size_t at = lower_changed_file(changed_files, n, path); at < n && changed_files[at] == path; ++at)
        tiers[std::string(path)] = tier_of(state.changes[at]);
    return tiers;
  }
  for (size_t i = 0; i < n; ++i) {
    if (selection_should_stop_at(i + 1)) break;
    const std::string& file = state.change_set.changed_files[i];
    if (has_fragment_path(asked, file)) tiers[file] = tier_of(state.changes[i]);
  }
  return tiers;
}

uint32_t ensure_changed(const ScoredState& state, std::vector<Fragment>& selection,
                        const FragmentIdSet& substitute_ids, uint32_t remaining) {
  if (remaining == 0) return remaining;
  return ensure_changed(state, selection, substitute_ids, remaining, fragmented_files(state));
}

uint32_t ensure_changed(const ScoredState& state, std::vector<Fragment>& selection,
                        const FragmentIdSet& substitute_ids, uint32_t remaining, const FragmentedFiles& fragmented) {
  // Nothing fits an exhausted budget (a pick has tokens).
  if (remaining == 0) return remaining;
  // The tables by path live in an arena: a run stopped on a huge change
  // frees a few large blocks, not a node (and a list) per file.
  Arena arena;
  auto& selected_paths = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (const Fragment& f : selection) selected_paths.insert(f.path());
  // A stopped run reads no more files (see below), so a file without a
  // fragment or an excerpt gets nothing: only the others are listed and
  // sorted, not every changed file of the run.
  bool stopped = selection_should_stop();
  auto& excerpt_paths = arena_table<FragmentPathTexts>(arena);
  if (stopped)
    for (const auto& [id, f] : state.excerpts) excerpt_paths.insert(f.path());
  std::vector<std::string> unrepresented;
  const std::vector<std::string>& changed_files = state.change_set.changed_files;
  for (size_t i = 0; i < changed_files.size(); ++i) {
    const std::string& file = changed_files[i];
    if (stopped && !fragmented.has_fragment(i) && !has_fragment_path(excerpt_paths, file)) continue;
    if (!selected_paths.count(file)) unrepresented.push_back(file);
  }
  if (unrepresented.empty()) return remaining;
  sort_in_path_order(unrepresented);
  unrepresented.erase(std::unique(unrepresented.begin(), unrepresented.end()), unrepresented.end());

  // Keyed by views of `unrepresented`, which no longer changes.
  auto& by_file = arena_table<
      std::pmr::unordered_map<std::string_view, std::pmr::vector<const Fragment*>, PathHash, std::equal_to<>>>(arena);
  for (const std::string& p : unrepresented) by_file.try_emplace(p);
  for (const Fragment& f : state.fragments)
    if (auto it = by_file.find(f.path()); it != by_file.end()) it->second.push_back(&f);
  std::vector<const Fragment*> excerpts;
  for (const auto& [id, f] : state.excerpts) excerpts.push_back(&f);
  std::sort(excerpts.begin(), excerpts.end(), [](const Fragment* a, const Fragment* b) { return a->id < b->id; });
  for (const Fragment* f : excerpts)
    if (auto it = by_file.find(f->path()); it != by_file.end()) it->second.push_back(f);

  SpanIndex spans;
  for (const Fragment& f : selection) insert_fragment_span(spans, f.id);

  CatFileSession session(state.root);
  // A stopped run reads no more files: those it did not read have no chunk.
  // The run is looked at again every few files, as a file read here may
  // take no budget (unreadable, or too large for what is left).
  size_t step = 0;
  for (const std::string& path : unrepresented) {
    // Nothing fits an exhausted budget (a pick has tokens).
    if (remaining == 0) break;
    if (!stopped && step_due(++step, kStopPeriods.tries)) stopped = selection_should_stop();
    std::pmr::vector<const Fragment*>& candidates = by_file[path];
    std::optional<Fragment> made;
    if (candidates.empty()) {
      if (stopped) continue;
      LoadOutcome loaded = load_file_text(path, state.root, state.change_set.range_revisions, &session, true);
      if (loaded.kind != LoadOutcome::Kind::Text) continue;
      made = whole_file_chunk(path, loaded.text, remaining, stopped);
      if (!made) continue;
      candidates.push_back(&*made);
    }
    auto rank = [&](const Fragment* f) {
      if (state.core_set.count(f->id)) return 0;
      if (f->kind == FragmentKind::Excerpt || substitute_ids.count(f->id)) return 1;
      return 2;
    };
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Fragment* a, const Fragment* b) {
      if (rank(a) != rank(b)) return rank(a) < rank(b);
      return a->token_count < b->token_count;
    });
    const Fragment* pick = nullptr;
    for (const Fragment* f : candidates)
      if (f->token_count > 0 && f->token_count <= remaining && !is_selected(spans, f->id)) {
        pick = f;
        break;
      }
    if (!pick || overlaps_selected_span(spans, pick->id)) continue;
    remaining -= pick->token_count;
    insert_fragment_span(spans, pick->id);
    selection.push_back(*pick);
  }
  session.close();
  return remaining;
}

Result<SelectionStageResult> run_selection_stage(const ScoredState& state, std::optional<uint32_t> budget,
                                                 std::optional<double> tau, const RunPtr& run,
                                                 const FragmentedFiles* fragmented) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<FragmentedFiles> made;
  if (!fragmented) fragmented = &made.emplace(fragmented_files(state));
  CurrentRunGuard installed(run ? run : state.run);
  const SelectionStart selection_start;
  SelectionStageResult out;
  out.budget_requested = budget;
  out.budget_tokens = budget ? *budget : auto_budget(state);
  const RangeChanges& change_set = state.change_set;
  out.commit_messages = fit_commit_messages(change_set.commit_messages, out.budget_tokens);

  std::string shown;
  for (size_t i = 0; i < out.commit_messages.size(); ++i) {
    if (i) shown += '\n';
    shown += out.commit_messages[i];
  }
  // The messages shown beyond the header's commit subject, which the header's
  // tokens hold already. The shown messages are short (at most 20 of at most
  // 2,000 characters each, as the range's listing cuts them); the subject is
  // the head's first line whole, megabytes in a hostile commit: it is counted
  // only up to the shown messages' count (a subject past it leaves nothing
  // beyond it), and with the run's stop in view (a stopped count takes the
  // subject as none).
  const int64_t shown_tokens = safe_token_count(shown);
  bool stopped = false;
  const std::function<bool()> stop = [&stopped] { return stopped = selection_should_stop(); };
  const std::optional<uint32_t> subject_tokens =
      shown_tokens == 0 ? std::nullopt
                        : safe_token_count_within(change_set.commit_message.value_or(std::string()),
                                                  static_cast<uint32_t>(shown_tokens), stop);
  const int64_t message_tokens =
      subject_tokens ? std::max<int64_t>(shown_tokens - *subject_tokens, 0) : stopped ? shown_tokens : 0;
  const int64_t overhead =
      message_tokens + state.header_tokens + 8 * static_cast<int64_t>(change_set.changed_files.size());
  out.fragment_budget = static_cast<uint32_t>(std::max<int64_t>(static_cast<int64_t>(out.budget_tokens) - overhead, 0));

  auto selected = select_fragments(state, out.fragment_budget, tau, changed_file_tiers(state, fragmented));
  if (!selected) return selected.error();
  SelectionResult& result = *selected;
  const uint32_t used = token_sum(result.fragments);
  uint32_t remaining = used >= out.fragment_budget ? 0 : out.fragment_budget - used;

  const auto ensure_start = std::chrono::steady_clock::now();
  ensure_changed(state, result.fragments, result.substitute_ids, remaining, *fragmented);
  trace("selection ensure_changed: ", ensure_start);

  if (std::optional<std::string> dump_path = env_text("QUORVEL_PROVENANCE_DUMP"); dump_path && !dump_path->empty())
    (void)dump_fragment_provenance(state, result.fragments, *dump_path);

  // In an arena: a selection of a million files frees a few large blocks,
  // not a node per path.
  Arena arena;
  auto& selected_paths = arena_table<FragmentPathTexts>(arena);
  add_fragment_paths(selected_paths, result.fragments);
  for (size_t i = 0; i < change_set.changed_files.size(); ++i) {
    if (fragmented->has_fragment(i) && !has_fragment_path(selected_paths, change_set.changed_files[i])) {
      out.limit_reasons.push_back(LimitReason::EvidenceBudgetExceeded);
      break;
    }
  }

  out.substitute_ids = std::move(result.substitute_ids);
  for (const Fragment& f : result.fragments)
    if (f.kind == FragmentKind::Excerpt) out.substitute_ids.insert(f.id);
  out.fragments = std::move(result.fragments);
  out.greedy_iters = result.greedy_iters;
  out.stopping_certificate = result.stopping_certificate;
  out.tau = result.tau;
  out.gated = result.gated;
  out.selection_ms = elapsed_ms(start);
  return out;
}

}  // namespace quorvel
