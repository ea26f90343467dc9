#include "hook/classify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "git/checks.h"
#include "git/diff.h"
#include "hook/git_recognition.h"
#include "hook/invocations.h"
#include "hook/landed.h"
#include "hook/transcript.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// For each '(' the position of the ')' that brings the count of '(' and ')'
// from it back to zero, or npos.
std::vector<size_t> closing_parens(std::string_view s) {
  std::vector<size_t> close(s.size(), std::string_view::npos);
  std::vector<size_t> open;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') {
      open.push_back(i);
    } else if (s[i] == ')' && !open.empty()) {
      close[open.back()] = i;
      open.pop_back();
    }
  }
  return close;
}

// The spans of `command` that a shell runs as code of its own, in the order
// found: "$(" to its closing parenthesis, backquote to backquote, "eval " to
// the end of its command, and a " -c" script in quotes. A "$(" span inside
// another, or an eval span inside another, holds no words the outer one does
// not hold, so only the outer one is kept: the walk stays linear.
std::vector<std::string_view> hidden_spans(std::string_view s) {
  std::vector<std::string_view> spans;
  const std::vector<size_t> close = closing_parens(s);
  size_t substitution_end = 0;  // end of the last "$(" span kept
  size_t eval_end = 0;          // end of the last eval span kept
  size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 2 && s[i] == '$' && s[i + 1] == '(') {
      if (i >= substitution_end) {
        substitution_end = close[i + 1] == std::string_view::npos ? s.size() : close[i + 1] + 1;
        spans.push_back(s.substr(i, substitution_end - i));
      }
      ++i;
    } else if (s[i] == '`') {
      const size_t closing = s.find('`', i + 1);
      spans.push_back(s.substr(i, closing == s.npos ? s.npos : closing - i));
      i = closing == s.npos ? s.size() : closing + 1;
    } else if (s.substr(i, 5) == "eval ") {
      if (i >= eval_end) {
        const size_t end = s.find_first_of("\n&;|", i + 5);
        eval_end = end == s.npos ? s.size() : end;
        spans.push_back(s.substr(i, eval_end - i));
      }
      ++i;
    } else if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t j = i + 2;
      while (j < s.size() && is_ascii_letter(s[j])) ++j;
      if (j > i + 2 && j < s.size() && s[j - 1] == 'c' && s[j] == ' ' && j + 1 < s.size() &&
          (s[j + 1] == '\'' || s[j + 1] == '"')) {
        const size_t closing = s.find(s[j + 1], j + 2);
        spans.push_back(s.substr(i, closing == s.npos ? s.npos : closing - i));
      }
      ++i;
    } else {
      ++i;
    }
  }
  return spans;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> commit_range(std::string_view root, const CommitTrigger& commit) {
  std::optional<std::string> base;
  if (commit.amend) {
    base = git_output_trimmed(root, {"rev-parse", "--verify", "--quiet", "HEAD~1"});
    if (!base) return std::nullopt;
  }
  return staged_range(root, base);
}

// Sets `range`; a label when the classification stops.
std::optional<std::string_view> pull_request_range(std::string_view root, const PullRequestTrigger& pr, std::string& range) {
  std::optional<std::string> head = std::string("HEAD");
  if (pr.head) head = first_verified_ref(root, {"refs/remotes/origin/" + *pr.head, *pr.head});
  if (!head) return label::kUnresolvedRef;
  std::optional<std::string> base;
  if (pr.base) {
    base = "refs/remotes/origin/" + *pr.base;
    if (!validate_revision(*base)) return label::kUnresolvedRef;
  } else {
    base = first_verified_ref(root, {"origin/HEAD", "origin/main", "origin/master"});
  }
  if (!base) return label::kUnresolvedRef;
  std::optional<std::string> merge_base = git_output_trimmed(root, {"merge-base", *base, *head});
  if (!merge_base) return label::kUnresolvedRef;
  range = *merge_base + ".." + *head;
  return std::nullopt;
}

// The pending paths of an inspection, as git lists them.
std::vector<std::string> pending_paths(std::string_view root, bool cached) {
  std::vector<std::string> paths;
  if (cached) {
    if (auto listed = run_git_nul_list(root, {"diff", "--cached", "--name-only", "-z", "--no-renames"})) paths = std::move(*listed);
    return paths;
  }
  if (auto listed = run_git_nul_list(root, {"diff", "--name-only", "-z", "--no-renames", "HEAD", "--"})) paths = std::move(*listed);
  if (auto untracked = run_git_nul_list(root, {"ls-files", "-o", "--exclude-standard", "-z"})) {
    paths.insert(paths.end(), untracked->begin(), untracked->end());
  }
  return paths;
}

