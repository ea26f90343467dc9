#include "hook/git_recognition.h"

#include <algorithm>
#include <array>

#include "hook/invocations.h"

namespace quorvel::hook {
namespace {

constexpr std::array<std::string_view, 11> kSummaryOptions = {
    "--stat", "--numstat", "--shortstat", "--name-only", "--name-status", "--dirstat",
    "--summary", "--compact-summary", "--quiet", "-s", "--no-patch"};
constexpr std::array<std::string_view, 4> kPatchOptions = {"-p", "-u", "--patch", "--patch-with-stat"};
constexpr std::array<std::string_view, 20> kTreeChangingSubcommands = {
    "rm", "mv", "am", "add", "pull", "stage", "reset", "stash", "apply", "merge", "clean", "switch",
    "revert", "rebase", "restore", "checkout", "read-tree", "cherry-pick", "update-index", "checkout-index"};
constexpr std::array<std::string_view, 20> kValueOptions = {
    "-m", "-F", "-C", "-c", "-t", "-S", "-G", "-O", "--file", "--date", "--fixup", "--author", "--squash",
    "--message", "--trailer", "--cleanup", "--template", "--reuse-message", "--reedit-message",
    "--pathspec-from-file"};

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool is_summary_option(std::string_view arg) {
  for (std::string_view opt : kSummaryOptions) {
    if (arg == opt || (arg.starts_with(opt) && arg.size() > opt.size() && arg[opt.size()] == '=')) return true;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether a diff call prints code the agent reads as the pending change.
bool diff_shows_pending_change(const Args& args) {
  const bool summary = std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_summary_option(a); });
  const bool patch = std::any_of(args.begin(), args.end(), [](const std::string& a) { return one_of(a, kPatchOptions); });
  if (summary && !patch) return false;
  const Args positional = positional_arguments(args);
  if (positional.size() > 1) return false;
  if (positional.size() == 1) {
    const std::string& p = positional[0];
    if (p.find("..") != p.npos || p.empty()) return false;
    if (p != "HEAD" && p.find('/') == p.npos && !p.starts_with('.')) return false;
  }
  return true;
}

CommitTrigger commit_fields(Args args, bool tree_changed_before) {
  CommitTrigger commit;
  commit.amend = has_argument(args, "--amend");
  // A bare -S asks for a signature and takes no separate value (a key id is
  // glued to it); left in place it would hide the argument after it, such as
  // the -a of `git commit -S -a`.
  std::erase(args, "-S");
  Args pathspecs = positional_arguments(args);
  auto dashes = std::find(args.begin(), args.end(), "--");
  if (dashes != args.end()) pathspecs.insert(pathspecs.end(), dashes + 1, args.end());
  commit.index_only = pathspecs.empty() && !has_argument(args, "--all") && !has_short_flag(args, 'a') &&
                      !has_argument(args, "--include") && !has_short_flag(args, 'i') &&
                      !has_argument(args, "--only") && !has_short_flag(args, 'o') && !has_pathspec_from_file(args) &&
                      !tree_changed_before;
  return commit;
}

// Built in place: constructing the variant as a temporary makes GCC 12 see
// uninitialised alternatives where there are none.
std::optional<RecognizedTrigger> found(HookTrigger trigger, std::optional<std::string> cwd) {
  std::optional<RecognizedTrigger> out(std::in_place);
  out->trigger = std::move(trigger);
  out->cwd = std::move(cwd);
  return out;
}

}  // namespace

std::optional<RecognizedTrigger> recognize_git_trigger(bool post, std::string_view command) {
  bool tree_changed_before = false;
  bool status_seen = false;  // a status inspection, used when no diff follows
  std::optional<std::string> status_cwd;
  for (CommandInvocation& call : extract_command_invocations(command)) {
    if (call.cwd_unresolved) continue;
    const bool tree_changed = tree_changed_before;
    if (one_of(call.name, kTreeChangingSubcommands)) tree_changed_before = true;
    if (post) {
      if (call.name == "diff" && !call.output_redirected) {
        if (!diff_shows_pending_change(call.args)) continue;
        InspectionTrigger inspection;
        inspection.cached = has_argument(call.args, "--cached") || has_argument(call.args, "--staged");
        return found(inspection, std::move(call.cwd));
      }
      if (call.name == "status" && !call.output_redirected && !status_seen) {
        status_seen = true;
        status_cwd = std::move(call.cwd);
      }
      continue;
    }
    if (call.name == "gh pr" && !call.args.empty() && call.args[0] == "create") {
      PullRequestTrigger pr;
      pr.base = option_value(call.args, "--base", "-B");
      pr.head = option_value(call.args, "--head", "-H");
      if (pr.head) {
        const size_t colon = pr.head->find(':');
        if (colon != std::string::npos) pr.head = pr.head->substr(colon + 1);
      }
      return found(std::move(pr), std::move(call.cwd));
    }
    if (call.name == "commit") {
      if (has_argument(call.args, "--dry-run")) continue;
      return found(commit_fields(call.args, tree_changed), std::move(call.cwd));
    }
  }
  if (!status_seen) return std::nullopt;
  return found(InspectionTrigger{}, std::move(status_cwd));
}

std::optional<std::string> option_value(const Args& args, std::string_view long_name, std::string_view short_name) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == short_name || a == long_name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.size() > long_name.size() && a.starts_with(long_name) && a[long_name.size()] == '=') {
      return a.substr(long_name.size() + 1);
    }
    if (a.size() > short_name.size() && a.starts_with(short_name)) return a.substr(short_name.size());
  }
  return std::nullopt;
}

bool option_takes_value(std::string_view arg) {
  if (one_of(arg, kValueOptions)) return true;
  if (arg.size() < 3 || arg[0] != '-') return false;
  for (size_t i = 1; i < arg.size(); ++i) {
    if (!is_ascii_letter(arg[i])) return false;
  }
  const char last = arg.back();
  return last == 'F' || last == 'm' || last == 'C' || last == 'c' || last == 't';
}

namespace {

// Walks the arguments as git reads them: option values skipped, stopping at
// "--"; calls `visit` with each argument that is not an option's value.
template <class Visit>
void walk_arguments(const Args& args, Visit visit) {
  bool value_next = false;
  for (const std::string& a : args) {
    if (value_next) {
      value_next = false;
      continue;
    }
    if (a == "--") return;
    value_next = option_takes_value(a);
    visit(a);
  }
}

}  // namespace

Args positional_arguments(const Args& args) {
  Args out;
  walk_arguments(args, [&](const std::string& a) {
    if (!a.starts_with('-')) out.push_back(a);
  });
  return out;
}

bool has_short_flag(const Args& args, char letter) {
  bool found = false;
  walk_arguments(args, [&](const std::string& a) {
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') return;
    for (size_t i = 1; i < a.size() && is_ascii_letter(a[i]); ++i) {
      if (a[i] == letter) found = true;
    }
  });
  return found;
}

bool has_argument(const Args& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

bool has_pathspec_from_file(const Args& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--pathspec-from-file"); });
}

}  // namespace quorvel::hook
