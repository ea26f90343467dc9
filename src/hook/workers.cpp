#include "hook/workers.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory_resource>
#include <optional>
#include <thread>
#include <utility>

#include "git/diff.h"
#include "hook/workers_internal.h"
#include "impact/driver.h"
#include "impact/markdown.h"
#include "pipeline/analysis.h"
#include "resource/run_state.h"
#include "source/listings.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "types/path_set.h"
#include "util/paths.h"
#include "util/quoted_path.h"
#include "util/text.h"
#include "util/thread_runtime.h"

namespace quorvel::hook {
namespace {

// The header sentence of a review, by what caused it.
std::string review_header(const HookTrigger& subject, bool post) {
  if (std::holds_alternative<CommitTrigger>(subject)) return "quorvel reviewed the index this commit will record.";
  if (const auto* landed = std::get_if<LandedTrigger>(&subject)) {
    if (landed->other_refs == 0) return "quorvel reviewed what this " + landed->operation + " recorded.";
    return "quorvel reviewed the first ref this " + landed->operation + " moved; " + std::to_string(landed->other_refs) +
           " other pushed ref(s) are not analysed.";
  }
  if (!post) return "quorvel reviewed the commits this pull request proposes.";
  if (const auto* inspection = std::get_if<InspectionTrigger>(&subject)) {
    if (!inspection->session_edits) {
      return "quorvel reviewed every pending change in this checkout, which you just inspected; without a readable "
             "transcript it cannot tell this session's edits from another session's.";
    }
    if (inspection->other_pending > 0) {
      return "quorvel reviewed the pending change this session and its subagents made, which you just inspected; " +
             std::to_string(inspection->other_pending) +
             " other changed file(s) were not edited in this session or by its subagents and are not analysed.";
    }
  }
  return "quorvel reviewed the pending change you just inspected.";
}

// The trimmed compact markdown of a report.
std::string compact_markdown(ImpactReport& report) {
  trim_impact_to_budget(report, kReviewBudgetTokens, compact_impact_markdown_exceeds);
  return render_impact_markdown(report, true);
}

// At most kListedNames names, each as git quotes it, then how many more
// there are.
constexpr size_t kListedNames = 8;
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < kListedNames; ++i) {
    if (i) out += ", ";
    append_git_quoted_path(out, names[i]);
  }
  if (names.size() > kListedNames) out += " and " + std::to_string(names.size() - kListedNames) + " more";
  return out;
}

// Whether every line a change run removes or adds is blank.
bool blank_run(const ChangeRun& run) {
  auto blank = [](std::string_view line) { return trim_whitespace(line).empty(); };
  return std::all_of(run.removed.begin(), run.removed.end(), blank) && std::all_of(run.added.begin(), run.added.end(), blank);
}

// Of the repository-relative `rels`, those that are empty files on the
// analysed side of `range`: by the blob sizes of the revision's listing (the
// run's whole listing when it kept one, else a listing of these paths), or
// by the working-tree files' sizes when the range ends at the working tree.
// Nothing is read.
PathSet empty_files(const ScoredState& state, const std::string& range, const std::vector<std::string>& rels) {
  PathSet out;
  if (rels.empty()) return out;
  std::shared_ptr<SourceStore> store = state.run ? state.run->source_store() : nullptr;
  if (!store) store = RevisionReader::for_range(state.root, range);
  if (!store) {
    for (const std::string& rel : rels) {
      struct stat st {};
      const std::string path = join_root(state.root, rel);
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) out.insert(rel);
    }
    return out;
  }
  SharedTreeListing listing = store->whole_listing();
  if (!listing) {
    std::optional<Result<SharedTreeListing>> listed = run_git_listing(store.get(), rels);
    if (!listed || !*listed) return out;  // sizes unknown: the files stay unread
    listing = listed->value();
  }
  // The paths asked for, views of `rels`, live in an arena: a huge change
  // frees a few large blocks, not one or two per file.
  Arena arena;
  auto& wanted = arena_table<std::pmr::unordered_set<std::string_view, PathHash, std::equal_to<>>>(arena);
  wanted.insert(rels.begin(), rels.end());
  for (const TreeEntry& entry : *listing) {
    if (entry.size != 0) continue;
    std::string rel = relative_to_root(state.root, entry.path);
    if (wanted.count(rel)) out.insert(std::move(rel));
  }
  return out;
}