// Sets `range` and the session fields; a label when the classification stops.
std::optional<std::string_view> inspection_range(std::string_view root, const HookPayload& payload,
                                                 InspectionTrigger& inspection, std::string& range) {
  const std::vector<std::string> pending = pending_paths(root, inspection.cached);
  if (pending.empty()) return label::kClean;
  if (std::optional<EditedSet> edited = session_edit_set(payload)) {
    const std::string canonical_root = canonical_edit_path(root);
    std::vector<std::string> mine;
    for (const std::string& path : pending) {
      if (edited->contains(canonical_root + "/" + path)) {
        mine.push_back(path);
      } else {
        ++inspection.other_pending;
      }
    }
    if (mine.empty()) return label::kNotThisSession;
    inspection.session_edits = std::move(mine);
  }
  if (inspection.session_edits && inspection.other_pending > 0) {
    std::vector<PreparationCommand> commands;
    if (!inspection.cached) {
      commands.push_back(pathspec_command(*inspection.session_edits, root, {"add", "-A", "--"}, "literal"));
    }
    commands.push_back(pathspec_command(*inspection.session_edits, root, {"reset", "-q", "--", ":/"}, "exclude,literal"));
    Result<TreeRange> tree = staged_tree(root, commands);
    if (!tree) return label::kNoRange;
    range = tree->base + ".." + tree->tree;
    return std::nullopt;
  }
  if (!inspection.cached) {
    range = "HEAD";
    return std::nullopt;
  }
  std::optional<std::string> staged = staged_range(root, std::nullopt);
  if (!staged) return label::kNoRange;
  range = std::move(*staged);
  return std::nullopt;
}

}  // namespace

bool hidden_gate_command(std::string_view command) {
  for (std::string_view span : hidden_spans(command)) {
    if (mentions_gate_command(span)) return true;
  }
  return false;
}

std::vector<std::string_view> command_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp != '-' && !is_alphanumeric_cp(cp)) {
      words.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  words.push_back(text.substr(start));
  return words;
}

bool mentions_gate_command(std::string_view text) {
  const std::vector<std::string_view> words = command_words(text);
  if (std::find(words.begin(), words.end(), "git") == words.end()) return false;
  return std::any_of(words.begin(), words.end(), [](std::string_view w) {
    return w == "push" || w == "merge" || w == "commit" || w == "revert" || w == "cherry-pick";
  });
}

std::optional<std::string> event_working_directory(const HookPayload& payload) {
  if (const std::string* cwd = payload_string(payload, "cwd")) return *cwd;
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return here.string();
}

std::string apply_directory(std::string_view base, const std::optional<std::string>& dir) {
  if (!dir) return std::string(base);
  if (dir->starts_with('/')) return *dir;
  return (std::filesystem::path(base) / *dir).string();
}

std::optional<std::string> resolve_repository_root(const HookPayload& payload, const std::optional<std::string>& dir) {
  std::optional<std::string> wd = event_working_directory(payload);
  if (!wd) return std::nullopt;
  std::string where = apply_directory(*wd, dir);
  if (is_regular_file(where)) {
    where = std::filesystem::path(where).parent_path().string();
    if (where.empty()) return std::nullopt;
  }
  return show_toplevel(where);
}

PreparationCommand pathspec_command(const std::vector<std::string>& paths, std::string_view dir,
                                    const std::vector<std::string>& fixed, std::string_view magic) {
  PreparationCommand command{std::string(dir), fixed};
  for (const std::string& p : paths) command.args.push_back(":(" + std::string(magic) + ")" + p);
  return command;
}

std::optional<std::string> staged_range(std::string_view root, const std::optional<std::string>& base) {
  Result<TreeRange> tree = staged_tree(root, {});
  if (!tree) return std::nullopt;
  return base.value_or(tree->base) + ".." + tree->tree;
}

std::optional<std::string> first_verified_ref(std::string_view root, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    // A name from the agent's command never reaches git as an option.
    if (!validate_revision(candidate)) continue;
    if (git_output_trimmed(root, {"rev-parse", "--verify", "--quiet", candidate})) return candidate;
  }
  return std::nullopt;
}

JobOrLabel classify_tool_command(bool post, const HookPayload& payload, HookOutcome& outcome) {
  const std::string* command = payload_string(payload, "tool_input", "command");
  if (!command) return label::kNoTrigger;
  std::optional<RecognizedTrigger> found = recognize_git_trigger(post, *command);
  if (!found) {
    if (hidden_gate_command(*command)) return label::kUnsupportedSyntax;
    for (const CommandInvocation& call : extract_command_invocations(*command)) {
      if (call.cwd_unresolved) return label::kUnresolvedDir;
    }
    return label::kNoTrigger;
  }
  outcome.kind = trigger_kind_word(found->trigger);
  std::optional<std::string> root = resolve_repository_root(payload, found->cwd);
  if (!root) return label::kNotGit;
  outcome.root = *root;

  std::string range;
  if (auto* commit = std::get_if<CommitTrigger>(&found->trigger)) {
    std::optional<std::string> r = commit_range(*root, *commit);
    if (!r) return label::kNoRange;
    range = std::move(*r);
  } else if (auto* pr = std::get_if<PullRequestTrigger>(&found->trigger)) {
    if (auto stop = pull_request_range(*root, *pr, range)) return *stop;
  } else if (auto* inspection = std::get_if<InspectionTrigger>(&found->trigger)) {
    if (auto stop = inspection_range(*root, payload, *inspection, range)) return *stop;
  }
  return prepare_review_job(std::move(*root), std::move(range), std::move(found->trigger), outcome);
}

}  // namespace quorvel::hook
