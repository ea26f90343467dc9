#include "hook/invocations.h"

#include <utility>

#include "hook/shell_tokens.h"
#include "resource/env.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

bool is_separator(std::string_view t) {
  return t == "||" || t == "&&" || t == "|&" || t == "&" || t == ";" || t == "|" || t == "(" || t == ")";
}
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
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

class Walk {
 public:
  explicit Walk(std::string_view command) : tokens_(tokenize_shell_command(command)) {}

  std::vector<CommandInvocation> run() {
    size_t i = 0;
    while (i < tokens_.size()) i = step(i);
    return std::move(out_);
  }

 private:
  bool command_start(size_t i) const {
    return i == 0 || is_separator(tokens_[i - 1]) || tokens_[i - 1] == "export";
  }

  // The index of the first separator at or after `i`, or the token count.
  size_t simple_command_end(size_t i) const {
    while (i < tokens_.size() && !is_separator(tokens_[i])) ++i;
    return i;
  }

  size_t step(size_t i) {
    const std::string& t = tokens_[i];
    if (t == "(") {
      stack_.emplace_back(dir_, unresolved_);
      return i + 1;
    }
    if (t == ")") {
      if (!stack_.empty()) {
        std::tie(dir_, unresolved_) = std::move(stack_.back());
        stack_.pop_back();
      }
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

  bool assignment(const std::string& t) {
    const size_t eq = t.find('=');
    if (eq == t.npos || eq == 0) return false;
    for (size_t k = 0; k < eq; ++k) {
      if (!is_name_char(t[k])) return false;
    }
    std::string name = t.substr(0, eq);
    if (std::optional<std::string> value = known_value(std::string_view(t).substr(eq + 1), vars_)) {
      vars_[std::move(name)] = std::move(*value);
    } else {
      vars_.erase(name);
    }
    return true;
  }

  void directory_change(size_t i) {
    const std::string& word = tokens_[i];
    std::optional<std::string> operand;
    for (size_t k = i + 1; k < tokens_.size(); ++k) {
      const std::string& t = tokens_[k];
      if (t == "--" || t == "-P" || t == "-L" || t == "-e" || t == "-@") continue;
      if (!is_separator(t)) operand = t;
      break;
    }
    if (!operand) {
      if (word != "cd") return make_unresolved();
      operand = "~";
    }
    if (word == "popd" || operand->starts_with('-')) return make_unresolved();
    std::optional<std::string> value = known_value(*operand, vars_);
    if (!value) return make_unresolved();
    if (value->starts_with('/')) {
      dir_ = std::move(*value);
      unresolved_ = false;
    } else if (!unresolved_) {
      std::string joined = join_directory(dir_, *value);
      if (joined.size() > kMaxShellValue) return make_unresolved();
      dir_ = std::move(joined);
    }
  }
  void make_unresolved() { unresolved_ = true; }

  // The call's arguments from `from` to the end of its simple command: output
  // markers removed (they mark a redirection), and whether its output is
  // redirected to a file or a pipe.
  std::pair<std::vector<std::string>, bool> call_args(size_t from, size_t end) const {
    std::vector<std::string> args;
    bool redirected = false;
    for (size_t k = from; k < end; ++k) {
      if (tokens_[k] == kOutputFileMarker) {
        redirected = true;
      } else {
        args.push_back(tokens_[k]);
      }
    }
    if (end < tokens_.size() && (tokens_[end] == "|" || tokens_[end] == "|&")) redirected = true;
    return {std::move(args), redirected};
  }

  size_t search(size_t i) {
    const bool piped_in = i > 0 && (tokens_[i - 1] == "|" || tokens_[i - 1] == "|&");
    const size_t end = simple_command_end(i + 1);
    if (!piped_in && !unresolved_) {
      auto [args, redirected] = call_args(i + 1, end);
      out_.push_back(CommandInvocation{"grep", std::move(args), dir_, redirected, false});
    }
    return end;
  }

  size_t git_call(size_t i, bool git) {
    std::optional<std::string> dir = dir_;
    bool unresolved = unresolved_;
    size_t k = i + 1;
    for (;;) {
      if (k >= tokens_.size() || is_separator(tokens_[k])) return k;
      const std::string& t = tokens_[k];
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
        if (!value || (!value->starts_with('/') && join_directory(dir_, *value).size() > kMaxShellValue)) {
          unresolved = true;
        } else if (value->starts_with('/')) {
          dir = std::move(*value);
          unresolved = false;
        } else {
          dir = join_directory(dir_, *value);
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
    const std::string& sub = tokens_[k];
    const size_t end = simple_command_end(k + 1);
    auto [args, redirected] = call_args(k + 1, end);
    std::string name = git ? (sub == "grep" ? "git grep" : sub) : "gh " + sub;
    out_.push_back(CommandInvocation{std::move(name), std::move(args), std::move(dir), redirected, unresolved});
    return end;
  }

  std::vector<ShellToken> tokens_;
  std::optional<std::string> dir_;
  bool unresolved_ = false;
  std::vector<std::pair<std::optional<std::string>, bool>> stack_;
  ShellVariables vars_;
  std::vector<CommandInvocation> out_;
};

}  // namespace

std::vector<CommandInvocation> extract_command_invocations(std::string_view command) { return Walk(command).run(); }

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
