/*
 * Turns the text of one shell tool call into a review job, or into a short label saying why there
 * is none. classify_tool_command drives it: it recognizes the git trigger, finds the repository
 * root, has a helper pick the diff range for that kind of trigger, and hands everything to
 * prepare_review_job. The range helpers share one convention: nullopt means `range` is set and
 * work goes on, a label ends the classification at once. A range may name a tree written just for
 * it, so that tree's temporary objects travel beside it in `objects` and end up in the job.
 */
#include "hook/classify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "git/checks.h"
#include "git/diff.h"
#include "hook/classify_internal.h"
#include "hook/git_output.h"
#include "hook/git_recognition.h"
#include "hook/invocations.h"
#include "hook/landed.h"
#include "hook/transcript.h"
#include "resource/run_state.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

// Plain byte ranges keep the answer independent of the locale; a byte outside ASCII is not a
// letter.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The position just past the ")" that closes the "(" at `open`, counting
// "(" and ")" from the next byte; the end of the text when none does.
size_t substitution_end(std::string_view s, size_t open) {
  size_t depth = 1;
  for (size_t j = open + 1; j < s.size(); ++j) {
    // In "$(a (b) c) d" with `open` at 1, depth goes to 2 at index 4, back to 1 at 6 and to 0 at
    // 9, so the result is 10.
    if (s[j] == '(') {
      ++depth;
    } else if (s[j] == ')' && --depth == 0) {
      return j + 1;
    }
  }
  return s.size();
}

// Calls `found` with the spans of `command` that a shell runs as code of its
// own, in the order found, until it returns true: "$(" to its closing
// parenthesis, backquote to backquote, "eval " to the end of its command,
// and a " -c" script in quotes. A "$(" span inside another, or an eval span
// inside another, holds no words the outer one does not hold, so only the
// outer one is given: the walk stays linear. It stops once the hook's time
// is spent.
template <class Found>
void visit_hidden_spans(std::string_view s, Found found) {
  size_t kept_substitution_end = 0;  // end of the last "$(" span given
  size_t eval_end = 0;               // end of the last eval span given
  size_t i = 0;
  while (i < s.size()) {
    if (run_should_stop_at(i, 4096, 0)) return;
    if (s.size() - i >= 2 && s[i] == '$' && s[i + 1] == '(') {
      // In "$(a $(b))" the outer span ends at 9, so the inner "$(" at 4 is passed over.
      if (i >= kept_substitution_end) {
        kept_substitution_end = substitution_end(s, i + 1);
        if (found(s.substr(i, kept_substitution_end - i))) return;
      }
      // One byte only, not to the end of the span: an eval that starts inside it may run on beyond
      // the parenthesis and must still be seen.
      ++i;
    } else if (s[i] == '`') {
      const size_t closing = s.find('`', i + 1);
      if (found(s.substr(i, closing == s.npos ? s.npos : closing - i))) return;
      // Steps past the closing backquote, which would otherwise be taken for the opening one of a
      // new span. An unclosed backquote takes the rest of the text.
      i = closing == s.npos ? s.size() : closing + 1;
    } else if (s.substr(i, 5) == "eval ") {
      if (i >= eval_end) {
        // "eval git push; ls" gives "eval git push": the search starts after the five bytes of
        // "eval " and stops at the ";" at index 13.
        const size_t end = s.find_first_of("\n&;|", i + 5);
        eval_end = end == s.npos ? s.size() : end;
        if (found(s.substr(i, eval_end - i))) return;
      }
      ++i;
    } else if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t j = i + 2;
      while (j < s.size() && is_ascii_letter(s[j])) ++j;
      // The script flag may be the last of several letters: in "sh -lc 'git push'" j stops at 6,
      // the byte before it is 'c' and a quote follows the space. The quote found at j + 1 decides
      // which character closes the script.
      if (j > i + 2 && j < s.size() && s[j - 1] == 'c' && s[j] == ' ' && j + 1 < s.size() &&
          (s[j + 1] == '\'' || s[j + 1] == '"')) {
        const size_t closing = s.find(s[j + 1], j + 2);
        if (found(s.substr(i, closing == s.npos ? s.npos : closing - i))) return;
      }
      ++i;
    } else {
      ++i;
    }
  }
}

