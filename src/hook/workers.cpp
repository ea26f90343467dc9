#include "hook/workers.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "hook/workers_internal.h"
#include "impact/markdown.h"
#include "pipeline/impact_run.h"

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

std::optional<ScoringMode> review_mode() {
  Result<ScoringMode> mode = parse_scoring_mode("ego");
  if (!mode) return std::nullopt;
  return *mode;
}

}  // namespace

ImpactAnalysis default_impact_analysis() {
  return [](const std::string& root, const std::string& range, ScoringMode mode) {
    // Every tree a hook range names was written of what a commit records or
    // of the inspected change, the session's new files included: the work
    // tree's other untracked files are no part of it.
    return run_impact(root, range, {}, kReviewAlpha, mode, kReviewTimeoutSecs, false);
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

RangeReviewMessage review_of_report(ImpactReport report, const HookTrigger& subject, bool post) {
  if (report.empty) return label::kEmpty;
  const bool has_callers =
      std::any_of(report.changed.begin(), report.changed.end(), [](const ChangedDefinition& d) { return !d.callers.empty(); });
  RangeReview review;
  review.partial = !report.limits.empty();
  const std::string markdown = compact_markdown(report);
  review.headline = first_line(markdown);
  review.text = review_header(subject, post) + " What it reaches outside the diff:\n" + markdown + "\n" +
                (has_callers ? "Check these callers" : "Check these") +
                " before going on, or tell the user why they are unaffected.";
  return review;
}

PendingChangeIndex index_of_report(ImpactReport report, const std::function<bool()>& wanted) {
  PendingChangeIndex index;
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
  std::optional<ScoringMode> mode = review_mode();
  if (!mode) return request.sender.send(label::kScoringError);
  Result<ImpactReport> report = analysis(request.root, request.range, *mode);
  if (!report) return request.sender.send(label::kPipelineError);
  request.sender.send(review_of_report(std::move(*report), request.subject, request.post));
}

void hook_pending_change_worker(OneShot<PendingChangeMessage>::Sender sender, std::string root, ImpactAnalysis analysis,
                                CancelFlagPtr cancel) {
  CancelTokenScope withdrawn_with_the_call(std::move(cancel));
  std::optional<ScoringMode> mode = review_mode();
  if (!mode) return sender.send(label::kScoringError);
  Result<ImpactReport> report = analysis(root, "HEAD", *mode);
  if (!report) return sender.send(label::kPipelineError);
  sender.send(index_of_report(std::move(*report), [&sender] { return sender.wanted(); }));
}

bool start_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)]() noexcept {
      // A fault ends the worker alone: its sender is dropped unsent, which
      // the waiting side reports.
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
