#include "change_class/layout.h"

#include <algorithm>
#include <initializer_list>

#include "change_class/layout_internal.h"
#include "git/git_text.h"
#include "resource/run_state.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {
namespace {

// ---------------------------------------------------------------------------
// Language flags by extension (lower-cased, without the dot).

struct SyntaxFlagRow {
  bool ChangeSyntax::*flag;
  std::initializer_list<std::string_view> extensions;
};

const SyntaxFlagRow kSyntaxTable[] = {
    {&ChangeSyntax::hash_comments,
     {"r", "py", "rb", "sh", "pl", "jl", "ex", "mk", "pyi", "zsh", "exs", "nim", "yml", "bash", "yaml", "toml",
      "cmake"}},
    {&ChangeSyntax::hash_anywhere, {"r", "py", "rb", "jl", "ex", "pyi", "nim", "exs", "toml"}},
    // C_COMMENT_EXTENSIONS
    {&ChangeSyntax::c_comments,
     {"c",  "h",   "cc",  "cpp", "cxx", "hpp", "hh", "cs",  "java", "kt",    "kts",  "scala", "sc",
      "groovy", "gradle", "js", "jsx", "mjs", "cjs", "ts", "tsx", "mts", "cts", "go", "rs", "swift",
      "dart", "php", "css", "scss", "less", "proto", "zig", "m", "mm", "vue", "svelte"}},
    {&ChangeSyntax::python, {"py", "pyi"}},
    {&ChangeSyntax::js_asi, {"js", "jsx", "mjs", "cjs", "ts", "tsx", "mts", "cts", "vue", "svelte"}},
    {&ChangeSyntax::indentation_significant,
     {"py", "pyi", "yml", "yaml", "nim", "pug", "coffee", "sass", "haml", "fs", "fsx"}},
    // Quote swaps are layout in every language but these.
    {&ChangeSyntax::quotes_distinct,
     {// 'a' is a character literal.
      "c", "h", "cc", "cpp", "cxx", "hpp", "hh", "hxx", "c++", "h++", "ipp", "tpp", "m", "mm", "cs", "java", "kt",
      "kts", "scala", "sc", "rs", "go", "zig", "nim", "d", "cr", "jl", "hs", "lhs", "ml", "mli", "fs", "fsi", "fsx",
      "elm", "ada", "adb", "ads", "vhd", "vhdl",
      // A single quote makes an atom or a charlist (Erlang, Elixir), quotes a
      // form (the Lisps), or is no string delimiter at all (CMake).
      "erl", "hrl", "ex", "exs", "clj", "cljs", "cljc", "edn", "lisp", "el", "scm", "rkt", "cmake",
      // "x" is an identifier, 'x' a string.
      "sql",
      // One of the quotes starts a comment.
      "vim", "vb", "vbs", "bas",
      // Only one of the quotes interpolates or takes escapes: shell quoting
      // (Makefile recipes and Dockerfile commands are shell too), Ruby, PHP,
      // Perl, Groovy, Tcl, CoffeeScript.
      "sh", "bash", "zsh", "ksh", "fish", "ps1", "psm1", "psd1", "mk", "dockerfile", "rb", "rake", "gemspec",
      "php", "phtml", "php3", "php4", "php5", "php7", "phps", "pl", "pm", "t", "groovy", "gradle", "tcl",
      "coffee"}},
    {&ChangeSyntax::semicolons_significant,
     {"c", "h", "cc", "cpp", "cxx", "hpp", "hh", "cs", "java", "rs", "php", "zig", "m", "mm", "dart", "pl", "sh",
      "bash", "zsh"}},
    {&ChangeSyntax::one_element_tuples, {"py", "pyi", "rs"}},
};

// Lower-cased names of well-known files whose quotes are distinct for the
// reasons above though their extension (if any) does not say so: shell
// scripts, Makefiles and Dockerfiles (shell quoting), Ruby and Groovy build
// files, CMake lists.
const std::string_view kQuotesDistinctNames[] = {
    "cmakelists.txt", "makefile", "gnumakefile", "dockerfile", "containerfile", "justfile", ".bashrc", ".bash_profile",
    ".bash_aliases", ".bash_logout", ".profile", ".zshrc", ".zshenv", ".zprofile", ".zlogin", "gemfile",
    "rakefile", "vagrantfile", "guardfile", "brewfile", "podfile", "jenkinsfile"};
// Dockerfiles of one stage or target: Dockerfile.dev, Containerfile.prod.
const std::string_view kQuotesDistinctNamePrefixes[] = {"dockerfile.", "containerfile."};

// The extension of the path's file name: the text after its last dot,
// lower-cased; none when the name has no dot or its only dot is the first
// character.
std::optional<std::string> path_extension(std::string_view path) {
  std::string_view name = file_name_at_last_slash(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return to_lower(name.substr(dot + 1));
}

// ---------------------------------------------------------------------------
// Tokens

constexpr std::string_view kContinues = "<continues>";

// A token of one side: a slice of its line or, for a string literal, the
// slice between its quotes with the quote it is read as. Tokens are views into
// the run's lines, so that a side of millions of tokens (one long minified
// line) holds no string per token.
struct Token {
  std::string_view text;
  char quote = 0;  // the literal's quote, 0 for any other token

  bool is(std::string_view s) const { return quote == 0 && text == s; }
  bool operator==(const Token&) const = default;
  auto operator<=>(const Token&) const = default;
};

std::string token_string(const Token& t) {
  if (t.quote == 0) return std::string(t.text);
  std::string s;
  s.reserve(t.text.size() + 2);
  s.push_back(t.quote);
  s.append(t.text);
  s.push_back(t.quote);
  return s;
}

std::vector<std::string> token_strings(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const Token& t : tokens) out.push_back(token_string(t));
  return out;
}

// Tokens of the given texts, each taken whole (the token lists of the test
// seams).
std::vector<Token> plain_tokens(const std::vector<std::string>& texts) {
  std::vector<Token> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back({t, 0});
  return out;
}

bool is_word_cp(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
           cp == '$';
  }
  return is_alphanumeric_cp(cp);
}

