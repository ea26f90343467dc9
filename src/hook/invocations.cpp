#include "hook/invocations.h"

#include <utility>

#include "hook/invocations_internal.h"
#include "hook/shell_tokens.h"
#include "resource/env.h"
#include "resource/run_state.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

bool is_separator(std::string_view t) {
  return t == "||" || t == "&&" || t == "|&" || t == "&" || t == ";" || t == "|" || t == "(" || t == ")";
}
// A character of a shell variable name: an ASCII letter, digit or "_".
bool is_name_char(char c) { return is_ascii_word_byte(static_cast<unsigned char>(c)); }
bool unknowable(std::string_view s) { return s.find('$') != s.npos || s.find('`') != s.npos; }

// The longest value or directory the walk keeps: a longer one cannot name a
// directory (PATH_MAX), and bounding it keeps a command that doubles a
// variable again and again, or changes directory thousands of times, from
// taking memory and time without end.
constexpr size_t kMaxShellValue = 4096;

// The last component of the token read as a path ('.', '..' and '/' give "").
std::string_view program_name(std::string_view token) {
  while (!token.empty() && token.back() == '/') token.remove_suffix(1);
  const size_t slash = token.rfind('/');
  std::string_view name = slash == token.npos ? token : token.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

bool is_search_program(std::string_view name) {
  return name == "rg" || name == "ag" || name == "ack" || name == "grep" || name == "egrep" || name == "fgrep";
}

// The value of an assignment or directory operand after variable and home
// expansion; none when it depends on run-time values (a `$` or a backquote
// left, or a leading `~`) or is too long to be a directory.
std::optional<std::string> known_value(std::string_view text, const ShellVariables& vars) {
  std::string value = expand_home(expand_known_variables(text, vars));
  if (unknowable(value) || value.starts_with('~') || value.size() > kMaxShellValue) return std::nullopt;
  return value;
}

// The most bytes the walk keeps in its variables, and in the directories
// it saves at "(": a command that assigns a long value to variable after
// variable, or opens parenthesis after parenthesis in a long directory,
// would otherwise hold a copy for every few bytes it is given. Past the
// bound a variable is not kept (its references stay unknown) and a saved
// directory is not kept (after its ")" the directory is unknown).
constexpr size_t kMaxKeptStateBytes = size_t{1} << 20;
// What a kept variable or saved directory costs beside its text.
constexpr size_t kEntryCost = 64;

// The directory of the shell as the walk follows it.
struct ShellDir {
  std::optional<std::string> dir;
  bool unresolved = false;
  bool operator==(const ShellDir&) const = default;
};

class Walk {
 public:
  Walk(std::string_view command, const std::function<bool(const InvocationView&)>& visit)
      : tokens_(shell_token_list(command)), visit_(visit) {}

  void run() {
    size_t i = 0;
    while (i < tokens_.size() && going()) i = step(i);
  }

 private:
  // Whether the walk goes on: false once a visit asked it to stop or the
  // hook's time is spent (the run is looked at every 4096 steps).
  bool going() {
    if (!stopped_ && run_should_stop_at(++steps_, 4096, 0)) stopped_ = true;
    return !stopped_;
  }

  bool command_start(size_t i) const {
    return i == 0 || is_separator(tokens_[i - 1]) || tokens_[i - 1] == "export";
  }

  // The index of the first separator at or after `i`, or the token count;
  // `marker` tells whether an output marker stands before it.
  size_t simple_command_end(size_t i, bool& marker) {
    marker = false;
    for (; i < tokens_.size() && going(); ++i) {
      const std::string_view t = tokens_[i];
      if (is_separator(t)) break;
      if (t == kOutputFileMarker) marker = true;
    }
    return i;
  }
  // A call's output goes to a file (a marker in its simple command) or into
  // a pipe (the simple command ends at "|" or "|&").
  bool redirected(bool marker, size_t end) const {
    return marker || (end < tokens_.size() && (tokens_[end] == "|" || tokens_[end] == "|&"));
  }

  size_t step(size_t i) {
    const std::string_view t = tokens_[i];
    if (t == "(") {
      save_directory();
      return i + 1;
    }
    if (t == ")") {
      restore_directory();
      return i + 1;
    }
    if (command_start(i) && assignment(t)) return i + 1;
    if (t == "cd" || t == "pushd" || t == "popd") {
      directory_change(i);
      return i + 1;
    }
    const std::string_view name = program_name(t);
    if (is_search_program(name)) return search(i);
    if (name == "git" || name == "gh") return git_call(i, name == "git");
    return i + 1;
  }

  // The subshell stack holds runs of equal states, so that parentheses
  // opened again and again in one directory cost nothing more.
  void save_directory() {
    if (!stack_.empty() && stack_.back().saved == shell_) {
      ++stack_.back().count;
      return;
    }
    const size_t cost = kEntryCost + (shell_.dir ? shell_.dir->size() : 0);
    if (stack_bytes_ + cost > kMaxKeptStateBytes) {
      // Not kept: the directory after the matching ")" is unknown.
      const ShellDir lost{std::nullopt, true};
      if (!stack_.empty() && stack_.back().saved == lost) {
        ++stack_.back().count;
      } else {
        stack_.push_back(Saved{lost, 1, 0});
      }
      return;
    }
    stack_bytes_ += cost;
    stack_.push_back(Saved{shell_, 1, cost});
  }
  void restore_directory() {
    if (stack_.empty()) return;
    Saved& top = stack_.back();
    if (--top.count > 0) {
      shell_ = top.saved;
      return;
    }
    stack_bytes_ -= top.cost;
    shell_ = std::move(top.saved);
    stack_.pop_back();
  }

  bool assignment(std::string_view t) {
    const size_t eq = t.find('=');
    if (eq == t.npos || eq == 0) return false;
    for (size_t k = 0; k < eq; ++k) {
      if (!is_name_char(t[k])) return false;
    }
    std::string name(t.substr(0, eq));
    std::optional<std::string> value = known_value(t.substr(eq + 1), vars_);
    if (auto old = vars_.find(name); old != vars_.end()) {
      vars_bytes_ -= kEntryCost + old->first.size() + old->second.size();
      vars_.erase(old);
    }
    if (value) {
      const size_t cost = kEntryCost + name.size() + value->size();
      if (vars_bytes_ + cost <= kMaxKeptStateBytes) {
        vars_bytes_ += cost;
        vars_.emplace(std::move(name), std::move(*value));
      }
    }
    return true;
  }

  void directory_change(size_t i) {
    const std::string_view word = tokens_[i];
    std::optional<std::string_view> operand;
    for (size_t k = i + 1; k < tokens_.size() && going(); ++k) {
      const std::string_view t = tokens_[k];
      if (t == "--" || t == "-P" || t == "-L" || t == "-e" || t == "-@") continue;
      if (!is_separator(t)) operand = t;
      break;
    }
    if (stopped_) return;
    if (!operand) {
      if (word != "cd") return make_unresolved();
      operand = "~";
    }
    if (word == "popd" || operand->starts_with('-')) return make_unresolved();
    std::optional<std::string> value = known_value(*operand, vars_);
    if (!value) return make_unresolved();
    if (value->starts_with('/')) {
      shell_.dir = std::move(*value);
      shell_.unresolved = false;
    } else if (!shell_.unresolved) {
      std::string joined = join_directory(shell_.dir, *value);
      if (joined.size() > kMaxShellValue) return make_unresolved();
      shell_.dir = std::move(joined);
    }
  }
  void make_unresolved() { shell_.unresolved = true; }

  size_t search(size_t i) {
    const bool piped_in = i > 0 && (tokens_[i - 1] == "|" || tokens_[i - 1] == "|&");
    bool marker = false;
    const size_t end = simple_command_end(i + 1, marker);
    if (stopped_) return tokens_.size();
    if (!piped_in && !shell_.unresolved) {
      visit(InvocationView{"grep", CallArgs(tokens_, i + 1, end), shell_.dir, redirected(marker, end), false});
    }
    return end;
  }

  size_t git_call(size_t i, bool git) {
    std::optional<std::string> own_dir;  // set by -C
    const std::optional<std::string>* dir = &shell_.dir;
    bool unresolved = shell_.unresolved;
    size_t k = i + 1;
    for (;;) {
      if (k >= tokens_.size() || is_separator(tokens_[k])) return k;
      if (!going()) return tokens_.size();
      const std::string_view t = tokens_[k];
      if (!git) {
        if (t.starts_with('-')) {
          ++k;
          continue;
        }
        break;
      }
      if (t == "-C") {
        if (k + 1 >= tokens_.size()) return tokens_.size();
        std::optional<std::string> value = known_value(tokens_[k + 1], vars_);
        if (!value || (!value->starts_with('/') && join_directory(shell_.dir, *value).size() > kMaxShellValue)) {
          unresolved = true;
        } else if (value->starts_with('/')) {
          own_dir = std::move(*value);
          dir = &own_dir;
          unresolved = false;
        } else {
          own_dir = join_directory(shell_.dir, *value);
          dir = &own_dir;
        }
        k += 2;
        continue;
      }
      if (t == "-c" || t == "--git-dir" || t == "--work-tree" || t == "--namespace" || t == "--config-env") {
        k += 2;
        continue;
      }
      if (t.starts_with('-')) {
        ++k;
        continue;
      }
      break;
    }
    const std::string_view sub = tokens_[k];
    bool marker = false;
    const size_t end = simple_command_end(k + 1, marker);
    if (stopped_) return tokens_.size();
    if (git) {
      visit(InvocationView{sub == "grep" ? std::string_view("git grep") : sub, CallArgs(tokens_, k + 1, end), *dir,
                           redirected(marker, end), unresolved});
    } else {
      const std::string name = "gh " + std::string(sub);
      visit(InvocationView{name, CallArgs(tokens_, k + 1, end), *dir, redirected(marker, end), unresolved});
    }
    return end;
  }

  void visit(const InvocationView& call) {
    if (!visit_(call)) stopped_ = true;
  }

  struct Saved {
    ShellDir saved;
    size_t count = 1;  // how many "(" saved this state in a row
    size_t cost = 0;   // bytes charged for it
  };

  ShellTokenList tokens_;
  const std::function<bool(const InvocationView&)>& visit_;
  bool stopped_ = false;
  uint64_t steps_ = 0;
  ShellDir shell_;
  std::vector<Saved> stack_;
  size_t stack_bytes_ = 0;
  ShellVariables vars_;
  size_t vars_bytes_ = 0;
};

}  // namespace

