#include "sanitize/shell_assignments.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace quorvel {

namespace {

using SV = std::string_view;

// Where a word stands in a command, which decides whether an assignment
// word assigns and what the next word is.
enum class Place : uint8_t {
  Command,       // before a command's name: assignments and reserved words
  Time,          // after "time": its options, then as Command
  FunctionName,  // after "function": the name, then as Command
  Declaration,   // the arguments of export, declare ...: options, names, assignments
  Env,           // the arguments of env: options, assignments, then the command
  EnvOperand,    // the operand of an env option such as "-u NAME"
  Wrapper,       // after "command" or "builtin": options, then the command
  Arguments,     // a command's arguments: plain words
};

// Reserved words after which a command starts.
constexpr std::array<SV, 9> kCommandStarters = {"!", "{", "if", "then", "do", "else", "elif", "while", "until"};
// Builtins whose arguments assign.
constexpr std::array<SV, 5> kDeclarationBuiltins = {"export", "readonly", "declare", "typeset", "local"};
// Builtins that run the builtin or command named after them.
constexpr std::array<SV, 2> kWrappers = {"command", "builtin"};
// Long options of env that take the next word as their operand; a cluster
// of short ones does when it ends in one of kEnvOperandLetters.
constexpr std::array<SV, 3> kEnvOperandOptions = {"--unset", "--chdir", "--split-string"};
constexpr SV kEnvOperandLetters = "uCSP";

// How deep quotes, expansions and substitutions nest before the rest of
// their line is masked whole: far past any script, short of the stack.
constexpr size_t kMaxNesting = 64;

template <size_t N>
bool is_one_of(SV word, const std::array<SV, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_option(SV word) { return word.size() > 1 && (word[0] == '-' || word[0] == '+'); }

// The place of the word after `word`, which stood at `place`.
Place next_place(Place place, SV word) {
  switch (place) {
    case Place::Time:
      if (is_option(word)) return Place::Time;
      return next_place(Place::Command, word);
    case Place::Command:
      if (is_one_of(word, kCommandStarters)) return Place::Command;
      if (word == "time") return Place::Time;
      if (word == "function") return Place::FunctionName;
      [[fallthrough]];
    case Place::Wrapper:
      if (is_one_of(word, kDeclarationBuiltins)) return Place::Declaration;
      if (word == "env") return Place::Env;
      if (is_one_of(word, kWrappers) || (place == Place::Wrapper && is_option(word))) return Place::Wrapper;
      return Place::Arguments;
    case Place::FunctionName:
      return Place::Command;
    case Place::Declaration:
      return Place::Declaration;
    case Place::Env:
      if (word == "-" || is_option(word)) {
        const bool operand = word.starts_with("--") ? is_one_of(word, kEnvOperandOptions)
                                                    : kEnvOperandLetters.find(word.back()) != SV::npos;
        return operand ? Place::EnvOperand : Place::Env;
      }
      return Place::Arguments;
    case Place::EnvOperand:
      return Place::Env;
    case Place::Arguments:
      break;
  }
  return Place::Arguments;
}

// How a reading ends: done, or at the end of its line (a line break outside
// any value, or the nesting bound), with the reader at the break.
enum class End : uint8_t { Done, Line };

class ShellReader {
 public:
  // A reader that adds the values it finds to `values`. With
  // `across_lines` a quote, an expansion or a substitution runs over line
  // breaks as in the shell; without it each line is read afresh unless a
  // value runs on to it.
  ShellReader(SV text, bool across_lines, const std::function<bool()>& stopped, std::vector<ShellValue>& values)
      : t_(text), across_lines_(across_lines), stopped_(stopped), values_(values) {}

  void read() {
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte order mark
    while (i_ < t_.size()) {
      if (stopped_ && stopped_()) break;
      list(0);
      if (i_ < t_.size() && t_[i_] == '\n') ++i_;
    }
  }

 private:
  // Counts the nesting of the reading functions while one runs.
  class Nest {
   public:
    explicit Nest(size_t& depth) : depth_(depth) { ++depth_; }
    ~Nest() { --depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    size_t& depth_;
  };

  char at(size_t k) const { return k < t_.size() ? t_[k] : '\0'; }
  size_t line_end(size_t k) const { return std::min(t_.find('\n', k), t_.size()); }
  void add_value(size_t begin, size_t end) {
    if (end > begin) values_.push_back({begin, end});
  }

  // Past the nesting bound: the rest of the line is masked.
  End give_up() {
    const size_t end = line_end(i_);
    add_value(i_, end);
    i_ = end;
    return End::Line;
  }

  // Whether a line break here ends the reading of its line: outside any
  // value, when lines are read afresh.
  bool breaks_reading() const { return open_values_ == 0 && !across_lines_; }
  bool ends_line() const { return t_[i_] == '\n' && breaks_reading(); }

  // Commands up to `closer` (")" or "`", which is consumed) or, for the
  // top level (0), to the end of the text.
  End list(char closer) {
    const Nest nest(depth_);
    if (depth_ > kMaxNesting) return give_up();
    Place place = Place::Command;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (is_blank(c)) {
        ++i_;
      } else if (c == '\\' && at(i_ + 1) == '\n') {
        i_ += 2;  // a line continued
      } else if (c == '\n') {
        if (closer && breaks_reading()) return End::Line;
        if (stopped_ && stopped_()) {
          i_ = t_.size();
          return End::Done;
        }
        ++i_;
        place = Place::Command;
      } else if (c == '#') {
        i_ = line_end(i_);
      } else if (closer && c == closer) {
        ++i_;
        return End::Done;
      } else if (c == '&' && at(i_ + 1) == '>') {
        if (redirection(closer) == End::Line) return End::Line;
      } else if (c == ';' || c == '&' || c == '|') {
        while (i_ < t_.size() && SV(";&|").find(t_[i_]) != SV::npos) ++i_;
        place = Place::Command;
      } else if (c == '(' || c == ')') {
        // A subshell, an arithmetic command, a function's "()" or the end of
        // a case pattern: a command may follow.
        ++i_;
        if (c == '(' && list(')') == End::Line) return End::Line;
        place = Place::Command;
      } else if (redirection_at(i_)) {
        if (redirection(closer) == End::Line) return End::Line;
      } else if (word_at(place, closer) == End::Line) {
        return End::Line;
      }
    }
    return End::Done;
  }

  // Whether a redirection starts at k: "<", ">", after a file descriptor's
  // number or "{name}".
  bool redirection_at(size_t k) const {
    if (at(k) == '{') {
      for (++k; is_name_char(at(k));) ++k;
      if (at(k) != '}') return false;
      ++k;
    } else {
      while (is_digit(at(k))) ++k;
    }
    return at(k) == '<' || at(k) == '>';
  }

  // A redirection and its target word, which assigns nothing; "<(...)" and
  // ">(...)" hold commands.
  End redirection(char closer) {
    if (at(i_) == '{') i_ = t_.find('}', i_) + 1;
    while (is_digit(at(i_))) ++i_;
    const size_t op = i_;
    while (i_ < t_.size() && SV("<>&|-").find(t_[i_]) != SV::npos) ++i_;
    if (at(i_) == '(' && i_ - op == 1) {
      ++i_;
      return list(')');
    }
    while (is_blank(at(i_))) ++i_;
    return word(closer);
  }

  // After the "]" of a subscript whose "[" is at k, if it closes before a
  // blank, a line break or a "}".
  std::optional<size_t> subscript_end(size_t k) const {
    for (++k; k < t_.size() && t_[k] != ']'; ++k)
      if (is_blank(t_[k]) || t_[k] == '\n' || t_[k] == '}') return std::nullopt;
    if (k == t_.size()) return std::nullopt;
    return k + 1;
  }

  // Where the value of an assignment word that starts at k begins (after
  // its "="), if it is one: a name, maybe a subscript, "=" or "+=". Where
  // a builtin reads the word after the shell has removed its quotes, the
  // word may open with one.
  std::optional<size_t> assignment_value_at(size_t k, bool quoted) const {
    if (quoted && (at(k) == '"' || at(k) == '\'')) ++k;
    if (!is_name_start(at(k))) return std::nullopt;
    while (is_name_char(at(k))) ++k;
    if (at(k) == '[') {
      const std::optional<size_t> end = subscript_end(k);
      if (!end) return std::nullopt;
      k = *end;
    }
    if (at(k) == '+') ++k;
    if (at(k) != '=') return std::nullopt;
    return k + 1;
  }

  // A word at `place`; an assignment's value is recorded. Moves `place` on.
  End word_at(Place& place, char closer) {
    const size_t start = i_;
    const bool assigns = place == Place::Command || place == Place::Time || place == Place::Declaration ||
                         place == Place::Env;
    const std::optional<size_t> value =
        assigns ? assignment_value_at(start, place == Place::Declaration || place == Place::Env) : std::nullopt;
    if (!value) {
      const End end = word(closer);
      place = next_place(place, t_.substr(start, i_ - start));
      return end;
    }
    ++open_values_;
    const End end = word(closer);
    --open_values_;
    // A quoted word keeps its closing quote.
    const bool requoted = (t_[start] == '"' || t_[start] == '\'') && i_ > *value && t_[i_ - 1] == t_[start];
    add_value(*value, requoted ? i_ - 1 : i_);
    if (place == Place::Time) place = Place::Command;
    return end;
  }

  // One word, up to a blank, a line break or an operator outside its
  // quotes, expansions and substitutions, or the `closer` of the
  // substitution it stands in.
  End word(char closer) {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (is_blank(c) || c == '\n' || SV(";&|<>)").find(c) != SV::npos || (closer && c == closer)) return End::Done;
      // "(" opens an array's values or a pattern of extended globbing;
      // elsewhere it is an operator.
      if (c == '(' && (i_ == 0 || SV("=?*+@!").find(t_[i_ - 1]) == SV::npos)) return End::Done;
      if (c == '(') ++i_;
      if ((c == '(' ? list(')') : word_step(c)) == End::Line) return End::Line;
    }
    return End::Done;
  }

  // One step through a word's text at c, outside double quotes: an escape,
  // a quoted string, a substitution or an expansion whole, or one byte.
  End word_step(char c) {
    if (c == '\\') {
      i_ = std::min(i_ + 2, t_.size());
      return End::Done;
    }
    if (c == '\'') return single_quoted();
    if (c == '"') return double_quoted();
    if (c == '$') return dollar(false);
    ++i_;
    if (c == '`') return list('`');
    return End::Done;
  }

  // '...': no escapes, no expansions.
  End single_quoted() {
    const size_t close = t_.find('\'', i_ + 1);
    const size_t nl = t_.substr(0, close).find('\n', i_ + 1);
    if (breaks_reading() && nl != SV::npos) {
      i_ = nl;
      return End::Line;
    }
    i_ = close == SV::npos ? t_.size() : close + 1;
    return End::Done;
  }

  // $'...': backslash escapes, no expansions.
  End ansi_c_quoted() {
    for (i_ += 2; i_ < t_.size(); ++i_) {
      if (t_[i_] == '\\') {
        ++i_;
      } else if (t_[i_] == '\'') {
        ++i_;
        return End::Done;
      } else if (ends_line()) {
        return End::Line;
      }
    }
    i_ = std::min(i_, t_.size());
    return End::Done;
  }

  // "...": escapes, expansions and substitutions.
  End double_quoted() {
    const Nest nest(depth_);
    if (depth_ > kMaxNesting) return give_up();
    for (++i_; i_ < t_.size();) {
      const char c = t_[i_];
      End end = End::Done;
      if (c == '"') {
        ++i_;
        return End::Done;
      }
      if (c == '\\') {
        i_ = std::min(i_ + 2, t_.size());
      } else if (ends_line()) {
        return End::Line;
      } else if (c == '$') {
        end = dollar(true);
      } else if (c == '`') {
        ++i_;
        end = list('`');
      } else {
        ++i_;
      }
      if (end == End::Line) return end;
    }
    return End::Done;
  }

  // "$" and what it opens: "$(...)", "${...}", and outside double quotes
  // "$'...'" and "$"..."".
  End dollar(bool in_double_quotes) {
    const char next = at(i_ + 1);
    if (next == '(') {
      i_ += 2;
      return list(')');
    }
    if (next == '{') return braced();
    if (!in_double_quotes && next == '\'') return ansi_c_quoted();
    ++i_;
    if (!in_double_quotes && next == '"') return double_quoted();
    return End::Done;
  }

  // "${...}"; in "${NAME=value}" and "${NAME:=value}" the value is one.
  End braced() {
    const Nest nest(depth_);
    if (depth_ > kMaxNesting) return give_up();
    i_ += 2;
    std::optional<size_t> value;
    if (is_name_start(at(i_))) {
      size_t k = i_;
      while (is_name_char(at(k))) ++k;
      const std::optional<size_t> subscript = at(k) == '[' ? subscript_end(k) : k;
      if (subscript) {
        k = *subscript;
        if (at(k) == ':') ++k;
        if (at(k) == '=') value = k + 1;
      }
    }
    if (value) {
      i_ = *value;
      ++open_values_;
    }
    End end = End::Done;
    while (i_ < t_.size() && t_[i_] != '}' && end == End::Done) end = ends_line() ? End::Line : word_step(t_[i_]);
    if (value) {
      --open_values_;
      add_value(*value, i_);
    }
    if (end == End::Done && i_ < t_.size()) ++i_;  // the "}"
    return end;
  }

  SV t_;
  bool across_lines_;
  const std::function<bool()>& stopped_;
  std::vector<ShellValue>& values_;
  size_t i_ = 0;
  size_t depth_ = 0;
  size_t open_values_ = 0;  // values being read: line breaks inside them do not end them
};

}  // namespace

std::vector<ShellValue> shell_assigned_values(std::string_view text, const std::function<bool()>& stopped) {
  // Read as the shell reads, and again line by line, so that a quote taken
  // wrongly (an apostrophe in a here-document, a script that breaks off)
  // hides no later line's values.
  std::vector<ShellValue> values;
  for (const bool across_lines : {true, false}) ShellReader(text, across_lines, stopped, values).read();
  std::sort(values.begin(), values.end(), [](const ShellValue& a, const ShellValue& b) { return a.begin < b.begin; });
  // Values inside another (an expansion in an assignment's value, or one
  // value found by both readings) merge into it.
  std::vector<ShellValue> out;
  for (const ShellValue& v : values) {
    if (!out.empty() && v.begin < out.back().end)
      out.back().end = std::max(out.back().end, v.end);
    else
      out.push_back(v);
  }
  return out;
}

}  // namespace quorvel
