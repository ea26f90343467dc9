/*
 * Turns the outcome of a hook run into the JSON answer printed for a tool event, along with the
 * label recorded for it. The note functions choose a sentence, set the outcome's label where they
 * have one, and pass the text to hook_answer_json, which alone decides whether a denial is
 * written. The strict gate builds its own document, because it carries no context. Members are
 * appended in order to an open object, so the closing braces must come last.
 */
#include "hook/answers.h"

#include "util/json.h"
#include "util/text.h"

namespace quorvel::hook {

const std::string_view kStrictGateText =
    "quorvel's strict gate reviews the index a commit records, so it does not run a commit that stages for "
    "itself. Run the staging (`git add`, `git rm`, ...) as its own command, then `git commit` without paths, "
    "`-a`, `-i` or `--pathspec-from-file`.";

namespace {

constexpr std::string_view kGatePrefix = "quorvel impact gate: this change was not reviewed yet. ";
constexpr std::string_view kGateSuffix = "\nRun the same command again to proceed.";

void append_member(std::string& out, std::string_view key, std::string_view value) {
  // Needs `out` to be non-empty and inside an open object. The first member follows '{' and gets
  // no comma; later ones follow a closing quote and do.
  if (out.back() != '{') out += ',';
  append_json_string(out, key);
  out += ':';
  append_json_string(out, value);
}

std::string_view event_name(bool post) { return post ? "PostToolUse" : "PreToolUse"; }

}  // namespace

std::string hook_answer_json(bool post, std::string_view text, bool deny) {
  std::string out = "{\"hookSpecificOutput\":{";
  append_member(out, "hookEventName", event_name(post));
  append_member(out, "additionalContext", text);
  // A post-tool event gets context only, even when `deny` is set. In a denial the bare text stays
  // in the context, and the reason repeats it between the gate's prefix and suffix.
  if (deny && !post) {
    append_member(out, "permissionDecision", "deny");
    std::string reason;
    reason.reserve(kGatePrefix.size() + text.size() + kGateSuffix.size());
    reason.append(kGatePrefix).append(text).append(kGateSuffix);
    append_member(out, "permissionDecisionReason", reason);
  }
  out += "}}";
  return out;
}

std::string strict_denial_json() {
  std::string out = "{\"hookSpecificOutput\":{";
  append_member(out, "hookEventName", event_name(false));
  append_member(out, "permissionDecision", "deny");
  append_member(out, "permissionDecisionReason", kStrictGateText);
  out += "}}";
  return out;
}

std::string gated_review_answer(bool gate, HookOutcome& outcome, bool post, std::string_view review_text,
                                bool partial) {
  // A partial review never denies: its text is passed on as context and the outcome's label stays
  // as it was.
  const bool deny = gate && !partial;
  if (deny) outcome.label = label::kDenied;
  return hook_answer_json(post, review_text, deny);
}

namespace {

// "quorvel did not analyse this command: <reason>. Run ..." as an answer.
std::string unanalysed_answer(bool post, std::string_view reason) {
  // The reason must come without a final period, because the next sentence starts with one.
  std::string text = "quorvel did not analyse this command: ";
  text.append(reason).append(". Run `quorvel <repo> --diff --mode impact` in that repository before going on.");
  return hook_answer_json(post, text, false);
}

}  // namespace

std::string not_analysed_note(bool post, std::string_view which, HookOutcome& outcome) {
  // Assigns the matching constant instead of `which`, so the label does not depend on the lifetime
  // of the caller's text. An unknown label becomes kUnsupportedSyntax.
  outcome.label = which == label::kUnresolvedDir ? label::kUnresolvedDir
                  : which == label::kRecordError ? label::kRecordError
                  : which == label::kTimeout     ? label::kTimeout
                                                 : label::kUnsupportedSyntax;
  const std::string_view reason = which == label::kUnresolvedDir ? "it changes into a directory the hook cannot resolve"
                                  : which == label::kTimeout
                                      ? "the hook ran out of time before it could follow it"
                                      : "its git runs inside a subshell, eval or command substitution";
  return unanalysed_answer(post, reason);
}

std::string review_failed_note(bool post, std::string_view which, HookOutcome& outcome) {
  // The label is kept as the constant itself, never a view of the caller's text.
  constexpr std::string_view kFailureLabels[] = {label::kNoRange, label::kScoringError, label::kRetryExhausted,
                                                 label::kTimeout, label::kPanic};
  // This default stays when `which` matches none of the listed labels, so an unexpected one is
  // still recorded as a failure.
  outcome.label = label::kPipelineError;
  for (std::string_view known : kFailureLabels) {
    if (which == known) outcome.label = known;
  }
  // A missing failure text reads "unknown error". Trailing periods are then cut, so "no such
  // file." does not end up with two before "Run". The view refers to the outcome's own string and
  // is copied into the reason below.
  std::string_view error = outcome.failure ? std::string_view(*outcome.failure) : std::string_view("unknown error");
  while (error.ends_with('.')) error.remove_suffix(1);
  return unanalysed_answer(post, "its review could not run: " + std::string(error));
}

std::string nothing_outside_note(bool post, HookOutcome& outcome) {
  outcome.label = label::kEmpty;
  std::string text = "quorvel: ";
  // Without a range the sentence reads "quorvel: this change reaches nothing outside the diff."
  text.append(outcome.range ? std::string_view(*outcome.range) : std::string_view("this change"));
  text.append(" reaches nothing outside the diff.");
  return hook_answer_json(post, text, false);
}

std::string reminder_text(bool past_tense, std::string_view earlier) {
  // An earlier text of only whitespace counts as empty and gives "reviewed earlier" instead of a
  // dangling colon. Trimming also keeps a trailing newline from splitting the sentence before its
  // period.
  const std::string_view trimmed = trim_whitespace(earlier);
  std::string text = "quorvel: this command ";
  // The tense follows the flag: true gives "this command recorded a change", false "this command
  // records a change".
  text.append(past_tense ? "recorded" : "records").append(" a change whose impact was ");
  if (trimmed.empty()) {
    text.append("reviewed earlier");
  } else {
    text.append("shown earlier in this session: ").append(trimmed);
  }
  text.append(". Those callers still apply; confirm they were checked before going on.");
  return text;
}

}  // namespace quorvel::hook