// The changed files of the analysis that yielded no fragment: nothing of
// them (binary by content, unreadable, or passed over by a limit) was read
// into the review. A file without a changed line to review (an empty file,
// or one whose changed lines are all blank) was reviewed whole: its change
// runs say so, or, without any (git shows no hunk of an empty file, nor of
// a binary one), its size.
std::vector<std::string> fragmentless_changed_files(const ScoredState& state, const std::string& range) {
  // The tables by path (texts kept in the arena, or views of the runs'
  // paths) live in an arena: a huge change frees a few large blocks, not one
  // or two per file.
  Arena arena;
  auto& read = arena_table<std::pmr::unordered_set<std::string_view, PathHash, std::equal_to<>>>(arena);
  for (const Fragment& f : state.fragments) {
    const std::string rel = relative_to_root(state.root, f.path());
    if (!read.count(rel)) read.insert(keep_text(arena, rel));
  }
  std::vector<std::string> out;
  for (const std::string& changed : state.change_set.changed_files) {
    std::string rel = relative_to_root(state.root, changed);
    if (!read.count(rel)) out.push_back(std::move(rel));
  }
  if (out.empty()) return out;
  // Repository-relative path -> whether each of its runs is blank.
  auto& all_runs_blank = arena_table<std::pmr::unordered_map<std::string_view, bool, PathHash, std::equal_to<>>>(arena);
  for (const ChangeRun& run : state.file_classifications) {
    auto it = all_runs_blank.try_emplace(run.path, true).first;
    it->second = it->second && blank_run(run);
  }
  std::vector<std::string> without_runs;
  for (const std::string& rel : out) {
    if (!all_runs_blank.count(rel)) without_runs.push_back(rel);
  }
  const PathSet empty = empty_files(state, range, without_runs);
  std::erase_if(out, [&](const std::string& rel) {
    auto runs = all_runs_blank.find(rel);
    return runs != all_runs_blank.end() ? runs->second : empty.count(rel) > 0;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// What git's listing of the range says of a changed path, for a review that
// makes no analysis of its own (a search); an analysis's review reads the
// analysis's account of the range instead.
struct ListedKind {
  bool submodule = false;  // a gitlink on either side
  bool mode_changed = false;
  bool binary = false;        // numstat gives no line counts
  bool no_lines = false;      // numstat counts no added and no removed line
};

// The most paths asked about by name; past it the whole range is listed.
constexpr size_t kListedPathspecs = 256;

// git's raw and numstat listing of `range` (of these repository-relative
// paths), by path; empty when git cannot give it in the run's time.
std::map<std::string, ListedKind> listed_kinds(const std::string& root, const std::string& range,
                                               const std::vector<std::string>& rels) {
  std::map<std::string, ListedKind> kinds;
  if (!validate_range_syntax(range)) return kinds;
  std::vector<std::string> args{"diff", "--raw", "--numstat", "-z", "--no-abbrev", "--no-textconv", "--no-ext-diff",
                                "--no-color", "--ignore-submodules=dirty", "--submodule=short", "--end-of-options", range};
  if (rels.size() <= kListedPathspecs) {
    args.emplace_back("--");
    for (const std::string& rel : rels) args.push_back(":(literal)" + rel);
  }
  Result<std::vector<std::string>> fields = run_git_nul_list(root, args);
  if (!fields) return kinds;
  const std::vector<std::string>& f = *fields;
  for (size_t i = 0; i < f.size();) {
    const std::string& head = f[i];
    if (head.starts_with(':')) {  // ":old_mode new_mode old_id new_id status", then one path or two
      const std::vector<std::string_view> parts = split_whitespace(std::string_view(head).substr(1));
      const bool two = parts.size() == 5 && (parts[4].starts_with('R') || parts[4].starts_with('C'));
      const size_t path_at = i + (two ? 2 : 1);
      if (path_at >= f.size()) break;
      ListedKind& kind = kinds[f[path_at]];
      if (parts.size() == 5) {
        kind.submodule = kind.submodule || parts[0] == "160000" || parts[1] == "160000";
        kind.mode_changed = parts[0] != "000000" && parts[1] != "000000" && parts[0] != parts[1];
      }
      i = path_at + 1;
      continue;
    }
    // "added<TAB>removed<TAB>path", or with an empty path the two sides follow.
    const size_t tab = head.find('\t');
    const size_t tab2 = tab == std::string::npos ? tab : head.find('\t', tab + 1);
    if (tab2 == std::string::npos) {
      ++i;
      continue;
    }
    const std::string_view added = std::string_view(head).substr(0, tab);
    const std::string_view removed = std::string_view(head).substr(tab + 1, tab2 - tab - 1);
    std::string path = head.substr(tab2 + 1);
    size_t next = i + 1;
    if (path.empty()) {
      if (i + 2 >= f.size()) break;
      path = f[i + 2];
      next = i + 3;
    }
    ListedKind& kind = kinds[path];
    kind.binary = added == "-" && removed == "-";
    kind.no_lines = added == "0" && removed == "0";
    i = next;
  }
  return kinds;
}

// The changed files the review read no line of, each by why. Every change
// the analysis's own account of the range (git's listing) shows no line of
// is named by its reason (binary, only a mode change or a submodule's
// pointer), whether or not its file was read for context; an empty file was
// read whole. Of the other files it read nothing of (`unread`): past the
// analysis's stop, not reviewed; else unreadable or over a limit.
void sort_unread(const ScoredState& state, std::vector<std::string> unread, ChangeGaps& gaps) {
  const std::map<std::string, std::string>& lineless = state.change_set.lineless_changes;
  for (const auto& [rel, why] : lineless) {
    if (why == "submodule") {
      gaps.submodules.push_back(rel);
    } else if (why == "binary") {
      gaps.binary.push_back(rel);
    } else if (why == "mode_change") {
      gaps.mode_only.push_back(rel);
    }
  }
  const bool stopped =
      state.run && (state.run->has_reason(LimitReason::Deadline) || state.run->has_reason(LimitReason::Cancelled));
  for (std::string& rel : unread) {
    if (lineless.count(rel)) continue;
    (stopped ? gaps.unreviewed : gaps.unread).push_back(std::move(rel));
  }
}

Result<ScoringMode> review_mode() { return parse_scoring_mode("ego"); }

// The analysis of a range in the review mode; its error, or a fault inside
// it, as the failure the answer names. The fault ends the review alone.
std::variant<ReviewedChange, ReviewFailure> analysed_change(const ImpactAnalysis& analysis, const std::string& root,
                                                            const std::string& range, uint64_t timeout_secs) {
  Result<ScoringMode> mode = review_mode();
  if (!mode) return ReviewFailure{label::kScoringError, mode.error().chain_text()};
  try {
    Result<ReviewedChange> change = analysis(root, range, *mode, timeout_secs);
    if (!change) return ReviewFailure{label::kPipelineError, change.error().chain_text()};
    return std::move(*change);
  } catch (const std::exception& e) {
    return ReviewFailure{label::kPanic, std::string("its worker failed: ") + e.what()};
  }
}

// The report without the changes it withheld: the review's gaps sentence
// says them, with their reasons, once. The files its searches met and
// withheld stay counted.
ImpactReport without_withheld_changes(ImpactReport report, const ChangeGaps& gaps) {
  auto less = [](uint64_t& field, uint64_t n) { field -= std::min(field, n); };
  less(report.withheld_by_secret_policy, gaps.withheld_by_secret_policy);
  less(report.withheld_by_ignore_rules, gaps.withheld_by_quorvel_ignore + gaps.withheld_by_ignore.size());
  less(report.withheld_unchecked, gaps.withheld_unchecked);
  less(report.withheld_files, report.withheld_changes);
  report.withheld_changes = 0;
  report.ignored_changes.clear();
  report.empty = impact_report_is_empty(report);
  return report;
}

}  // namespace

std::string change_gaps_text(const ChangeGaps& gaps) {
  std::string out;
  const uint64_t withheld = gaps.withheld_by_secret_policy + gaps.withheld_by_quorvel_ignore +
                            gaps.withheld_by_ignore.size() + gaps.withheld_unchecked;
  if (withheld > 0) {
    std::vector<std::string> reasons;
    auto count = [&](uint64_t n, std::string_view why) {
      if (n > 0) reasons.push_back(std::to_string(n) + std::string(why));
    };
    count(gaps.withheld_by_secret_policy, " by the secret-path policy");
    count(gaps.withheld_by_quorvel_ignore, " by .quorvel/ignore rules");
    if (!gaps.withheld_by_ignore.empty()) {
      reasons.push_back(std::to_string(gaps.withheld_by_ignore.size()) + " by the repository's ignore rules (" +
                        name_list(gaps.withheld_by_ignore) + ")");
    }
    count(gaps.withheld_unchecked, " because the ignore check could not clear them");
    out = "It withheld " + std::to_string(withheld) + " changed file(s) from the review: ";
    for (size_t i = 0; i < reasons.size(); ++i) out += (i ? ", " : "") + reasons[i];
    out += ".";
  }
  // Each kind of unread file by its own reason.
  const std::pair<const std::vector<std::string>*, std::string_view> unread[] = {
      {&gaps.binary, " changed file(s) are binary, which it does not read: "},
      {&gaps.mode_only, " changed file(s) changed only their mode, with no line to read: "},
      {&gaps.submodules, " submodule(s) moved to another commit, whose lines it does not read: "},
      {&gaps.unreviewed, " changed file(s) were not reviewed before its deadline: "},
      {&gaps.unread, " changed file(s) gave it nothing to read (unreadable or over a limit): "},
  };
  for (const auto& [names, why] : unread) {
    if (names->empty()) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(names->size()) + std::string(why) + name_list(*names) + ".";
  }
  return out;
}

ImpactAnalysis default_impact_analysis() {
  return [](const std::string& root, const std::string& range, ScoringMode mode,
            uint64_t timeout_secs) -> Result<ReviewedChange> {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
    // Every tree a hook range names was written of what a commit records or
    // of the inspected change, the session's new files included: the work
    // tree's other untracked files are no part of it.
    ChangeSource source = ChangeSource::of_range(range);
    source.tree_takes_untracked = false;
    Result<ScoredState> state = compute_scored_state_core(root, source, {}, kReviewAlpha, mode, timeout_secs, true);
    if (!state) return state.error();
    // A call withdrawn meanwhile has answered already: no one reads its
    // review, whose report walks every changed file of the state again.
    if (const CancelFlagPtr withdrawn = current_cancel_token(); withdrawn && withdrawn->is_cancelled())
      return Error("the hook call was withdrawn before its review was made");
    const RangeChanges& changes = state->change_set;
    const uint64_t secret = std::min(changes.secret_excluded_count, changes.policy_excluded_count);
    ChangeGaps gaps;
    gaps.withheld_by_secret_policy = secret;
    gaps.withheld_by_quorvel_ignore = changes.policy_excluded_count - secret;
    gaps.withheld_by_ignore = changes.ignored_changes;
    {
      // The git children that size and list the unread files end with the
      // analysis's run, not a timeout of their own counted from their start.
      std::optional<CurrentRunGuard> installed;
      if (state->run && current_run() != state->run) installed.emplace(state->run);
      sort_unread(*state, fragmentless_changed_files(*state, range), gaps);
    }
    gaps.withheld_unchecked = changes.unchecked_count;
    ImpactReport report = build_impact_report(*state, range, std::nullopt, deadline);
    return ReviewedChange{without_withheld_changes(std::move(report), gaps), std::move(gaps)};
  };
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::string> layout_only_name(std::string_view entry) {
  const size_t colons = entry.find("::");
  if (colons == entry.npos) return std::nullopt;
  std::string_view rest = entry.substr(colons + 2);
  const size_t paren = rest.find(" (");
  if (paren == rest.npos) return std::nullopt;
  return std::string(rest.substr(0, paren));
}

RangeReviewMessage review_of_report(ImpactReport report, const HookTrigger& subject, bool post, const ChangeGaps& gaps) {
  const std::string gaps_text = change_gaps_text(gaps);
  // Only a change reviewed whole is said to reach nothing.
  if (report.empty && gaps_text.empty()) return label::kEmpty;
  const bool has_callers =
      std::any_of(report.changed.begin(), report.changed.end(), [](const ChangedDefinition& d) { return !d.callers.empty(); });
  const std::string_view request = has_callers ? "Check these callers" : "Check these";
  constexpr std::string_view kRequestEnd = " before going on, or tell the user why they are unaffected.";
  RangeReview review;
  review.partial = !report.limits.empty();
  if (report.empty) {
    // What it read reaches nothing; what it did not read is the review.
    review.headline = gaps_text;
    review.text = review_header(subject, post) + " It found nothing outside the diff in what it read of the change. " +
                  gaps_text + "\n" + std::string(request) + std::string(kRequestEnd);
    return review;
  }
  const std::string markdown = compact_markdown(report);
  review.headline = first_line(markdown);
  review.text = review_header(subject, post) + " What it reaches outside the diff:\n" + markdown + "\n" +
                (gaps_text.empty() ? std::string() : gaps_text + "\n") + std::string(request) + std::string(kRequestEnd);
  return review;
}

PendingChangeIndex index_of_report(ImpactReport report, const std::function<bool()>& wanted, const ChangeGaps& gaps) {
  PendingChangeIndex index;
  index.gaps = change_gaps_text(gaps);
  for (const std::string& entry : report.layout_only) {
    if (auto name = layout_only_name(entry)) index.layout_only_names.insert(std::move(*name));
  }
  std::vector<ChangedDefinition> changed = std::exchange(report.changed, {});
  report.contracts.clear();
  report.contracts_omitted = 0;
  report.stale_references.clear();
  report.stale_references_omitted = 0;
  report.empty = false;
  std::map<std::string, std::vector<ChangedDefinition>> groups;
  for (ChangedDefinition& d : changed) {
    if (d.symbol) groups[*d.symbol].push_back(std::move(d));
  }
  index.partial = !report.limits.empty();
  for (auto& [name, entries] : groups) {
    if (!wanted()) break;
    const bool speaks = std::any_of(entries.begin(), entries.end(), [](const ChangedDefinition& d) {
      return !d.callers.empty() || d.unresolved || !d.missed_in.empty();
    });
    if (!speaks) continue;
    ImpactReport copy = report;
    copy.changed = std::move(entries);
    index.by_name.emplace(name, compact_markdown(copy));
  }
  return index;
}

void hook_range_worker(RangeReviewRequest request, ImpactAnalysis analysis) {
  CancelTokenScope withdrawn_with_the_call(std::move(request.cancel));
  std::variant<ReviewedChange, ReviewFailure> change =
      analysed_change(analysis, request.root, request.range, request.timeout_secs);
  if (auto* failed = std::get_if<ReviewFailure>(&change)) return request.sender.send(std::move(*failed));
  ReviewedChange& reviewed = std::get<ReviewedChange>(change);
  request.sender.send(review_of_report(std::move(reviewed.report), request.subject, request.post, reviewed.gaps));
}

void hook_pending_change_worker(OneShot<PendingChangeMessage>::Sender sender, std::string root, ImpactAnalysis analysis,
                                CancelFlagPtr cancel, uint64_t timeout_secs) {
  CancelTokenScope withdrawn_with_the_call(std::move(cancel));
  std::variant<ReviewedChange, ReviewFailure> change = analysed_change(analysis, root, "HEAD", timeout_secs);
  if (auto* failed = std::get_if<ReviewFailure>(&change)) return sender.send(std::move(*failed));
  ReviewedChange& reviewed = std::get<ReviewedChange>(change);
  sender.send(index_of_report(std::move(reviewed.report), [&sender] { return sender.wanted(); }, reviewed.gaps));
}

uint64_t review_timeout_secs(Clock::time_point started, Clock::time_point now) {
  const Clock::duration left = kHookBudget - kAnswerReserve - (now - started);
  if (left < std::chrono::seconds(1)) return 0;
  return std::min<uint64_t>(kReviewTimeoutSecs, std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

std::vector<std::string> binary_changed_files(const std::string& root, const std::string& range) {
  std::vector<std::string> out;
  for (const auto& [path, kind] : listed_kinds(root, range, {})) {
    if (kind.binary && !kind.submodule) out.push_back(path);
  }
  return out;
}

std::optional<ReviewFailure> failure_of_wait(ReceiveFailure failure) {
  if (hook_cancelled()) return std::nullopt;
  if (failure == ReceiveFailure::Timeout) {
    return ReviewFailure{label::kTimeout, "it did not finish within " + std::to_string(kHookBudgetSecs) + " s"};
  }
  return ReviewFailure{label::kPanic, "its worker ended without an answer"};
}

bool start_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)]() noexcept {
      // A fault ends the worker alone: its sender is dropped unsent, which
      // the waiting side reports. So does a thread without the memory for
      // the runtime's state that a fault needs.
      if (!thread_runtime_ready()) return;
      try {
        body();
      } catch (...) {
      }
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quorvel::hook
