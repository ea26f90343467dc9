/*
 * Splits a shell command into a flat list of words and control operators, in one pass. Characters
 * gather in the current word until a blank or an operator flushes it; quotes and escapes are
 * resolved on the way, and comments are left out. Redirections are dropped with their targets,
 * except that standard output sent to a file leaves a marker token. Here-document delimiters wait
 * in a queue until the line ends, and then their bodies are skipped. When the time is spent or the
 * list is full, reading ends as at the end of input, so the list may cover only the start of the
 * command.
 */
#include "hook/shell_tokens.h"

#include <optional>
#include <utility>

#include "hook/shell_tokens_internal.h"
#include "resource/run_state.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

// Lies above 0x10FFFF, the largest Unicode code point, so it cannot be confused with a character.
constexpr char32_t kEnd = 0xFFFFFFFF;  // end of input

// Leaves out the line feed, which ends a command and not just a word; is_whitespace adds it where
// the two are alike.
bool is_blank(char32_t c) {
  switch (c) {
    case 0x09: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
bool is_whitespace(char32_t c) { return c == '\n' || is_blank(c); }
// True for an empty text as well, so callers rule out the empty word first.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct HereDoc {
  std::string delimiter;
  bool strip_tabs = false;
};

// Here-documents waiting for their bodies, in order, with their delimiters
// kept as one text: a command of many "<<" costs about its own size.
class HereDocs {
 public:
  struct Entry {
    std::string_view delimiter;
    bool strip_tabs = false;
  };
  void push(const HereDoc& doc) {
    // The flag is stored only if the list took the delimiter; the two containers must stay equally
    // long, since one index reads both.
    if (delimiters_.push(doc.delimiter)) strip_tabs_.push_back(doc.strip_tabs);
  }
  size_t size() const { return delimiters_.size(); }
  Entry operator[](size_t i) const { return Entry{delimiters_[i], strip_tabs_[i]}; }
  void clear() {
    delimiters_ = ShellTokenList();
    strip_tabs_.clear();
  }

 private:
  ShellTokenList delimiters_;
  std::vector<bool> strip_tabs_;
};

class Tokenizer {
 public:
  // Only a view is kept, so the command must outlive the tokenizer.
  explicit Tokenizer(std::string_view text) : text_(text) { out_.reserve_text(text.size()); }

  ShellTokenList run() {
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (;;) {
      const char32_t c = take();
      if (c == kEnd) break;
      if (quote == Quote::Single) {
        if (c == '\'') {
          // A closing quote does not end the word: a'b c'd becomes the single word "ab cd".
          quote = Quote::None;
        } else {
          append(c);
        }
        continue;
      }
      if (quote == Quote::Double) {
        if (c == '"') {
          quote = Quote::None;
        } else if (c == '\\') {
          const char32_t d = take();
          if (d == kEnd) {
            append('\\');
          } else if (d == '"' || d == '\\' || d == '$' || d == '`') {
            append(d);
          } else if (d != '\n') {
            // Inside double quotes a backslash escapes only the four characters above and joins
            // lines at a line feed. Before anything else it stays in the word, so "\d" keeps both
            // characters.
            append('\\');
            put_back(d);
          }
        } else if (c == '$') {
          const char32_t d = take();
          if (d == '(') {
            copy_substitution();
          } else {
            append('$');
            put_back(d);
          }
        } else {
          append(c);
        }
        continue;
      }
      unquoted(c, quote);
    }
    // The last word has no blank or operator after it that would flush it.
    flush();
    return std::move(out_);
  }

 private:
  // The quote type is local to run(), so it comes in as a template parameter.
  template <class Q>
  void unquoted(char32_t c, Q& quote) {
    switch (c) {
      case '\'': quote = Q::Single; return;
      case '"': quote = Q::Double; return;
      case '\n':
        flush();
        // A line feed separates commands as ";" does. The bodies are skipped only now because they
        // begin on the line after their "<<".
        emit(";");
        skip_here_document_bodies();
        return;
      case '\\': {
        const char32_t d = take();
        // The character after the backslash joins the word even if it is a blank or an operator. A
        // backslash before a line feed vanishes with it, and the word goes on in the next line.
        if (d != kEnd && d != '\n') append(d);
        return;
      }
      case '#':
        // "#" starts a comment only at the beginning of a word; "a#b" is one word.
        if (!word_.empty()) {
          append(c);
          return;
        }
        for (char32_t d = take();; d = take()) {
          if (d == kEnd) return;
          if (d == '\n') {
            // The line feed goes back so that its own case still emits ";" and skips waiting
            // here-document bodies.
            put_back(d);
            return;
          }
        }
      case '(':
        if (word_.empty()) {
          emit("(");
        } else {
          // A parenthesis glued to a word stays in it, while the closing one is a token of its
          // own: an unquoted $(git log) gives "$(git", "log" and ")".
          append(c);
        }
        return;
      case ')':
        flush();
        emit(")");
        return;
      case '&': {
        const char32_t d = take();
        if (d == '>') {
          flush();
          // For "&>" the ">" is put back so that skip_redirection sees the operator without the
          // ampersand; otherwise it would take it for a duplication and no marker would follow.
          put_back(d);
          if (!skip_redirection()) emit(kOutputFileMarker);
          return;
        }
        put_back(d);
        operator_char(c);
        return;
      }
      case ';':
      case '|':
        operator_char(c);
        return;
      case '<': {
        const char32_t d = take();
        if (d == '<') {
          here_document();
          return;
        }
        put_back(d);
        redirection_prefix();
        skip_redirection();
        return;
      }
      case '>': {
        const std::optional<std::string> prefix = redirection_prefix();
        const bool amp = skip_redirection();
        // ">out" and "1>out" leave the marker, "2>err" and "2>&1" do not. In "echo>out" the prefix
        // is a word, already emitted, and the marker follows it.
        if (!amp && (!prefix || !all_digits(*prefix) || *prefix == "1")) emit(kOutputFileMarker);
        return;
      }
      default:
        if (is_blank(c)) {
          flush();
        } else {
          append(c);
        }
    }
  }

  void operator_char(char32_t c) {
    flush();
    const char32_t d = take();
    const char op[2] = {static_cast<char>(c), static_cast<char>(c)};
    // A doubled character is one operator, as in "&&", "||" or ";;". Anything else after it is put
    // back and read as the start of what follows.
    if (d == c) {
      emit(std::string_view(op, 2));
    } else if (c == '|' && d == '&') {
      emit("|&");
    } else {
      put_back(d);
      emit(std::string_view(op, 1));
    }
  }

  // The word before a redirection operator: an ordinary word glued to it is
  // pushed, a descriptor number dropped. None when the word was empty.
  std::optional<std::string> redirection_prefix() {
    if (word_.empty()) return std::nullopt;
    std::string prefix = std::exchange(word_, {});
    if (!all_digits(prefix)) emit(prefix);
    return prefix;
  }

  // Consumes the rest of the operator and its target; whether the operator
  // held an ampersand (a duplication, not a file).
  bool skip_redirection() {
    bool amp = false;
    char32_t c = take();
    while (c == '>' || c == '&') {
      amp = amp || c == '&';
      c = take();
    }
    while (is_whitespace(c)) c = take();
    if (c == kEnd || c == '&' || c == ';' || c == '|') {
      // No target follows; the operator is put back so that the main loop still separates the
      // commands there.
      put_back(c);
      return amp;
    }
    while (c != kEnd && !is_whitespace(c) && c != '&' && c != ';' && c != '|') c = take();
    put_back(c);
    return amp;
  }

  void here_document() {
    redirection_prefix();
    char32_t c = take();
    if (c == '<') {
      // "<<<" takes its text from the word that follows, which is read and dropped. Nothing is
      // queued, since no body comes on the next lines.
      c = take();
      while (c == ' ' || c == '\t') c = take();
      put_back(c);
      read_here_word();
      return;
    }
    pending_.push(here_document_head(c));
  }

  // After "<<" and its next character `c`: an optional "-" (strip tabs),
  // spaces and tabs, then the delimiter word.
  HereDoc here_document_head(char32_t c) {
    bool strip = false;
    if (c == '-') {
      strip = true;
      c = take();
    }
    while (c == ' ' || c == '\t') c = take();
    put_back(c);
    return HereDoc{read_here_word(), strip};
  }

  // One line without its line feed; `ended` is set when the input ran out
  // before a line feed.
  std::string read_line(bool& ended) {
    std::string line;
    for (char32_t c = take();; c = take()) {
      if (c == kEnd) {
        ended = true;
        return line;
      }
      if (c == '\n') return line;
      append_utf8(line, c);
    }
  }

  static bool closes(std::string_view line, const HereDocs::Entry& doc) {
    // Only leading tabs of the line are ignored, and only for "<<-". The rest must equal the
    // delimiter exactly, so a trailing space keeps the body open.
    if (doc.strip_tabs) {
      while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    }
    return line == doc.delimiter;
  }

  void skip_here_document_bodies() {
    bool ended = false;
    // Bodies follow in the order of their operators: after "cat <<A <<B" the lines up to "A" are
    // skipped first, then those up to "B". A body that is never closed takes up the rest of the
    // input.
    for (size_t i = 0; i < pending_.size(); ++i) {
      while (!ended) {
        if (closes(read_line(ended), pending_[i])) break;
      }
      if (ended) break;
    }
    pending_.clear();
  }

  std::string read_here_word() {
    std::string word;
    char32_t quote = 0;
    for (char32_t c = take();; c = take()) {
      if (c == kEnd) return word;
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else {
          append_utf8(word, c);
        }
        continue;
      }
      if (c == '\'' || c == '"') {
        // Quotes and backslashes are removed, so <<'EOF' and <<\EOF both wait for the line "EOF".
        quote = c;
      } else if (c == '\\') {
        const char32_t d = take();
        if (d == kEnd) return word;
        append_utf8(word, d);
      } else if (is_whitespace(c) || c == '&' || c == ';' || c == '|' || c == '<' || c == '>') {
        put_back(c);
        return word;
      } else {
        append_utf8(word, c);
      }
    }
  }

  // A "$(" inside double quotes: the whole substitution joins the word
  // verbatim, so the quoted word ends only where the shell ends it.
  void copy_substitution() {
    word_ += "$(";
    int depth = 1;
    HereDocs local;
    for (;;) {
      const char32_t c = take();
      if (c == kEnd) return;
      append(c);
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return;
      } else if (c == '\'' || c == '"') {
        // Quoted text is copied through its closing quote, so the parenthesis in $(echo ')') does
        // not change the depth. A backslash protects the next character only inside double quotes.
        for (;;) {
          const char32_t d = take();
          if (d == kEnd) return;
          append(d);
          if (c == '"' && d == '\\') {
            const char32_t e = take();
            if (e == kEnd) return;
            append(e);
          } else if (d == c) {
            break;
          }
        }
      } else if (c == '\\') {
        const char32_t d = take();
        if (d != kEnd) append(d);
      } else if (c == '<') {
        char32_t d = take();
        if (d != '<') {
          put_back(d);
          continue;
        }
        append('<');
        d = take();
        if (d == '<') {
          append('<');
          continue;
        }
        // Just the bare delimiter joins the word; a "-", blanks or quotes around it do not.
        HereDoc doc = here_document_head(d);
        word_ += doc.delimiter;
        local.push(doc);
      } else if (c == '\n') {
        bool ended = false;
        // Bodies are copied line by line without a look at their content, so a parenthesis or
        // quote in them cannot end the substitution.
        for (size_t i = 0; i < local.size(); ++i) {
          const HereDocs::Entry doc = local[i];
          while (!ended) {
            std::string line = read_line(ended);
            // Input that ends right after a line feed yields one last empty line, which must not
            // be added to the word.
            if (ended && line.empty()) break;
            word_ += line;
            word_ += '\n';
            if (closes(line, doc)) break;
          }
          if (ended) break;
        }
        local.clear();
      }
    }
  }

  // The next character; the end of input once the text is read, or once the
  // hook's time is spent (looked at every 4096 characters).
  char32_t take() {
    if (look_) return *std::exchange(look_, std::nullopt);
    if (pos_ >= text_.size()) return kEnd;
    if (run_should_stop_at(++taken_, 4096, 0)) {
      // The poll looks only at certain counts, so the position moves to the end to make each later
      // read report the end too.
      pos_ = text_.size();
      return kEnd;
    }
    return next_code_point(text_, pos_);
  }
  void put_back(char32_t c) {
    // There is room for one character, so a second must not be put back before the next take().
    // The end needs no storing, because take() reports it again.
    if (c != kEnd) look_ = c;
  }
  void append(char32_t c) { append_utf8(word_, c); }
  void flush() {
    // Keeps runs of blanks and neighbouring operators from producing empty tokens.
    if (word_.empty()) return;
    emit(word_);
    word_.clear();
  }
  // Adds a token; a full list ends the reading as the end of input does.
  void emit(std::string_view token) {
    if (!out_.push(token)) pos_ = text_.size();
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint64_t taken_ = 0;  // characters read, for the polls
  std::optional<char32_t> look_;
  std::string word_;
  HereDocs pending_;
  ShellTokenList out_;
};

}  // namespace

ShellTokenList shell_token_list(std::string_view command) { return Tokenizer(command).run(); }

std::vector<ShellToken> tokenize_shell_command(std::string_view command) {
  const ShellTokenList list = shell_token_list(command);
  std::vector<ShellToken> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
  return out;
}

}  // namespace quorvel::hook
