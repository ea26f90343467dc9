/*
 * Walks the calls of a shell command in order and turns the first one that matters into a trigger,
 * chosen by whether the hook runs before or after the tool. The walk's callback returns false to
 * stop at a trigger and true to go on; a status call is only remembered, because a later diff
 * takes precedence. Calls that change the tree set a flag which a later commit reads. The argument
 * helpers are templates, so the same code serves the walk's views and the owned lists of the
 * exported functions.
 */
#include "hook/git_recognition.h"

#include <algorithm>
#include <array>

#include "hook/git_recognition_internal.h"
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
// Options whose value is the following argument when they stand alone. A form such as
// "--message=fix" carries its own value and does not match here, so the argument after it is still
// read.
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
    // The "=" test accepts "--stat=80" but not a longer word such as "--stats".
    if (arg == opt || (arg.starts_with(opt) && arg.size() > opt.size() && arg[opt.size()] == '=')) return true;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The argument functions below read any list of arguments in order (the
// owned `Args`, or the view of a call while the command is walked), without
// copying it: a command may carry millions of arguments.

// Walks the arguments as git reads them: option values skipped, stopping at
// "--"; calls `visit` with each argument that is not an option's value until
// it returns false. Arguments for which `absent` holds are passed over as if
// they were not there.
template <class A, class Absent, class Visit>
void walk_arguments(const A& args, Absent absent, Visit visit) {
  bool value_next = false;
  for (std::string_view a : args) {
    if (absent(a)) continue;
    if (value_next) {
      value_next = false;
      continue;
    }
    // Tested after the value skip, so in `-m -- a.cpp` the "--" is the message and the walk goes
    // on to a.cpp.
    if (a == "--") return;
    value_next = option_takes_value(a);
    if (!visit(a)) return;
  }
}

constexpr auto kNoneAbsent = [](std::string_view) { return false; };

template <class A, class Absent>
bool short_flag_in(const A& args, char letter, Absent absent) {
  bool found = false;
  walk_arguments(args, absent, [&](std::string_view a) {
    // Words, a lone "-" and long options hold no short letters; returning true moves on to the
    // next argument.
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') return true;
    // Reads a cluster letter by letter, so "-am" contains both a and m. The scan ends at the first
    // non-letter: "-U3" yields only U.
    for (size_t i = 1; i < a.size() && is_ascii_letter(a[i]); ++i) {
      if (a[i] == letter) found = true;
    }
    return !found;
  });
  return found;
}

template <class A, class Pred>
bool any_argument(const A& args, Pred pred) {
  for (std::string_view a : args) {
    if (pred(a)) return true;
  }
  return false;
}

template <class A>
bool argument_in(const A& args, std::string_view word) {
  return any_argument(args, [&](std::string_view a) { return a == word; });
}

template <class A>
bool pathspec_from_file_in(const A& args) {
  return any_argument(args, [](std::string_view a) { return a.starts_with("--pathspec-from-file"); });
}

// The first match wins: "--base main", "--base=main" and "-Bmain" all give "main". An option in
// last place with nothing after it gives none, while "--base=" gives an empty string. Unlike the
// walk above, this neither stops at "--" nor skips the values of other options.
template <class A>
std::optional<std::string> option_value_in(const A& args, std::string_view long_name, std::string_view short_name) {
  bool value_next = false;
  for (std::string_view a : args) {
    if (value_next) return std::string(a);
    if (a == short_name || a == long_name) {
      value_next = true;
      continue;
    }
    if (a.size() > long_name.size() && a.starts_with(long_name) && a[long_name.size()] == '=') {
      return std::string(a.substr(long_name.size() + 1));
    }
    if (a.size() > short_name.size() && a.starts_with(short_name)) return std::string(a.substr(short_name.size()));
  }
  return std::nullopt;
}

// Whether a diff call prints code the agent reads as the pending change.
template <class A>
bool diff_shows_pending_change(const A& args) {
  const bool summary = any_argument(args, [](std::string_view a) { return is_summary_option(a); });
  const bool patch = any_argument(args, [](std::string_view a) { return one_of(a, kPatchOptions); });
  // A summary option replaces the patch unless a patch option is present too, so "--stat" alone is
  // rejected while "--stat -p" is examined further.
  if (summary && !patch) return false;
  size_t positional = 0;
  std::string_view first;
  // Counting stops at the second word, which already decides the answer. Paths after "--" are not
  // counted, so `git diff HEAD -- a.cpp b.cpp` has one positional.
  walk_arguments(args, kNoneAbsent, [&](std::string_view a) {
    if (a.starts_with('-')) return true;
    if (positional++ == 0) first = a;
    return positional < 2;
  });
  if (positional > 1) return false;
  if (positional == 1) {
    const std::string_view p = first;
    // Finding ".." catches both "a..b" and "a...b", which compare revisions with each other.
    if (p.find("..") != p.npos || p.empty()) return false;
    // A single word passes only as HEAD or when it has the shape of a path: "src/a.cpp" and "."
    // pass. A bare "main" or "a.cpp" could be a revision or a file, and is rejected.
    if (p != "HEAD" && p.find('/') == p.npos && !p.starts_with('.')) return false;
  }
  return true;
}

template <class A>
CommitTrigger commit_fields(const A& args, bool tree_changed_before) {
  CommitTrigger commit;
  commit.amend = argument_in(args, "--amend");
  // A bare -S asks for a signature and takes no separate value (a key id is
  // glued to it); left in place it would hide the argument after it, such as
  // the -a of `git commit -S -a`.
  auto signature = [](std::string_view a) { return a == "-S"; };
  bool pathspec = false;
  // Ends at the first word that is neither an option nor an option's value. In `commit -m fix
  // a.cpp`, "fix" is skipped as the value of -m and a.cpp sets the flag.
  walk_arguments(args, signature, [&](std::string_view a) {
    pathspec = !a.starts_with('-');
    return !pathspec;
  });
  if (!pathspec) {
    // Every argument after the first "--" is a pathspec too.
    bool dashes = false;
    // A second pass is needed because the walk stops at "--" without reporting it. A trailing "--"
    // with nothing behind it leaves the flag false.
    for (std::string_view a : args) {
      if (signature(a)) continue;
      if (dashes) {
        pathspec = true;
        break;
      }
      dashes = a == "--";
    }
  }
  // True only when the commit takes exactly what is staged now. Since the hook runs before the
  // command, an earlier `git add` in the same command would still alter the index, so it rules
  // this out as well.
  commit.index_only = !pathspec && !argument_in(args, "--all") && !short_flag_in(args, 'a', signature) &&
                      !argument_in(args, "--include") && !short_flag_in(args, 'i', signature) &&
                      !argument_in(args, "--only") && !short_flag_in(args, 'o', signature) &&
                      !pathspec_from_file_in(args) && !tree_changed_before;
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
  std::optional<RecognizedTrigger> trigger;
  bool tree_changed_before = false;
  bool status_seen = false;  // a status inspection, used when no diff follows
  std::optional<std::string> status_cwd;
  visit_command_invocations(command, [&](const InvocationView& call) {
    if (call.cwd_unresolved) return true;
    // Taken before the current call is counted, so it covers earlier calls only. In `git add x &&
    // git commit -m y`, the add sets the flag and the commit then sees true.
    const bool tree_changed = tree_changed_before;
    if (one_of(call.name, kTreeChangingSubcommands)) tree_changed_before = true;
    if (post) {
      if (call.name == "diff" && !call.output_redirected) {
        if (!diff_shows_pending_change(call.args)) return true;
        InspectionTrigger inspection;
        inspection.cached = argument_in(call.args, "--cached") || argument_in(call.args, "--staged");
        trigger = found(inspection, call.cwd);
        return false;
      }
      // Only the first status counts. Its directory is copied because the view's texts end with
      // the visit.
      if (call.name == "status" && !call.output_redirected && !status_seen) {
        status_seen = true;
        status_cwd = call.cwd;
      }
      return true;
    }
    // The emptiness test must come first, since the first argument is dereferenced.
    if (call.name == "gh pr" && !call.args.empty() && *call.args.begin() == "create") {
      PullRequestTrigger pr;
      pr.base = option_value_in(call.args, "--base", "-B");
      pr.head = option_value_in(call.args, "--head", "-H");
      // A head may be written as owner and branch: "me:topic" is reduced to "topic".
      if (pr.head) {
        const size_t colon = pr.head->find(':');
        if (colon != std::string::npos) pr.head = pr.head->substr(colon + 1);
      }
      trigger = found(std::move(pr), call.cwd);
      return false;
    }
    if (call.name == "commit") {
      // A dry run creates no commit, so the search goes on to later calls.
      if (argument_in(call.args, "--dry-run")) return true;
      trigger = found(commit_fields(call.args, tree_changed), call.cwd);
      return false;
    }
    return true;
  });
  // A diff found anywhere in the command wins over a status, even an earlier one. Before the tool
  // runs, no status is recorded, so this returns the trigger or none.
  if (trigger || !status_seen) return trigger;
  return found(InspectionTrigger{}, std::move(status_cwd));
}

std::optional<std::string> option_value(const Args& args, std::string_view long_name, std::string_view short_name) {
  return option_value_in(args, long_name, short_name);
}

bool option_takes_value(std::string_view arg) {
  if (one_of(arg, kValueOptions)) return true;
  if (arg.size() < 3 || arg[0] != '-') return false;
  // A digit or a second dash ends the test, which keeps long options and forms such as "-U3" out.
  for (size_t i = 1; i < arg.size(); ++i) {
    if (!is_ascii_letter(arg[i])) return false;
  }
  // The last letter decides: "-am" leaves its message to the next argument, whereas in "-ma" the
  // text is already glued to the m.
  const char last = arg.back();
  return last == 'F' || last == 'm' || last == 'C' || last == 'c' || last == 't';
}

Args positional_arguments(const Args& args) {
  Args out;
  walk_arguments(args, kNoneAbsent, [&](std::string_view a) {
    if (!a.starts_with('-')) out.emplace_back(a);
    return true;
  });
  return out;
}

// No argument is passed over here, so a separate "-S" consumes the one after it: for "-S -a" the
// letter a is not found, unlike in the commit analysis.
bool has_short_flag(const Args& args, char letter) { return short_flag_in(args, letter, kNoneAbsent); }

bool has_argument(const Args& args, std::string_view word) { return argument_in(args, word); }

bool has_pathspec_from_file(const Args& args) { return pathspec_from_file_in(args); }

}  // namespace quorvel::hook