// Calls `visit` with each word of `text` (as `command_words` gives them)
// until it returns false; stops once the hook's time is spent.
template <class Visit>
void visit_command_words(std::string_view text, Visit visit) {
  size_t start = 0;
  size_t pos = 0;
  uint64_t words = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    // The hyphen belongs to a word, so "cherry-pick" stays whole and "push-all" is not "push".
    // Neighbouring separators give empty words: "a && b" yields "a", three empty words and "b".
    if (cp != '-' && !is_alphanumeric_cp(cp)) {
      if (!visit(text.substr(start, at - start)) || run_should_stop_at(++words, 4096, 0)) return;
      start = pos;
    }
  }
  visit(text.substr(start));
}

// Follows symbolic links; a path that cannot be examined counts as no regular file.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "no-range", with the error that stopped the range kept for the answer.
std::string_view no_range(const Error& error, HookOutcome& outcome) {
  outcome.failure = error.chain_text();
  return label::kNoRange;
}

// Sets `range`; a label when the classification stops.
std::optional<std::string_view> commit_range(std::string_view root, const CommitTrigger& commit, std::string& range,
                                             TempObjectsPtr& objects, HookOutcome& outcome) {
  std::optional<std::string> base;
  if (commit.amend) {
    // An amended commit replaces HEAD, so its content is measured against HEAD's parent. When HEAD
    // has no parent there is no range.
    base = git_output_trimmed(root, {"rev-parse", "--verify", "--quiet", "HEAD~1"});
    if (!base) return label::kNoRange;
  }
  Result<std::string> staged = staged_range(root, base, &objects);
  if (!staged) return no_range(staged.error(), outcome);
  range = std::move(*staged);
  return std::nullopt;
}

// Sets `range`; a label when the classification stops.
std::optional<std::string_view> pull_request_range(std::string_view root, const PullRequestTrigger& pr, std::string& range) {
  std::optional<std::string> head = std::string("HEAD");
  // The remote-tracking branch is preferred to the name as given. A named head that verifies as
  // neither stops here; it never falls back to HEAD.
  if (pr.head) head = first_verified_ref(root, {"refs/remotes/origin/" + *pr.head, *pr.head});
  if (!head) return label::kUnresolvedRef;
  std::optional<std::string> base;
  if (pr.base) {
    base = "refs/remotes/origin/" + *pr.base;
    // Checks only that the name is acceptable as a revision; a base that does not exist comes to
    // light when merge-base fails.
    if (!validate_revision(*base)) return label::kUnresolvedRef;
  } else {
    base = first_verified_ref(root, {"origin/HEAD", "origin/main", "origin/master"});
  }
  if (!base) return label::kUnresolvedRef;
  // Starting from the merge base leaves out what the base branch gained after the fork: with A-B-C
  // as base and A-B-X as head, the range runs from B to X.
  std::optional<std::string> merge_base = git_output_trimmed(root, {"merge-base", *base, *head});
  if (!merge_base) return label::kUnresolvedRef;
  range = *merge_base + ".." + *head;
  return std::nullopt;
}

// The pending paths of an inspection, as git lists them.
std::vector<std::string> pending_paths(std::string_view root, bool cached) {
  std::vector<std::string> paths;
  if (cached) {
    // With renames off, a moved file is listed under its old and its new path, so each can be
    // matched against the session's edits. A listing that fails adds no paths.
    if (auto listed = run_git_nul_list(root, {"diff", "--cached", "--name-only", "-z", "--no-renames"})) paths = std::move(*listed);
    return paths;
  }
  if (auto listed = run_git_nul_list(root, {"diff", "--name-only", "-z", "--no-renames", "HEAD", "--"})) paths = std::move(*listed);
  // A diff against HEAD does not show untracked files, so they need a listing of their own.
  if (auto untracked = run_git_nul_list(root, {"ls-files", "-o", "--exclude-standard", "-z"})) {
    paths.insert(paths.end(), untracked->begin(), untracked->end());
  }
  return paths;
}

