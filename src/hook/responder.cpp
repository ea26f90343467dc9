#include "hook/responder.h"

#include <set>
#include <stdexcept>

#include "hook/answers.h"
#include "hook/classify.h"
#include "hook/git_output.h"
#include "hook/git_recognition.h"
#include "hook/invocations.h"
#include "hook/landed.h"
#include "hook/markers.h"
#include "hook/search_review.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

bool is_gate_subcommand(std::string_view name) {
  return name == "push" || name == "merge" || name == "commit" || name == "revert" || name == "cherry-pick";
}

// As git prints it, byte for byte: a root that is not valid UTF-8 stays
// what it is, so that it is refused rather than stored as another path.
std::optional<std::string> toplevel_of(std::string_view dir) {
  return git_output_bytes_trimmed(dir, {"rev-parse", "--show-toplevel"});
}

// The repository roots a gate command touches, in order and without
// duplicates: the working directory's, then each gate call's. A label when
// the collection stops ("unresolved-dir").
std::optional<std::string_view> collect_gate_roots(std::string_view command, const std::string& wd,
                                                   std::vector<std::string>& roots) {
  std::set<std::string> asked;  // directories whose top level was asked for
  auto add_root_of = [&](const std::string& dir) {
    // A command may run any number of gate calls in one directory: git is
    // asked once per directory, not once per call.
    if (!asked.insert(dir).second) return;
    std::optional<std::string> root = toplevel_of(dir);
    if (!root) return;
    const std::string key = normalized_path(*root, LeadingDot::Dropped);
    for (const std::string& r : roots) {
      if (normalized_path(r, LeadingDot::Dropped) == key) return;
    }
    roots.push_back(std::move(*root));
  };
  add_root_of(wd);
  std::optional<std::string_view> stop;
  visit_command_invocations(command, [&](const InvocationView& call) {
    if (!is_gate_subcommand(call.name)) return true;
    if (call.cwd_unresolved) {
      stop = label::kUnresolvedDir;
      return false;
    }
    add_root_of(apply_directory(wd, call.cwd));
    // Each new directory costs a git child: none once the time is spent.
    return hook_time_left();
  });
  return stop;
}

// Records the before-state of every repository a pre-tool gate command
// touches; a label when something stops the recording (none: recorded),
// "timeout" when the hook's time ran out before every root was recorded.
std::optional<std::string_view> record_before_state(std::string_view command, const HookPayload& payload,
                                                    HookOutcome& outcome) {
  if (hidden_gate_command(command)) return label::kUnsupportedSyntax;
  if (!hook_time_left()) return label::kTimeout;
  std::optional<std::string> wd = event_working_directory(payload);
  if (!wd) return label::kNotGit;
  std::vector<std::string> roots;
  if (std::optional<std::string_view> stop = collect_gate_roots(command, *wd, roots)) return stop;
  if (!hook_time_left()) return label::kTimeout;
  std::vector<Before> records;
  for (const std::string& root : roots) {
    if (std::optional<Before> b = capture_before(root)) records.push_back(std::move(*b));
  }
  if (!hook_time_left()) return label::kTimeout;
  if (records.empty()) return label::kNotGit;
  outcome.root = records.front().root;
  std::optional<std::string> stored = write_before_records(records);
  if (!stored) return label::kRecordError;
  write_marker(before_marker_name(command, outcome.session), *stored);
  return std::nullopt;
}

// Whether a gate command with no before-state touches a repository whose
// root is not valid UTF-8: its pre-tool event could record nothing for it,
// so what it landed cannot be told. Sets the outcome's root to that root.
bool unrecordable_gate_root(std::string_view command, const HookPayload& payload, HookOutcome& outcome) {
  if (hidden_gate_command(command)) return false;
  std::optional<std::string> wd = event_working_directory(payload);
  if (!wd) return false;
  std::vector<std::string> roots;
  if (collect_gate_roots(command, *wd, roots)) return false;
  for (const std::string& root : roots) {
    if (!is_valid_utf8(root)) {
      outcome.root = root;
      return true;
    }
  }
  return false;
}

bool is_pre_tool_commit(std::string_view command, bool* index_only = nullptr) {
  std::optional<RecognizedTrigger> found = recognize_git_trigger(false, command);
  const auto* commit = found ? std::get_if<CommitTrigger>(&found->trigger) : nullptr;
  if (commit && index_only) *index_only = commit->index_only;
  return commit != nullptr;
}