// A token that begins with a letter, a digit or '_' (a name, a number).
bool begins_with_name_char(const Token& token) {
  if (token.quote != 0 || token.text.empty()) return false;
  size_t pos = 0;
  char32_t cp = next_code_point(token.text, pos);
  return cp == '_' || (cp < 0x80 ? ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'))
                                 : is_alphanumeric_cp(cp));
}

bool is_open_bracket(const Token& t) { return t.is("(") || t.is("[") || t.is("{"); }
bool is_close_bracket(const Token& t) { return t.is(")") || t.is("]") || t.is("}"); }

// Polls a run every kPollTokens tokens of a classification, so that a run
// that stops ends the classification of a long line too.
class TokenPoll {
 public:
  explicit TokenPoll(RunState* run) : run_(run) {}
  // Counts one token; true once the run has stopped.
  bool should_stop() {
    if (run_ == nullptr || stopped_) return stopped_;
    if (step_due(tokens_++, kPollTokens)) stopped_ = run_stop_requested(*run_);
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  static constexpr uint64_t kPollTokens = kStopPeriods.items;
  RunState* run_;
  uint64_t tokens_ = 0;  // counted so far: the first token asks
  bool stopped_ = false;
};

// The tokens of one line, one at a time, carrying the block-comment flag
// across lines.
class LineTokens {
 public:
  LineTokens(std::string_view line, const ChangeSyntax& syntax, bool in_block_comment)
      : line_(line), syntax_(&syntax), in_block_comment_(in_block_comment) {}

  bool next(Token& out);
  bool in_block_comment() const { return in_block_comment_; }

 private:
  char32_t peek(size_t at) const {
    if (at >= line_.size()) return 0;
    size_t p = at;
    return next_code_point(line_, p);
  }