void visit_command_invocations(std::string_view command, const std::function<bool(const InvocationView&)>& visit) {
  Walk(command, visit).run();
}

std::vector<CommandInvocation> extract_command_invocations(std::string_view command) {
  std::vector<CommandInvocation> out;
  visit_command_invocations(command, [&](const InvocationView& call) {
    out.push_back(CommandInvocation{std::string(call.name), std::vector<std::string>(call.args.begin(), call.args.end()),
                                    call.cwd, call.output_redirected, call.cwd_unresolved});
    return true;
  });
  return out;
}

std::string expand_known_variables(std::string_view text, const ShellVariables& variables) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    std::string_view name;
    size_t after = i + 1;
    if (after < text.size() && text[after] == '{') {
      const size_t close = text.find('}', after + 1);
      if (close != text.npos) {
        name = text.substr(after + 1, close - after - 1);
        after = close + 1;
      }
    } else {
      size_t e = after;
      while (e < text.size() && is_name_char(text[e])) ++e;
      name = text.substr(after, e - after);
      after = e;
    }
    auto it = name.empty() ? variables.end() : variables.find(std::string(name));
    if (it == variables.end()) {
      out += '$';
      ++i;
      continue;
    }
    out += it->second;
    i = after;
    // Past the bound the value is of no use; stop before it grows further.
    if (out.size() > kMaxShellValue) return out;
  }
  return out;
}

std::string expand_home(std::string_view text) {
  if (text != "~" && !text.starts_with("~/")) return std::string(text);
  std::optional<std::string> home = env_raw("HOME");
  if (!home) return std::string(text);
  std::string out = utf8_lossy(*home);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (text.size() > 2) out.append("/").append(text.substr(2));
  return out;
}

std::string join_directory(const std::optional<std::string>& base, std::string_view path) {
  if (!base || path.starts_with('/')) return std::string(path);
  std::string out = *base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += '/';
  out.append(path);
  return out;
}

}  // namespace quorvel::hook