class Responder {
 public:
  Responder(bool post, bool gate, Clock::time_point started, HookOutcome& outcome, const ImpactAnalysis& analysis)
      : post_(post), gate_(gate), started_(started), outcome_(outcome), analysis_(analysis) {}

  HookReply respond(std::string_view event) {
    Result<HookPayload> parsed = parse_json(event);
    if (!parsed) return HookReply::silent(label::kPayloadError);
    const HookPayload payload = std::move(parsed).value();
    if (const std::string* session = payload_string(payload, "session_id")) outcome_.session = *session;
    if (post_) {
      if (std::optional<HookReply> search = respond_to_search(payload, post_, started_, outcome_, analysis_)) return *search;
    }
    const std::string* text = payload_string(payload, "tool_input", "command");
    const std::string_view command = text ? std::string_view(*text) : std::string_view();
    gate_words_ = mentions_gate_command(command);
    if (!hook_time_left()) return out_of_time();

    if (!post_ && gate_words_) {
      std::optional<std::string_view> stop = record_before_state(command, payload, outcome_);
      if (stop && *stop != label::kNotGit) return note(*stop);
      if (!stop) {
        const bool review_now = gate_ && is_pre_tool_commit(command);
        if (!hook_time_left()) return out_of_time();
        if (!review_now && command.find("gh pr create") == std::string_view::npos) {
          return HookReply::silent(label::kRecorded);
        }
      }
    }
    if (!post_ && gate_) {
      bool index_only = true;
      if (is_pre_tool_commit(command, &index_only) && !index_only) {
        outcome_.label = label::kDenied;
        return HookReply::answered(strict_denial_json());
      }
    }
    if (post_ && gate_words_) {
      JobOrLabel landed = landed_review_job(command, outcome_);
      if (!hook_time_left()) return out_of_time();
      if (auto* job = std::get_if<ReviewJob>(&landed)) return decide(std::move(*job));
      const std::string_view l = std::get<std::string_view>(landed);
      if (l != label::kNoRecord && l != label::kNothingLanded) return label_ending(l);
      if (l == label::kNoRecord && unrecordable_gate_root(command, payload, outcome_)) {
        if (!hook_time_left()) return out_of_time();
        return note(label::kRecordError);
      }
    }
    JobOrLabel classified = classify_tool_command(post_, payload, outcome_);
    // Whatever a classification cut short by the time found is not used.
    if (!hook_time_left()) return out_of_time();
    if (auto* job = std::get_if<ReviewJob>(&classified)) return decide(std::move(*job));
    return label_ending(std::get<std::string_view>(classified));
  }

 private:
  HookReply note(std::string_view which) { return HookReply::answered(not_analysed_note(post_, which, outcome_)); }

  // The hook's time ran out before it could analyse the call: a pre-tool
  // gate command, and any call found to ask for a review, gets the note that
  // it was not analysed; anything else silence, as does a withdrawn call,
  // whose answer nobody reads.
  HookReply out_of_time() {
    if (hook_cancelled()) return HookReply::silent(label::kTimeout);
    if ((!post_ && gate_words_) || outcome_.kind) return note(label::kTimeout);
    return HookReply::silent(label::kTimeout);
  }

  HookReply label_ending(std::string_view l) {
    if ((l == label::kUnresolvedDir || l == label::kUnsupportedSyntax) && !post_ && gate_words_) return note(l);
    // A repository the hook cannot name without loss: the change it reviews
    // there is said to be unanalysed, never passed as clean.
    if (l == label::kRecordError) return note(l);
    // A review an error stopped says so, naming the error; it never denies.
    if (outcome_.failure) return HookReply::answered(review_failed_note(post_, l, outcome_));
    return HookReply::silent(l);
  }

  // Two runs of the review are spent: silence, unless the last one failed,
  // whose error is named again.
  HookReply spent(std::string_view try_marker) {
    outcome_.failure = read_retry_failure(try_marker);
    return label_ending(label::kRetryExhausted);
  }

  HookReply nothing_outside() { return HookReply::answered(nothing_outside_note(post_, outcome_)); }