  std::string_view line_;
  const ChangeSyntax* syntax_;
  bool in_block_comment_;
  size_t pos_ = 0;
  char32_t prev_ = 0;  // the previous code point of the line (0 at its start)
  bool at_line_start_ = true;
};

bool LineTokens::next(Token& out) {
  const ChangeSyntax& syntax = *syntax_;
  while (pos_ < line_.size()) {
    size_t start = pos_;
    char32_t cp = next_code_point(line_, pos_);
    bool first = at_line_start_;
    at_line_start_ = false;
    char32_t before = prev_;
    prev_ = cp;
    if (in_block_comment_) {
      if (cp == '*' && peek(pos_) == '/') {
        ++pos_;
        in_block_comment_ = false;
        prev_ = '/';
      }
      continue;
    }
    if (is_whitespace_cp(cp)) continue;
    if (syntax.c_comments && cp == '/') {
      char32_t next = peek(pos_);
      if (next == '/') break;
      if (next == '*') {
        ++pos_;
        in_block_comment_ = true;
        prev_ = '*';
        continue;
      }
    }
    if (cp == '#' && syntax.hash_comments &&
        (syntax.hash_anywhere || first || is_whitespace_cp(before) || before == ';')) {
      break;
    }
    if (cp == '"' || cp == '\'' || cp == '`') {
      // The literal's text runs to its closing quote (or the line's end),
      // escapes included as written.
      const char open = static_cast<char>(cp);
      const size_t inner = pos_;
      size_t end = line_.size();
      while (pos_ < line_.size()) {
        char c = line_[pos_];
        if (c == '\\') {
          ++pos_;
          if (pos_ < line_.size()) next_code_point(line_, pos_);
          continue;
        }
        if (c == open) {
          end = pos_;
          ++pos_;
          break;
        }
        next_code_point(line_, pos_);
      }
      end = std::min(end, line_.size());
      out = {line_.substr(inner, end - inner), open == '\'' && !syntax.quotes_distinct ? '"' : open};
      return true;
    }
    if (is_word_cp(cp)) {
      size_t end = pos_;
      while (end < line_.size()) {
        size_t p = end;
        char32_t c = next_code_point(line_, p);
        if (!is_word_cp(c)) break;
        end = p;
      }
      pos_ = end;
      out = {line_.substr(start, end - start), 0};
      return true;
    }
    out = {line_.substr(start, pos_ - start), 0};
    return true;
  }
  // A line comment ends the line.
  pos_ = line_.size();
  return false;
}

// What a side's normaliser decides from a whole line before taking its
// tokens, read in a pass of its own so that no line's tokens are held.
struct LineFacts {
  size_t count = 0;
  Token first, second, last;
  bool has_from = false;
  int64_t depth_change = 0;
  bool block_comment_after = false;
  bool stopped = false;  // the poll stopped the pass
};

LineFacts line_facts(std::string_view line, const ChangeSyntax& syntax, bool in_block_comment, TokenPoll* poll) {
  LineFacts facts;
  LineTokens tokens(line, syntax, in_block_comment);
  for (Token t; tokens.next(t);) {
    if (poll && poll->should_stop()) {
      facts.stopped = true;
      return facts;
    }
    if (facts.count == 0) facts.first = t;
    if (facts.count == 1) facts.second = t;
    ++facts.count;
    facts.last = t;
    if (t.is("from")) facts.has_from = true;
    if (is_open_bracket(t)) {
      ++facts.depth_change;
    } else if (is_close_bracket(t)) {
      --facts.depth_change;
    }
  }
  facts.block_comment_after = tokens.in_block_comment();
  return facts;
}

bool is_import_start(const LineFacts& line) {
  const Token& first = line.first;
  if (first.is("#")) return line.count > 1 && line.second.is("include");
  if (first.is("use") || first.is("from") || first.is("import") || first.is("require")) return true;
  if (first.is("export")) return line.has_from;
  return false;
}

bool starts_header(std::string_view trimmed) {
  return (trimmed.starts_with("def ") || trimmed.starts_with("async def ") || trimmed.starts_with("class ")) &&
         trimmed.ends_with(":");
}

std::vector<uint64_t> dense_ranks(const std::vector<uint64_t>& widths) {
  std::vector<uint64_t> distinct = widths;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<uint64_t> ranks;
  ranks.reserve(widths.size());
  for (uint64_t w : widths) {
    ranks.push_back(static_cast<uint64_t>(std::lower_bound(distinct.begin(), distinct.end(), w) - distinct.begin()));
  }
  return ranks;
}

// A token list read one token at a time.
class TokenListSource {
 public:
  explicit TokenListSource(const std::vector<Token>& tokens) : tokens_(&tokens) {}
  bool next(Token& out) {
    if (at_ >= tokens_->size()) return false;
    out = (*tokens_)[at_++];
    return true;
  }