// Sets `range` and the session fields; a label when the classification stops.
std::optional<std::string_view> inspection_range(std::string_view root, const HookPayload& payload,
                                                 InspectionTrigger& inspection, std::string& range,
                                                 TempObjectsPtr& objects, HookOutcome& outcome) {
  if (!hook_time_left()) return label::kTimeout;
  const std::vector<std::string> pending = pending_paths(root, inspection.cached);
  if (pending.empty()) return label::kClean;
  // Without an edit set nothing is narrowed: `session_edits` stays as it was and the whole pending
  // change is taken.
  if (std::optional<EditedSet> edited = session_edit_set(payload)) {
    const std::string canonical_root = canonical_edit_path(root);
    std::vector<std::string> mine;
    uint64_t looked = 0;
    for (const std::string& path : pending) {
      if (run_should_stop_at(++looked, 4096, 0)) return label::kTimeout;
      // Git lists paths relative to the root, while the set is looked up by canonical absolute
      // path.
      if (edited->contains(canonical_root + "/" + path)) {
        mine.push_back(path);
      } else {
        ++inspection.other_pending;
      }
    }
    if (mine.empty()) return label::kNotThisSession;
    inspection.session_edits = std::move(mine);
  }
  // A special tree is needed only when other work is mixed in. If every pending path is the
  // session's, the ordinary ranges below already fit.
  if (inspection.session_edits && inspection.other_pending > 0) {
    std::vector<PreparationCommand> commands;
    if (!inspection.cached) {
      // For session edits {a.c} this is "add -A -- :(literal)a.c", which also stages a deletion or
      // a new file. A cached inspection skips it, since the content looked at is what the index
      // already holds.
      commands.push_back(pathspec_command(*inspection.session_edits, root, {"add", "-A", "--"}, "literal"));
    }
    // Puts every path except the session's back to HEAD in the index: ":/" selects the whole tree
    // and the exclusions take the session's paths out of it.
    commands.push_back(pathspec_command(*inspection.session_edits, root, {"reset", "-q", "--", ":/"}, "exclude,literal"));
    if (!hook_time_left()) return label::kTimeout;
    Result<TreeRange> tree = staged_tree(root, commands);
    if (!tree) return no_range(tree.error(), outcome);
    range = tree->base + ".." + tree->tree;
    objects = std::move(tree->objects);
    return std::nullopt;
  }
  if (!inspection.cached) {
    // A lone revision compares the work tree with HEAD, so no tree has to be written.
    range = "HEAD";
    return std::nullopt;
  }
  Result<std::string> staged = staged_range(root, std::nullopt, &objects);
  if (!staged) return no_range(staged.error(), outcome);
  range = std::move(*staged);
  return std::nullopt;
}

}  // namespace

bool hidden_gate_command(std::string_view command) {
  bool hidden = false;
  // The assignment is also the return value, so the first match ends the walk. Each span is judged
  // alone: "echo $(git status) push" does not match, as "push" lies outside the span.
  visit_hidden_spans(command, [&](std::string_view span) { return hidden = mentions_gate_command(span); });
  return hidden;
}

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> command_words(std::string_view text) {
  std::vector<std::string_view> words;
  visit_command_words(text, [&](std::string_view w) {
    words.push_back(w);
    return true;
  });
  return words;
}

bool mentions_gate_command(std::string_view text) {
  bool git = false;
  bool gate = false;
  visit_command_words(text, [&](std::string_view w) {
    // Both words must occur, in any order and exact in case. This is no parse of the command: "git
    // log --grep=push" matches too.
    git = git || w == "git";
    gate = gate || w == "push" || w == "merge" || w == "commit" || w == "revert" || w == "cherry-pick";
    return !(git && gate);
  });
  return git && gate;
}

std::optional<std::string> event_working_directory(const HookPayload& payload) {
  if (const std::string* cwd = payload_string(payload, "cwd")) return *cwd;
  std::error_code ec;
  // The error_code form reports a failure, such as a deleted working directory, without throwing.
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return here.string();
}

std::string apply_directory(std::string_view base, const std::optional<std::string>& dir) {
  if (!dir) return std::string(base);
  if (dir->starts_with('/')) return *dir;
  // Joined but not normalized: "/r" with "../x" gives "/r/../x".
  return (std::filesystem::path(base) / *dir).string();
}