  HookReply decide(ReviewJob job) {
    if (!post_ && marker_is_fresh(job.record_marker, kMarkerAge)) return HookReply::silent(label::kSeen);
    const bool landed = is_landed(job.subject);
    if (job.cached_review && !job.cached_review->partial) {
      if (job.cached_review->text.empty()) {
        if (!post_) write_marker(job.record_marker, "");
        return landed ? nothing_outside() : HookReply::silent(label::kEmpty);
      }
      if (post_ && !landed) return HookReply::silent(label::kSeen);
      write_marker(job.record_marker, "");
      outcome_.label = label::kReminder;
      return HookReply::answered(hook_answer_json(post_, reminder_text(post_, job.cached_review->text), false));
    }
    return review(std::move(job));
  }

  HookReply review(ReviewJob job) {
    const uint64_t timeout_secs = review_timeout_secs(started_);
    if (!hook_time_left() || timeout_secs == 0) return out_of_time();
    const uint32_t tries = read_retry_count(job.try_marker);
    if (tries >= 2) return spent(job.try_marker);
    write_retry_count(job.try_marker, tries + 1);

    auto [sender, receiver] = OneShot<RangeReviewMessage>::make();
    auto request = std::make_shared<RangeReviewRequest>(
        RangeReviewRequest{std::move(sender), job.root, job.range, job.subject, post_, hook_cancel_flag(), timeout_secs});
    ImpactAnalysis analysis = analysis_;
    // The worker keeps the range's written tree readable until it ends.
    TempObjectsPtr objects = job.staged_objects;
    if (!start_detached([request, analysis, objects]() { hook_range_worker(std::move(*request), analysis); })) {
      throw std::runtime_error("cannot start the review worker");
    }
    request.reset();
    std::variant<RangeReviewMessage, ReceiveFailure> message = receive_review<RangeReviewMessage>(receiver, started_);
    if (auto* failure = std::get_if<ReceiveFailure>(&message)) {
      // A withdrawn call shows nothing; a review that did not come says so.
      std::optional<ReviewFailure> unanswered = failure_of_wait(*failure);
      if (!unanswered) return HookReply::silent(label::kTimeout);
      return failed_review(job.try_marker, tries, std::move(*unanswered));
    }
    RangeReviewMessage& answer = std::get<RangeReviewMessage>(message);
    if (auto* failed = std::get_if<ReviewFailure>(&answer)) return failed_review(job.try_marker, tries, std::move(*failed));
    if (std::holds_alternative<std::string_view>(answer)) {  // "empty"
      write_review_marker(job.review_marker, "", false);
      remove_marker(job.try_marker);
      if (!post_) write_marker(job.record_marker, "");
      if (post_ && !is_landed(job.subject)) return HookReply::silent(label::kEmpty);
      return nothing_outside();
    }
    const RangeReview& r = std::get<RangeReview>(answer);
    write_review_marker(job.review_marker, r.headline, r.partial);
    if (!r.partial) remove_marker(job.try_marker);
    // A denial is passed by repeating the command, which only the record
    // marker lets through: without it (no usable cache, or a marker that
    // cannot be written) the gate would deny the same commit forever, so it
    // shows the review without denying.
    const bool remembered = post_ || remember(job.record_marker);
    return HookReply::answered(gated_review_answer(gate_ && remembered, outcome_, post_, r.text, r.partial));
  }

  // A review that failed or did not come: the try marker keeps its error,
  // which the answer names.
  HookReply failed_review(std::string_view try_marker, uint32_t tries, ReviewFailure failed) {
    write_retry_count(try_marker, tries + 1, failed.error);
    outcome_.failure = std::move(failed.error);
    return label_ending(failed.label);
  }

  // Writes the empty marker `name`; whether a later call will find it fresh.
  static bool remember(std::string_view name) {
    write_marker(name, "");
    return marker_is_fresh(name, kMarkerAge);
  }

  bool post_;
  bool gate_;
  Clock::time_point started_;
  HookOutcome& outcome_;
  const ImpactAnalysis& analysis_;
  bool gate_words_ = false;
};

}  // namespace

HookReply hook_respond_event(bool post, std::string_view event, bool gate, Clock::time_point started,
                             HookOutcome& outcome, const ImpactAnalysis& analysis) {
  return Responder(post, gate, started, outcome, analysis).respond(event);
}

}  // namespace quorvel::hook