 private:
  const std::vector<Token>* tokens_;
  size_t at_ = 0;
};

// The tokens of `Source` without the separators that may go: a ';' where it
// separates nothing, a ',' before a closing bracket unless it makes a
// one-element tuple. Reads one token ahead and holds a byte per open bracket.
template <class Source>
class SeparatorsDropped {
 public:
  SeparatorsDropped(Source& source, const ChangeSyntax& syntax) : source_(&source), syntax_(&syntax) {}

  bool next(Token& out) {
    for (Token t; pull(t);) {
      bool keep = true;
      if (is_open_bracket(t)) {
        const bool grouping =
            t.is("(") && (!has_prev_ || (!prev_.is(")") && !prev_.is("]") && !begins_with_name_char(prev_)));
        open_.push_back(grouping ? kGrouping : 0);
      } else if (is_close_bracket(t)) {
        if (!open_.empty()) open_.pop_back();
      } else if (t.is(",")) {
        // Commas are counted up to two: only "exactly one" matters.
        if (!open_.empty() && (open_.back() & kCommas) < 2) ++open_.back();
        Token after;
        if (peek(after) && is_close_bracket(after)) {
          keep = syntax_->one_element_tuples && !open_.empty() && (open_.back() & kGrouping) != 0 &&
                 (open_.back() & kCommas) == 1;
        }
      } else if (t.is(";") && !syntax_->semicolons_significant) {
        keep = false;
      }
      prev_ = t;
      has_prev_ = true;
      if (keep) {
        out = t;
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr uint8_t kGrouping = 0x80;
  static constexpr uint8_t kCommas = 0x03;

  bool pull(Token& out) {
    if (has_ahead_) {
      has_ahead_ = false;
      out = ahead_;
      return true;
    }
    return source_->next(out);
  }
  bool peek(Token& out) {
    if (!has_ahead_) has_ahead_ = source_->next(ahead_);
    out = ahead_;
    return has_ahead_;
  }

  Source* source_;
  const ChangeSyntax* syntax_;
  std::vector<uint8_t> open_;  // per open bracket: the grouping flag and the commas seen
  Token prev_;
  bool has_prev_ = false;
  Token ahead_;
  bool has_ahead_ = false;
};

std::vector<Token> without_separators(const std::vector<Token>& tokens, const ChangeSyntax& syntax) {
  TokenListSource source(tokens);
  SeparatorsDropped<TokenListSource> dropped(source, syntax);
  std::vector<Token> out;
  out.reserve(tokens.size());
  for (Token t; dropped.next(t);) out.push_back(t);
  return out;
}

// An import statement without its separators and with its member names (of
// a brace list, or after "import") sorted.
std::vector<Token> canonical_import_tokens(const std::vector<Token>& statement, const ChangeSyntax& syntax) {
  std::vector<Token> tokens = without_separators(statement, syntax);
  auto brace = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.is("{"); });
  size_t start;
  if (brace != tokens.end()) {
    start = static_cast<size_t>(brace - tokens.begin());
  } else {
    auto import = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.is("import"); });
    if (import == tokens.end()) return tokens;
    start = static_cast<size_t>(import - tokens.begin()) + 1;
  }
  size_t end = start;
  while (end < tokens.size() && !tokens[end].is("}")) ++end;
  std::vector<Token> members;
  for (size_t i = start; i < end; ++i) {
    const Token& t = tokens[i];
    if (t.is("(") || t.is(")") || t.is(",") || t.is("{")) continue;
    members.push_back(t);
  }
  std::stable_sort(members.begin(), members.end());
  std::vector<Token> out(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(start));
  out.insert(out.end(), members.begin(), members.end());
  out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(end), tokens.end());
  return out;
}

// The tokens of import statements that a side keeps at most: statements are
// kept whole to be sorted, and only a pathological side has more. A side
// with more is not compared (its run counts as more than layout).
constexpr size_t kMaxImportTokens = size_t{1} << 16;

// The normal form of the removed or the added lines of one run, read one
// token at a time: the code token stream (before separators are dropped)
// comes lazily, while the import statements and the indentation widths are
// gathered on the way and are whole once the stream has ended.
class SideStream {
 public:
  SideStream(std::span<const std::string_view> lines, const ChangeSyntax& syntax,
             std::optional<std::string_view> context_before, std::optional<std::string_view> context_after,
             TokenPoll* poll)
      : lines_(lines), syntax_(&syntax), context_after_(context_after), poll_(poll) {
    if (context_before) {
      std::string_view trimmed = trim_whitespace(*context_before);
      header_ = starts_header(trimmed);
      if (syntax.indentation_significant && !trimmed.empty()) widths_.push_back(indentation_width(*context_before));
    }
  }