RootOrLabel resolve_repository_root(const HookPayload& payload, const std::optional<std::string>& dir) {
  std::optional<std::string> wd = event_working_directory(payload);
  if (!wd) return label::kNotGit;
  std::string where = apply_directory(*wd, dir);
  if (is_regular_file(where)) {
    where = std::filesystem::path(where).parent_path().string();
    // A bare relative file name has an empty parent path, which leaves no directory to run git in.
    if (where.empty()) return label::kNotGit;
  }
  // As git prints it, byte for byte: a decoded path would name another
  // directory, or none.
  std::optional<std::string> top = git_output_bytes_trimmed(where, {"rev-parse", "--show-toplevel"});
  if (!top) return label::kNotGit;
  if (!is_valid_utf8(*top)) return label::kRecordError;
  return canonical_toplevel(*top);
}

PreparationCommand pathspec_command(const std::vector<std::string>& paths, std::string_view dir,
                                    const std::vector<std::string>& fixed, std::string_view magic) {
  PreparationCommand command{std::string(dir), fixed};
  // With "literal" magic a file named "a*.c" becomes ":(literal)a*.c", and git matches that very
  // name instead of a pattern.
  for (const std::string& p : paths) command.args.push_back(":(" + std::string(magic) + ")" + p);
  return command;
}

Result<std::string> staged_range(std::string_view root, const std::optional<std::string>& base,
                                 TempObjectsPtr* objects) {
  if (!hook_time_left()) return Error("the hook ran out of time before it could write the staged tree");
  Result<TreeRange> tree = staged_tree(root, {});
  if (!tree) return tree.error();
  // Moved out before `tree` goes out of scope, as the returned range names a tree that these
  // objects hold.
  if (objects) *objects = std::move(tree->objects);
  return base.value_or(tree->base) + ".." + tree->tree;
}

std::optional<std::string> first_verified_ref(std::string_view root, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    // A name from the agent's command never reaches git as an option.
    if (!validate_revision(candidate)) continue;
    // Earlier candidates win, and the result is the name itself, not the id it resolves to.
    if (git_output_trimmed(root, {"rev-parse", "--verify", "--quiet", candidate})) return candidate;
  }
  return std::nullopt;
}

JobOrLabel classify_tool_command(bool post, const HookPayload& payload, HookOutcome& outcome) {
  const std::string* command = payload_string(payload, "tool_input", "command");
  if (!command) return label::kNoTrigger;
  std::optional<RecognizedTrigger> found = recognize_git_trigger(post, *command);
  if (!found) {
    // Asked before the directory question, so a command with both problems is reported as
    // unsupported syntax.
    if (hidden_gate_command(*command)) return label::kUnsupportedSyntax;
    bool unresolved = false;
    visit_command_invocations(*command, [&](const InvocationView& call) {
      unresolved = call.cwd_unresolved;
      return !unresolved;
    });
    return unresolved ? label::kUnresolvedDir : label::kNoTrigger;
  }
  // Kind and root are recorded as soon as they are known, so that a later stop still tells them.
  outcome.kind = trigger_kind_word(found->trigger);
  RootOrLabel found_root = resolve_repository_root(payload, found->cwd);
  if (auto* stop = std::get_if<std::string_view>(&found_root)) return *stop;
  std::string* root = &std::get<std::string>(found_root);
  outcome.root = *root;

  std::string range;
  TempObjectsPtr objects;  // a written tree stays readable while the job lives
  if (auto* commit = std::get_if<CommitTrigger>(&found->trigger)) {
    if (auto stop = commit_range(*root, *commit, range, objects, outcome)) return *stop;
  } else if (auto* pr = std::get_if<PullRequestTrigger>(&found->trigger)) {
    if (auto stop = pull_request_range(*root, *pr, range)) return *stop;
  } else if (auto* inspection = std::get_if<InspectionTrigger>(&found->trigger)) {
    // Changes the trigger in place: the session's paths and the count of other pending ones go on
    // with it into the job.
    if (auto stop = inspection_range(*root, payload, *inspection, range, objects, outcome)) return *stop;
  }
  JobOrLabel job = prepare_review_job(std::move(*root), std::move(range), std::move(found->trigger), outcome);
  // Only a finished job takes the objects over; with a label they are released on return.
  if (auto* made = std::get_if<ReviewJob>(&job)) made->staged_objects = std::move(objects);
  return job;
}

}  // namespace quorvel::hook
