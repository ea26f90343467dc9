// The shell tokenizer, the extraction of git/gh/search calls and the trigger
// recognition, on tables of commands. bash itself is the oracle for word
// splitting on plain ASCII commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core_test_env.h"
#include "git_test_repo.h"
#include "hook/git_recognition.h"
#include "hook/git_recognition_internal.h"
#include "hook/invocations.h"
#include "hook/invocations_internal.h"
#include "hook/shell_tokens.h"
#include "hook/shell_tokens_internal.h"
#include "resource/run_state.h"

namespace quorvel::hook {
namespace {

using Tokens = std::vector<std::string>;
// Stands for one redirection of standard output in the token list. It is copied into a std::string
// so that it can sit among the expected tokens, as in "cmd >out", which gives cmd and this marker
// while the target word "out" is dropped.
const std::string M(kOutputFileMarker);

// One row of the tokenizer table: a command line, and the words, operators and markers expected
// from it in order.
struct TokenCase {
  const char* command;
  Tokens tokens;
};

// Quotes are removed and their text joins the surrounding word, except inside "$(...)", whose
// inner quotes stay. A newline becomes ";", while here-document bodies, comments and empty words
// leave nothing. An unclosed quote runs to the end of the input, so a broken command still yields
// its words.
TEST(ShellTokens, Table) {
  // The descriptor decides what a redirection leaves behind. ">", "1>" and "&>" give the marker,
  // whereas "2>", "10>" and ">&2" vanish together with their target. A "#" starts a comment at the
  // beginning of a word, so "a # git commit" ends at a but "a#b" stays one word. A here-document
  // row such as "cat <<A <<B" must consume both bodies in order before ls counts as a command
  // again.
  const TokenCase cases[] = {
      {"cd /repo && git -C sub diff --stat | less",
       {"cd", "/repo", "&&", "git", "-C", "sub", "diff", "--stat", "|", "less"}},
      {"echo 'a; b  c'", {"echo", "a; b  c"}},
      {"git commit -m \"$(cat <<'EOF'\nfix (x)\n)y\nEOF\n)\"",
       {"git", "commit", "-m", "$(cat <<EOF\nfix (x)\n)y\nEOF\n)"}},
      {"echo \"a\\\"b\" \"\\q\"", {"echo", "a\"b", "\\q"}},
      {"echo ab\\\ncd", {"echo", "abcd"}},
      {"cmd > out.txt 2>&1", {"cmd", M}},
      {"cmd 2> err.txt", {"cmd"}},
      {"cmd >out", {"cmd", M}},
      {"cmd >> out", {"cmd", M}},
      {"cmd word>out", {"cmd", "word", M}},
      {"cmd 1>out", {"cmd", M}},
      {"cmd 10>out", {"cmd"}},
      {"cmd &> out", {"cmd", M}},
      {"cmd >&2", {"cmd"}},
      {"cat <<-END\n\tgit commit -m x\n\tEND\ngit status", {"cat", ";", "git", "status"}},
      {"cat <<A <<B\na\nA\nb\nB\nls", {"cat", ";", "ls"}},
      {"cat <<< 'git commit' x", {"cat", "x"}},
      {"cmd < in.txt arg", {"cmd", "arg"}},
      {"echo a # git commit\nls", {"echo", "a", ";", "ls"}},
      {"echo a#b", {"echo", "a#b"}},
      {"(cd x) ; a(b)", {"(", "cd", "x", ")", ";", "a(b", ")"}},
      {"echo '' \"\" x", {"echo", "x"}},
      {"echo \"unterminated here", {"echo", "unterminated here"}},
      {"  # only a comment\n\n  \n", {";", ";", ";"}},
      {"a&&b||c|&d&e;;f;g|h", {"a", "&&", "b", "||", "c", "|&", "d", "&", "e", ";;", "f", ";", "g", "|", "h"}},
      {"echo \"$HOME\" $x `y`", {"echo", "$HOME", "$x", "`y`"}},
      {"echo \"x$(a \"b)\" c)\"d", {"echo", "x$(a \"b)\" c)d"}},
      {"echo a\\", {"echo", "a"}},
      {"echo\u00a0a\u3000b", {"echo", "a", "b"}},
      {"", {}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(tokenize_shell_command(c.command), c.tokens) << c.command;
  }
}

// ---- bash as the oracle for word splitting ----

// The words of each simple command as bash passes them to the program. Every
// program of the commands below is a shell function that appends its words
// to a file in one write (descriptor 3, unaffected by pipes and redirections); "sub"
// stands for a command substitution and prints SUBST.
std::vector<Tokens> bash_words(const std::string& command, const std::string& dir) {
  // The script opens this file for appending, so it has to be gone before the next command uses
  // the same directory; the removal further down sees to that.
  const std::string record = dir + "/records";
  // A word ends with octal 037 and a command's record with octal 036, so words holding spaces or
  // newlines survive the trip. In the eval, $f is filled in when the function is defined, while
  // the escaped $@ waits until the call.
  std::string script =
      "exec 3>>'" + record + "'\n"
      "rec() { local w s=; for w in \"$@\"; do s+=\"$w\"$'\\037'; done; printf '%s\\036' \"$s\" >&3; }\n"
      "for f in git gh cd echo grep less cat rg make; do eval \"$f() { rec $f \\\"\\$@\\\"; }\"; done\n"
      "sub() { printf SUBST; }\n";
  // The command comes last, in the same shell, so that the functions already replace the programs,
  // cd included. A "cd sub" is therefore recorded without changing directory, and sub need not
  // exist.
  script += command;
  git_testing::Run r = git_testing::run_argv({"bash", "--norc", "--noprofile", "-c", script}, dir);
  EXPECT_EQ(r.status, 0) << command;
  std::ifstream in(record, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<Tokens> out;
  // For "echo ''x\"\"y '' \"\" z" our tokens are echo, xy and z, although bash also passes two
  // empty words. The two sides can agree only because empty fields do not survive this split.
  for (const std::string& rec : git_testing::output_fields(ss.str(), '\036')) {
    out.push_back(git_testing::output_fields(rec, '\037'));
  }
  std::filesystem::remove(record);
  // Both sides are sorted because the members of a pipeline write their records in no fixed order.
  // The comparison thus covers the words within a command, not the order of the commands.
  std::sort(out.begin(), out.end());
  return out;
}

// Our tokens grouped into simple commands, operators and markers dropped, and
// each "$(...)" written as bash's function prints it.
std::vector<Tokens> our_words(const std::string& command) {
  // Finished commands collect in out, while current holds the words since the last operator.
  std::vector<Tokens> out;
  Tokens current;
  // The token is taken by value because the substitution below rewrites it.
  for (std::string t : tokenize_shell_command(command)) {
    // A newline arrives here as ";" too. A quoted word that consists of nothing but one of these
    // operators would look the same after unquoting, so commands added to the comparison must not
    // contain one.
    if (t == "&&" || t == "||" || t == ";" || t == "|" || t == "|&" || t == "&" || t == "(" || t == ")") {
      // Neighbouring operators, such as ")" followed by ";", leave no words between them. Pushing
      // an empty command there would have no counterpart among bash's records.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (t == kOutputFileMarker) continue;
    // The search restarts from the front after a replacement. It ends because SUBST contains no
    // "$(" itself.
    for (size_t at = t.find("$("); at != std::string::npos; at = t.find("$(")) {
      size_t end = at + 2;
      // Depth starts at 1 for the parenthesis after the dollar sign, and end finishes one past its
      // partner. With "$(sub <<EOF ... (with parens) ... )" the depth goes 1, 2, 1, 0, so
      // parentheses in a here-document body must balance for this count to work.
      for (int depth = 1; end < t.size() && depth > 0; ++end) {
        if (t[end] == '\'' || t[end] == '"') {  // quoted parentheses do not count
          const char q = t[end];
          // The first increment steps over the opening quote. Within double quotes a backslash
          // adds one more step, so an escaped quote does not end the string; within single quotes
          // a backslash is an ordinary character. The outer loop then moves past the closing
          // quote.
          for (++end; end < t.size() && t[end] != q; ++end) end += q == '"' && t[end] == '\\';
        } else {
          depth += t[end] == '(' ? 1 : t[end] == ')' ? -1 : 0;
        }
      }
      t.replace(at, end - at, "SUBST");
    }
    current.push_back(t);
  }
  // The last command usually has no operator after it, so it is still waiting in current.
  if (!current.empty()) out.push_back(std::move(current));
  std::sort(out.begin(), out.end());  // the commands of a pipeline run in any order
  return out;
}

TEST(ShellTokens, WordsAgreeWithBash) {
  // Without this check a missing bash would show up as a failure of each command below instead of
  // one clear message.
  ASSERT_EQ(git_testing::run_argv({"bash", "-c", "true"}, "/").status, 0) << "bash is not installed";
  git_testing::TempDir dir("shell-oracle");
  // Program names here must be among those bash_words defines as functions, otherwise nothing is
  // recorded for them. The commands share one directory, and "cat out.txt <out.txt" relies on the
  // echo before it having created the file, since bash opens it for the redirection.
  const char* commands[] = {
      "git commit -m 'one two' -m \"three  four\" five",
      "cd sub && git -C \"a b\" diff --stat | less",
      "echo a\\ b \\\"c\\\" 'd\\e' \"f\\g\" \"h\\\"i\"",
      "git commit -m \"$(sub x 'y)' \"z)\")\" tail",
      "git commit -m \"msg $(sub <<'EOF'\nbody (with parens)\nEOF\n)\" after",
      "echo a;echo b&&echo c|cat",
      "echo x >out.txt 2>&1; cat out.txt <out.txt",
      "cat <<-END\n\tgit commit -m hidden\n\tEND\ngit status",
      "echo a # git commit\necho b",
      "echo one\\\ntwo \"three\\\nfour\"",
      "echo ''x\"\"y '' \"\" z",
      "(cd a; git status) ; git log --oneline",
      "grep -rn 'foo|bar' src/ | grep -v test",
      "echo a#b c#",
      "make 2>/dev/null all",
      "git diff HEAD -- 'a file.txt' \"b;c\"",
  };
  for (const char* command : commands) {
    EXPECT_EQ(our_words(command), bash_words(command, dir.path())) << command;
  }
}

// ---- command invocations ----

struct Call {
  // A git subcommand appears under its bare name, such as "status", but git's own grep is "git
  // grep". The plain search programs are all reported as "grep", and gh calls as "gh" plus the
  // next word.
  std::string name;
  Tokens args;
  // Empty when no directory was established. That alone does not mean the starting directory,
  // because unresolved has to be read with it: after "cd /a && popd" the field still holds "/a"
  // although the real directory is unknown.
  std::optional<std::string> cwd;
  // Set for a pipe or a standard output redirection; "2> err.txt" leaves it false.
  bool redirected = false;
  bool unresolved = false;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.name << " [";
  for (const auto& a : c.args) os << a << ",";
  return os << "] cwd=" << c.cwd.value_or("<none>") << " redirected=" << c.redirected << " unresolved=" << c.unresolved;
}

// Copies the result into the local Call type, which brings the equality and printing that the
// table needs.
std::vector<Call> calls(const std::string& command) {
  std::vector<Call> out;
  for (CommandInvocation& c : extract_command_invocations(command)) {
    out.push_back(Call{c.name, c.args, c.cwd, c.output_redirected, c.cwd_unresolved});
  }
  return out;
}

// Options before the subcommand are skipped, so "--no-pager log -1" is a log call with one
// argument. A git call without a subcommand yields nothing, and a search in an unknown directory
// is left out, while git calls there are kept and marked unresolved.
TEST(CommandInvocations, Table) {
  // The trailing slash is deliberate input: a plain "cd" must still come out as "/home/me".
  testing_env::ScopedEnv home("HOME", "/home/me/");
  const std::optional<std::string> none;
  struct Case {
    const char* command;
    std::vector<Call> calls;
  };
  // An unknown "cd $NOPE" makes the directory unresolved until an absolute path restores it; a
  // relative one cannot. A directory change inside parentheses ends at ")", so git log after "(cd
  // inner && git status)" is back in /base. In "A=1 B=/x cd $B" the assignment is only a prefix of
  // cd, and the shell expands $B before it takes effect, hence unresolved.
  const Case cases[] = {
      {"git status", {{"status", {}, none}}},
      {"cd /repo && git commit -m 'fix it'", {{"commit", {"-m", "fix it"}, "/repo"}}},
      {"cd a && cd b/ && git status", {{"status", {}, "a/b/"}}},
      {"D=/srv/x; cd $D && git status", {{"status", {}, "/srv/x"}}},
      {"D=/srv; cd ${D}/y && git status", {{"status", {}, "/srv/y"}}},
      {"cd $NOPE && git status; cd /ok && git log", {{"status", {}, none, false, true}, {"log", {}, "/ok"}}},
      {"cd \"$(pwd)\" && git status", {{"status", {}, none, false, true}}},
      {"cd - && git status", {{"status", {}, none, false, true}}},
      {"cd /a && popd && git status && cd rel && git log",
       {{"status", {}, "/a", false, true}, {"log", {}, "/a", false, true}}},
      {"pushd && git status", {{"status", {}, none, false, true}}},
      {"pushd /p && git status", {{"status", {}, "/p"}}},
      {"cd && git status", {{"status", {}, "/home/me"}}},
      {"cd ~/src && git status", {{"status", {}, "/home/me/src"}}},
      {"cd -P /x && git status", {{"status", {}, "/x"}}},
      {"cd /base && (cd inner && git status) && git log", {{"status", {}, "/base/inner"}, {"log", {}, "/base"}}},
      {"cd $X && git -C /abs status && git log", {{"status", {}, "/abs"}, {"log", {}, none, false, true}}},
      {"cd /base && git -C rel status", {{"status", {}, "/base/rel"}}},
      {"cd /base && git -C one -C two status", {{"status", {}, "/base/two"}}},
      {"git -C $X status", {{"status", {}, none, false, true}}},
      {"git -C ~ status", {{"status", {}, "/home/me"}}},
      {"git -C=/x -c core.pager=cat --no-pager log -1", {{"log", {"-1"}, none}}},
      {"git; git --version && git -C", {}},
      {"git grep -n foo", {{"git grep", {"-n", "foo"}, none}}},
      {"rg foo src && ag x && ack y && egrep z && fgrep w && /usr/bin/grep -n v .",
       {{"grep", {"foo", "src"}, none},
        {"grep", {"x"}, none},
        {"grep", {"y"}, none},
        {"grep", {"z"}, none},
        {"grep", {"w"}, none},
        {"grep", {"-n", "v", "."}, none}}},
      {"git log | grep fix", {{"log", {}, none, true}}},
      {"cd $X && grep foo .", {}},
      {"gh pr create --base main --fill", {{"gh pr", {"create", "--base", "main", "--fill"}, none}}},
      {"gh -R o/r pr list", {{"gh o/r", {"pr", "list"}, none}}},
      {"git diff | less", {{"diff", {}, none, true}}},
      {"git diff > out.patch", {{"diff", {}, none, true}}},
      {"git diff 2> err.txt", {{"diff", {}, none, false}}},
      {"git diff |& cat", {{"diff", {}, none, true}}},
      {"echo git commit -m x", {{"commit", {"-m", "x"}, none}}},
      {"sudo /usr/bin/git push origin main", {{"push", {"origin", "main"}, none}}},
      {"A=1 B=/x cd $B && git status", {{"status", {}, none, false, true}}},
      {"export R=/r; cd $R; git status", {{"status", {}, "/r"}}},
      {"R=/r; R=$UNKNOWN; cd $R; git status", {{"status", {}, none, false, true}}},
      {"", {}},
      {"# git commit", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calls(c.command), c.calls) << c.command;
  }
}

TEST(CommandInvocations, ExpansionHelpers) {
  const ShellVariables vars{{"A", "x"}, {"LONG_1", "y"}};
  // Unknown names, an unclosed "${A" and a lone dollar sign are copied unchanged, which lets a
  // caller notice that something was left unexpanded.
  EXPECT_EQ(expand_known_variables("$A/${A}/$LONG_1/$B/${B}/${A/$/$", vars), "x/x/y/$B/${B}/${A/$/$");
  // The first dollar sign is followed by no name and stays; the second begins $A and becomes x.
  EXPECT_EQ(expand_known_variables("$$A", vars), "$x");
  {
    testing_env::ScopedEnv home("HOME", "/h//");
    EXPECT_EQ(expand_home("~"), "/h");
    EXPECT_EQ(expand_home("~/"), "/h");
    EXPECT_EQ(expand_home("~/a/b"), "/h/a/b");
    // Another user's home is not looked up, so the text stays as written.
    EXPECT_EQ(expand_home("~user/a"), "~user/a");
  }
  {
    // With HOME absent there is nothing to put in place of the tilde, and the path comes back
    // unchanged.
    testing_env::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(expand_home("~/a"), "~/a");
  }
  EXPECT_EQ(join_directory(std::nullopt, "a"), "a");
  // Trailing slashes of the base shrink to one before the name is added, whereas an absolute
  // second path replaces the base.
  EXPECT_EQ(join_directory(std::string("/b//"), "a"), "/b/a");
  EXPECT_EQ(join_directory(std::string("/b"), "/a"), "/a");
  EXPECT_EQ(join_directory(std::string("/b"), ""), "/b/");
}

// ---- trigger recognition ----

std::string describe(const std::optional<RecognizedTrigger>& r) {
  // Turns a result into short text so that the tables can state expectations as strings. The
  // directory, if there is one, follows after " @".
  if (!r) return "none";
  std::string cwd = r->cwd ? " @" + *r->cwd : "";
  // "index" marks a commit that takes just what is already staged, as opposed to one with -a, -i,
  // --only or paths.
  if (auto* c = std::get_if<CommitTrigger>(&r->trigger)) {
    return std::string("commit") + (c->amend ? " amend" : "") + (c->index_only ? " index" : "") + cwd;
  }
  if (auto* p = std::get_if<PullRequestTrigger>(&r->trigger)) {
    // A dash stands for an absent option, so it cannot be confused with an option given an empty
    // value.
    return "pr base=" + p->base.value_or("-") + " head=" + p->head.value_or("-") + cwd;
  }
  if (auto* i = std::get_if<InspectionTrigger>(&r->trigger)) return std::string("inspect") + (i->cached ? " cached" : "") + cwd;
  return "landed";
}

TEST(GitRecognition, PreToolTable) {
  // "-S" takes a value only when it is attached, so in "-S -a" the -a still counts, while in "-m
  // -a" it is the message. A "git add" or "git checkout" earlier in the line removes "index",
  // since the staged content may change before the commit runs. A dry run is passed over in favour
  // of a later real commit, and an unresolved directory gives no trigger.
  const std::pair<const char*, const char*> cases[] = {
      {"git commit -m x", "commit index"},
      {"git commit -m x src/a.py", "commit"},
      {"git commit -am x", "commit"},
      {"git commit -a -m x", "commit"},
      {"git commit -S -a -m x", "commit"},
      {"git commit -S -m x", "commit index"},
      {"git commit -Skey -m x", "commit index"},
      {"git commit --all -m x", "commit"},
      {"git commit -i -m x f", "commit"},
      {"git commit --only -m x", "commit"},
      {"git commit -m x -- a", "commit"},
      {"git commit --dry-run -m x; git commit -m y", "commit index"},
      {"git commit --dry-run", "none"},
      {"git add a && git commit -m x", "commit"},
      {"git checkout -b t && git commit -m x", "commit"},
      {"git status && git commit -m x", "commit index"},
      {"git commit --amend --no-edit", "commit amend index"},
      {"git commit --pathspec-from-file=list -m x", "commit"},
      {"git commit -F msg.txt", "commit index"},
      {"git commit -m -a", "commit index"},
      {"cd /r && git commit -m x", "commit index @/r"},
      {"cd $X && git commit -m x", "none"},
      {"gh pr create --base=dev -H owner:topic", "pr base=dev head=topic"},
      {"gh pr create -Bmain --head feature", "pr base=main head=feature"},
      {"gh pr create", "pr base=- head=-"},
      {"gh pr list", "none"},
      {"git diff", "none"},
      {"git push && gh pr create --fill", "pr base=- head=-"},
  };
  for (const auto& [command, expected] : cases) {
    // The false selects recognition before the tool runs: commits and pull requests count, a plain
    // "git diff" does not.
    EXPECT_EQ(describe(recognize_git_trigger(false, command)), expected) << command;
  }
}

TEST(GitRecognition, PostToolTable) {
  // A bare word such as "main" or "file.py" could be a revision or a path, so it gives none;
  // "src/", "./a.py" or a preceding "--" settles it as a path. Summaries such as --stat do not
  // count as inspection unless -p brings the patch back, nor does output sent to a pipe or a file.
  const std::pair<const char*, const char*> cases[] = {
      {"git diff", "inspect"},
      {"git diff HEAD", "inspect"},
      {"git diff --cached", "inspect cached"},
      {"git diff --staged -- src", "inspect cached"},
      {"git diff src/", "inspect"},
      {"git diff ./a.py", "inspect"},
      {"git diff --stat", "none"},
      {"git diff --stat=120", "none"},
      {"git diff --stat -p", "inspect"},
      {"git diff --name-only", "none"},
      {"git diff main", "none"},
      {"git diff a..b", "none"},
      {"git diff a b", "none"},
      {"git diff file.py", "none"},
      {"git diff -- file.py", "inspect"},
      {"git diff | less", "none"},
      {"git diff > x.patch", "none"},
      {"git status", "inspect"},
      {"git status | head", "none"},
      {"git status && git diff --cached", "inspect cached"},
      {"git status; git diff --stat", "inspect"},
      {"cd /w && git status", "inspect @/w"},
      {"git commit -m x", "none"},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(describe(recognize_git_trigger(true, command)), expected) << command;
  }
}

TEST(GitRecognition, ArgumentFunctions) {
  EXPECT_EQ(option_value({"--base", "x"}, "--base", "-B"), "x");
  // An empty value after "=" is still a value, unlike the missing one in the lone "--base" case.
  EXPECT_EQ(option_value({"--base="}, "--base", "-B"), "");
  EXPECT_EQ(option_value({"-Bx"}, "--base", "-B"), "x");
  EXPECT_EQ(option_value({"--base"}, "--base", "-B"), std::nullopt);
  EXPECT_EQ(option_value({"--basement"}, "--base", "-B"), std::nullopt);
  // Asks whether the next word belongs to this option cluster. In "-am" the final m wants a
  // message; "-a-m" is no valid cluster.
  EXPECT_TRUE(option_takes_value("-am"));
  EXPECT_TRUE(option_takes_value("-uF"));
  EXPECT_FALSE(option_takes_value("-a"));
  EXPECT_FALSE(option_takes_value("-a-m"));
  EXPECT_FALSE(option_takes_value("-ab"));
  // "msg" is consumed by -m, the empty string counts as an argument, and "--" ends the scan, so b
  // is not returned.
  EXPECT_EQ(positional_arguments({"-m", "msg", "a", "", "-x", "--", "b"}), (Args{"a", ""}));
  // The letters are read up to the first character that is not one: a comes before the 1 here, but
  // after it in "-x1a".
  EXPECT_TRUE(has_short_flag({"-xa1b"}, 'a'));
  EXPECT_FALSE(has_short_flag({"-x1a"}, 'a'));
  EXPECT_FALSE(has_short_flag({"--all"}, 'a'));
  EXPECT_FALSE(has_short_flag({"-m", "-a"}, 'a'));
  EXPECT_FALSE(has_short_flag({"--", "-a"}, 'a'));
}

}  // namespace
}  // namespace quorvel::hook

namespace quorvel::hook {
namespace {

// Commands built to make a naive walk quadratic or exponential: each is
// answered, and the value that stops being knowable is marked unresolved.
TEST(CommandInvocations, HostileCommandsStayBounded) {
  std::string doubling = "A=xy";
  // Two bytes doubled 64 times would be 2^65 bytes, so the value has to be given up long before
  // the loop's last assignment is reached.
  for (int i = 0; i < 64; ++i) doubling += "; A=$A$A";
  doubling += "; cd $A && git status";
  const auto doubled = extract_command_invocations(doubling);
  ASSERT_EQ(doubled.size(), 1u);
  EXPECT_TRUE(doubled[0].cwd_unresolved);

  std::string deep;
  // Joined naively, the directory would grow by two bytes a step, and copying it each time would
  // move about 10^10 bytes. The later "cd /x" is absolute and makes the directory known again.
  for (int i = 0; i < 100000; ++i) deep += "cd a; ";
  deep += "git status; cd /x && (cd b; git -C c log)";
  const auto calls = extract_command_invocations(deep);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].cwd_unresolved);
  EXPECT_EQ(calls[1].cwd, "/x/b/c");
  EXPECT_FALSE(calls[1].cwd_unresolved);

  std::string refs = "A=abcdefgh; cd ";
  // One word with 100,000 references of eight bytes each would expand to 800,000 bytes.
  for (int i = 0; i < 100000; ++i) refs += "$A";
  refs += " && git status";
  EXPECT_TRUE(extract_command_invocations(refs).at(0).cwd_unresolved);
}

// The walk keeps at most 1 MiB of variables and of directories saved at
// "(": a command that assigns a 4 kB value again and again, or opens
// parentheses in directory after long directory, would otherwise hold a copy
// for every few bytes of it. What passes the bound is unknown, never wrong.
TEST(CommandInvocations, KeptStateIsBounded) {
  const std::string long_dir = "/" + std::string(4000, 'x');
  std::string vars = "A=" + long_dir;
  // A thousand values of 4,001 bytes come to about 4 MB, roughly four times the bound. B0 is
  // stored early and stays known; B999 comes too late.
  for (int i = 0; i < 1000; ++i) vars += "; B" + std::to_string(i) + "=$A";
  vars += "; cd $B0 && git status; cd $B999 && git log";
  const auto by_vars = extract_command_invocations(vars);
  ASSERT_EQ(by_vars.size(), 2u);
  EXPECT_EQ(by_vars[0].cwd, long_dir);
  EXPECT_FALSE(by_vars[0].cwd_unresolved);
  EXPECT_TRUE(by_vars[1].cwd_unresolved);

  // 300 levels, each in a directory of its own: the states saved past the
  // bound are lost, so the directory after their ")" is unknown; the first
  // ones are kept.
  std::string nested;
  std::string deepest;
  for (int i = 0; i < 300; ++i) {
    // The letter repeats after 26 levels, so the number is what keeps the directories distinct.
    // Together they take about 1.2 MB, just over the bound.
    deepest = "/" + std::string(4000, static_cast<char>('a' + i % 26)) + std::to_string(i);
    nested += "(cd " + deepest + "; ";
  }
  // The first ")" returns to the directory of level 299, whose saved state was past the bound, so
  // git log is unresolved. The other 299 lead back to the state before any cd, which was saved
  // first and is known to have no directory.
  nested += "git status); git log; " + std::string(299, ')') + "; git diff";
  const auto by_levels = extract_command_invocations(nested);
  ASSERT_EQ(by_levels.size(), 3u);
  EXPECT_EQ(by_levels[0].cwd, deepest);
  EXPECT_FALSE(by_levels[0].cwd_unresolved);
  EXPECT_TRUE(by_levels[1].cwd_unresolved);
  EXPECT_EQ(by_levels[2].cwd, std::nullopt);
  EXPECT_FALSE(by_levels[2].cwd_unresolved);

  // Parentheses opened again and again in one long directory cost one saved
  // state, however many: the directory comes back after the last ")".
  const std::string same = "cd " + long_dir + "; " + std::string(20000, '(') + "git status" + std::string(20000, ')') +
                           "; git log";
  const auto by_same = extract_command_invocations(same);
  ASSERT_EQ(by_same.size(), 2u);
  // A copy for each of the 20,000 parentheses would need about 80 MB, far over the bound, and the
  // directory would then be lost here.
  EXPECT_EQ(by_same[1].cwd, long_dir);
  EXPECT_FALSE(by_same[1].cwd_unresolved);
}

// Tokenizing and walking a long command poll the thread's run: once the
// hook's time is spent they stop with what they found.
TEST(CommandInvocations, LongCommandsStopWhenTheTimeIsSpent) {
  std::string command;
  for (int i = 0; i < 20000; ++i) command += "git -C d" + std::to_string(i) + " push; ";
  // Both full counts are taken before the countdown is set, as the baseline for the cut results.
  const size_t all_tokens = shell_token_list(command).size();
  ASSERT_EQ(extract_command_invocations(command).size(), 20000u);

  // Has to be in place before the run is created and made the thread's current one.
  testing_env::ScopedEnv countdown{"QUORVEL_TEST_DEADLINE_AFTER_POLLS", "3"};
  CurrentRunGuard run(RunState::create(ResourceLimits::from_env(300), 300));
  const size_t cut = shell_token_list(command).size();
  // Stopping early returns the tokens read so far, not an empty list, and less than a tenth of the
  // full number shows that the polls come often enough.
  EXPECT_GT(cut, 0u);
  EXPECT_LT(cut, all_tokens / 10);
  EXPECT_LT(extract_command_invocations(command).size(), 1000u);
}

}  // namespace
}  // namespace quorvel::hook