  // The next code token; false at the stream's end, or once the poll has
  // stopped it.
  bool next(Token& out);

  // After the end: the canonical import statements, sorted; the widths of
  // the lines that start a statement; whether the import statements were
  // too long to keep.
  const std::vector<std::vector<Token>>& imports() const { return imports_; }
  const std::vector<uint64_t>& widths() const { return widths_; }
  bool overflowed() const { return overflowed_; }

 private:
  void start_line(std::string_view line);
  void finish_import();
  void finish();
  bool allows_continuation() const {
    return has_code_ && !last_code_.is(";") && !last_code_.is("{") && !last_code_.is("}");
  }
  bool emit(const Token& t, Token& out) {
    last_code_ = t;
    has_code_ = true;
    out = t;
    return true;
  }

  std::span<const std::string_view> lines_;
  const ChangeSyntax* syntax_;
  std::optional<std::string_view> context_after_;
  TokenPoll* poll_;
  size_t next_line_ = 0;
  bool done_ = false;

  bool in_block_comment_ = false;
  std::optional<std::string_view> docstring_;  // the open docstring's delimiter
  bool header_ = false;
  int64_t depth_ = 0;
  bool in_import_ = false;
  std::vector<Token> statement_;
  size_t import_tokens_ = 0;
  bool overflowed_ = false;
  std::vector<std::vector<Token>> imports_;
  std::vector<uint64_t> widths_;

  std::optional<LineTokens> line_;  // the code line being read
  bool continues_pending_ = false;
  Token last_code_;
  bool has_code_ = false;
};

bool SideStream::next(Token& out) {
  for (;;) {
    if (continues_pending_) {
      continues_pending_ = false;
      return emit({kContinues, 0}, out);
    }
    if (line_) {
      Token t;
      if (line_->next(t)) {
        if (poll_ && poll_->should_stop()) {
          line_.reset();
          done_ = true;
          return false;
        }
        return emit(t, out);
      }
      line_.reset();
    }
    if (done_ || (poll_ && poll_->stopped())) {
      done_ = true;
      return false;
    }
    if (next_line_ < lines_.size()) {
      start_line(lines_[next_line_++]);
    } else {
      finish();
    }
  }
}

void SideStream::start_line(std::string_view line) {
  const ChangeSyntax& syntax = *syntax_;
  if (syntax.python) {
    if (docstring_) {
      if (line.find(*docstring_) != std::string_view::npos) docstring_.reset();
      return;
    }
    if (header_) {
      std::string_view stripped = trim_leading_whitespace(line);
      if (stripped.size() > 2 && (stripped.starts_with("\"\"\"") || stripped.starts_with("'''"))) {
        std::string_view delimiter = stripped.substr(0, 3);
        header_ = false;
        if (stripped.substr(3).find(delimiter) == std::string_view::npos) docstring_ = delimiter;
        return;
      }
    }
  }

  const bool block_comment_before = in_block_comment_;
  const LineFacts facts = line_facts(line, syntax, block_comment_before, poll_);
  if (facts.stopped) return;
  in_block_comment_ = facts.block_comment_after;
  if (facts.count == 0) return;

  header_ = (facts.first.is("def") || facts.first.is("class") || facts.first.is("async")) && facts.last.is(":");

  bool continuation = false;
  if (depth_ == 0) {
    if (syntax.indentation_significant) widths_.push_back(indentation_width(line));
    if (syntax.js_asi) {
      const Token& first = facts.first;
      continuation = (first.is("(") || first.is("[") || first.quote == '`') && allows_continuation();
    }
    if (is_import_start(facts)) in_import_ = true;
  }
  depth_ += facts.depth_change;

  if (!in_import_) {
    continues_pending_ = continuation;
    line_.emplace(line, syntax, block_comment_before);
    return;
  }
  LineTokens tokens(line, syntax, block_comment_before);
  for (Token t; tokens.next(t);) {
    if (import_tokens_ == kMaxImportTokens) {
      overflowed_ = true;
      break;
    }
    statement_.push_back(t);
    ++import_tokens_;
  }
  if (depth_ <= 0) finish_import();
}

void SideStream::finish_import() {
  imports_.push_back(canonical_import_tokens(statement_, *syntax_));
  statement_.clear();
  depth_ = 0;
  in_import_ = false;
}

void SideStream::finish() {
  done_ = true;
  if (!statement_.empty()) finish_import();
  std::stable_sort(imports_.begin(), imports_.end());
  const std::optional<std::string_view>& after = context_after_;
  if (syntax_->js_asi && after) {
    std::string_view trimmed = trim_whitespace(*after);
    if ((trimmed.starts_with("(") || trimmed.starts_with("[") || trimmed.starts_with("`")) && allows_continuation())
      continues_pending_ = true;
  }
}

}  // namespace

ChangeSyntax change_syntax_for_path(std::string_view path) {
  ChangeSyntax syntax;
  const std::string name = to_lower(file_name_at_last_slash(path));
  syntax.quotes_distinct =
      std::find(std::begin(kQuotesDistinctNames), std::end(kQuotesDistinctNames), name) !=
          std::end(kQuotesDistinctNames) ||
      std::any_of(std::begin(kQuotesDistinctNamePrefixes), std::end(kQuotesDistinctNamePrefixes),
                  [&](std::string_view prefix) { return name.starts_with(prefix); });
  auto ext = path_extension(path);
  if (!ext) return syntax;
  for (const SyntaxFlagRow& row : kSyntaxTable) {
    for (std::string_view e : row.extensions) {
      if (e == *ext) {
        syntax.*row.flag = true;
        break;
      }
    }
  }
  return syntax;
}

uint64_t indentation_width(std::string_view line) {
  uint64_t width = 0;
  size_t pos = 0;
  while (pos < line.size()) {
    char32_t cp = next_code_point(line, pos);
    if (cp == '\t') {
      width += 8;
    } else if (is_whitespace_cp(cp)) {
      width += 1;
    } else {
      break;
    }
  }
  return width;
}

std::vector<std::string> drop_separators(const std::vector<std::string>& tokens, const ChangeSyntax& syntax) {
  return token_strings(without_separators(plain_tokens(tokens), syntax));
}

std::vector<std::string> canonical_import(const std::vector<std::string>& statement, const ChangeSyntax& syntax) {
  return token_strings(canonical_import_tokens(plain_tokens(statement), syntax));
}

NormalizedSide normalize_run_side(const std::vector<std::string>& lines, const ChangeSyntax& syntax,
                                  const std::optional<std::string>& context_before,
                                  const std::optional<std::string>& context_after) {
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  SideStream stream(views, syntax, context_before, context_after, nullptr);
  SeparatorsDropped<SideStream> code(stream, syntax);
  NormalizedSide side;
  for (Token t; code.next(t);) side.tokens.push_back(token_string(t));
  for (const std::vector<Token>& statement : stream.imports()) side.imports.push_back(token_strings(statement));
  side.indent_ranks = dense_ranks(stream.widths());
  return side;
}

bool classify_hunk_lines(const ChangeRun& run) { return classify_hunk_lines(run, current_run().get()); }

bool classify_hunk_lines(const ChangeRun& run, RunState* poll_run) {
  const ChangeSyntax syntax = change_syntax_for_path(run.path);
  // Both sides are read side by side, token by token, and the first
  // difference ends the comparison: neither side's tokens are held.
  TokenPoll poll(poll_run);
  SideStream removed_side(run.removed, syntax, run.context_before, run.context_after, &poll);
  SideStream added_side(run.added, syntax, run.context_before, run.context_after, &poll);
  SeparatorsDropped<SideStream> removed(removed_side, syntax);
  SeparatorsDropped<SideStream> added(added_side, syntax);
  for (;;) {
    Token a, b;
    const bool more_removed = removed.next(a);
    const bool more_added = added.next(b);
    if (more_removed != more_added) return false;
    if (!more_removed) break;
    if (a != b) return false;
  }
  // A run the poll stopped is not known to be layout only.
  if (poll.stopped() || removed_side.overflowed() || added_side.overflowed()) return false;
  return removed_side.imports() == added_side.imports() &&
         dense_ranks(removed_side.widths()) == dense_ranks(added_side.widths());
}

}  // namespace quorvel
