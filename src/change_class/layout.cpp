#include "change_class/layout.h"

#include <algorithm>
#include <initializer_list>

#include "change_class/layout_internal.h"
#include "git/git_text.h"
#include "util/paths.h"
#include "util/text.h"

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

bool is_word_cp(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
           cp == '$';
  }
  return is_alphanumeric_cp(cp);
}

// A token that begins with a letter, a digit or '_' (a name, a number).
bool begins_with_name_char(std::string_view token) {
  if (token.empty()) return false;
  size_t pos = 0;
  char32_t cp = next_code_point(token, pos);
  return cp == '_' || (cp < 0x80 ? ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'))
                                 : is_alphanumeric_cp(cp));
}

bool is_open_bracket(std::string_view t) { return t == "(" || t == "[" || t == "{"; }
bool is_close_bracket(std::string_view t) { return t == ")" || t == "]" || t == "}"; }

// Splits one line into tokens, carrying the block-comment flag across lines.
std::vector<std::string> tokenize_line(std::string_view line, const ChangeSyntax& syntax, bool& in_block_comment) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  char32_t prev = 0;  // the previous code point of the line (0 at its start)
  bool at_line_start = true;
  auto peek = [&](size_t at) -> char32_t {
    if (at >= line.size()) return 0;
    size_t p = at;
    return next_code_point(line, p);
  };
  while (pos < line.size()) {
    size_t start = pos;
    char32_t cp = next_code_point(line, pos);
    bool first = at_line_start;
    at_line_start = false;
    char32_t before = prev;
    prev = cp;
    if (in_block_comment) {
      if (cp == '*' && peek(pos) == '/') {
        ++pos;
        in_block_comment = false;
        prev = '/';
      }
      continue;
    }
    if (is_whitespace_cp(cp)) continue;
    if (syntax.c_comments && cp == '/') {
      char32_t next = peek(pos);
      if (next == '/') break;
      if (next == '*') {
        ++pos;
        in_block_comment = true;
        prev = '*';
        continue;
      }
    }
    if (cp == '#' && syntax.hash_comments &&
        (syntax.hash_anywhere || first || is_whitespace_cp(before) || before == ';')) {
      break;
    }
    if (cp == '"' || cp == '\'' || cp == '`') {
      char open = static_cast<char>(cp);
      char token_quote = open;
      if (open == '\'' && !syntax.quotes_distinct) token_quote = '"';
      std::string token(1, token_quote);
      while (pos < line.size()) {
        char c = line[pos];
        if (c == '\\') {
          size_t esc_start = pos;
          ++pos;
          if (pos < line.size()) next_code_point(line, pos);
          token.append(line.substr(esc_start, pos - esc_start));
          continue;
        }
        if (c == open) {
          ++pos;
          break;
        }
        size_t cstart = pos;
        next_code_point(line, pos);
        token.append(line.substr(cstart, pos - cstart));
      }
      token.push_back(token_quote);
      tokens.push_back(std::move(token));
      prev = cp;
      continue;
    }
    if (is_word_cp(cp)) {
      size_t end = pos;
      while (end < line.size()) {
        size_t p = end;
        char32_t c = next_code_point(line, p);
        if (!is_word_cp(c)) break;
        end = p;
      }
      tokens.emplace_back(line.substr(start, end - start));
      pos = end;
      continue;
    }
    tokens.emplace_back(line.substr(start, pos - start));
  }
  return tokens;
}

bool is_import_start(const std::vector<std::string>& tokens) {
  const std::string& first = tokens.front();
  if (first == "#") return tokens.size() > 1 && tokens[1] == "include";
  if (first == "use" || first == "from" || first == "import" || first == "require") return true;
  if (first == "export") return std::find(tokens.begin(), tokens.end(), "from") != tokens.end();
  return false;
}

// A continuation may follow only when the code so far does not end a
// statement or a block.
bool stream_allows_continuation(const std::vector<std::string>& code) {
  if (code.empty()) return false;
  const std::string& last = code.back();
  return last != ";" && last != "{" && last != "}";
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
  struct Open {
    uint64_t commas = 0;
    bool grouping = false;
  };
  std::vector<Open> stack;
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (is_open_bracket(t)) {
      bool grouping = false;
      if (t == "(") {
        grouping = i == 0 || (tokens[i - 1] != ")" && tokens[i - 1] != "]" && !begins_with_name_char(tokens[i - 1]));
      }
      stack.push_back({0, grouping});
    } else if (is_close_bracket(t)) {
      if (!stack.empty()) stack.pop_back();
    } else if (t == ",") {
      if (!stack.empty()) ++stack.back().commas;
      if (i + 1 < tokens.size() && is_close_bracket(tokens[i + 1])) {
        bool tuple = syntax.one_element_tuples && !stack.empty() && stack.back().grouping &&
                     stack.back().commas == 1;
        if (!tuple) continue;
      }
    } else if (t == ";" && !syntax.semicolons_significant) {
      continue;
    }
    out.push_back(t);
  }
  return out;
}

std::vector<std::string> canonical_import(const std::vector<std::string>& statement, const ChangeSyntax& syntax) {
  std::vector<std::string> tokens = drop_separators(statement, syntax);
  auto brace = std::find(tokens.begin(), tokens.end(), "{");
  size_t start;
  if (brace != tokens.end()) {
    start = static_cast<size_t>(brace - tokens.begin());
  } else {
    auto import = std::find(tokens.begin(), tokens.end(), "import");
    if (import == tokens.end()) return tokens;
    start = static_cast<size_t>(import - tokens.begin()) + 1;
  }
  size_t end = start;
  while (end < tokens.size() && tokens[end] != "}") ++end;
  std::vector<std::string> members;
  for (size_t i = start; i < end; ++i) {
    const std::string& t = tokens[i];
    if (t == "(" || t == ")" || t == "," || t == "{") continue;
    members.push_back(t);
  }
  std::stable_sort(members.begin(), members.end());
  std::vector<std::string> out(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(start));
  out.insert(out.end(), members.begin(), members.end());
  out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(end), tokens.end());
  return out;
}

NormalizedSide normalize_run_side(const std::vector<std::string>& lines, const ChangeSyntax& syntax,
                                  const std::optional<std::string>& context_before,
                                  const std::optional<std::string>& context_after) {
  NormalizedSide side;
  bool in_block_comment = false;
  std::optional<std::string> docstring;  // the open docstring's delimiter
  bool header = false;
  int64_t depth = 0;
  bool in_import = false;
  std::vector<std::string> statement;
  std::vector<std::string> code;
  std::vector<uint64_t> widths;

  if (context_before) {
    std::string_view trimmed = trim_whitespace(*context_before);
    header = starts_header(trimmed);
    if (syntax.indentation_significant && !trimmed.empty()) widths.push_back(indentation_width(*context_before));
  }

  auto finish_import = [&] {
    side.imports.push_back(canonical_import(statement, syntax));
    statement.clear();
    depth = 0;
    in_import = false;
  };

  for (const std::string& line : lines) {
    if (syntax.python) {
      if (docstring) {
        if (line.find(*docstring) != std::string::npos) docstring.reset();
        continue;
      }
      if (header) {
        std::string_view stripped = trim_leading_whitespace(line);
        if (stripped.size() > 2 && (stripped.starts_with("\"\"\"") || stripped.starts_with("'''"))) {
          std::string delimiter(stripped.substr(0, 3));
          header = false;
          if (stripped.substr(3).find(delimiter) == std::string_view::npos) docstring = std::move(delimiter);
          continue;
        }
      }
    }

    std::vector<std::string> tokens = tokenize_line(line, syntax, in_block_comment);
    if (tokens.empty()) continue;

    header = (tokens.front() == "def" || tokens.front() == "class" || tokens.front() == "async") &&
             tokens.back() == ":";

    bool continuation = false;
    if (depth == 0) {
      if (syntax.indentation_significant) widths.push_back(indentation_width(line));
      if (syntax.js_asi) {
        const std::string& first = tokens.front();
        continuation = (first == "(" || first == "[" || first.starts_with("`")) && stream_allows_continuation(code);
      }
      if (is_import_start(tokens)) in_import = true;
    }

    for (const std::string& t : tokens) {
      if (t == "(" || t == "[" || t == "{") {
        ++depth;
      } else if (t == ")" || t == "]" || t == "}") {
        --depth;
      }
    }

    if (!in_import) {
      if (continuation) code.emplace_back(kContinues);
      code.insert(code.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
    } else {
      statement.insert(statement.end(), std::make_move_iterator(tokens.begin()),
                       std::make_move_iterator(tokens.end()));
      if (depth <= 0) finish_import();
    }
  }

  if (!statement.empty()) finish_import();

  if (syntax.js_asi && context_after) {
    std::string_view trimmed = trim_whitespace(*context_after);
    if ((trimmed.starts_with("(") || trimmed.starts_with("[") || trimmed.starts_with("`")) &&
        stream_allows_continuation(code)) {
      code.emplace_back(kContinues);
    }
  }

  std::stable_sort(side.imports.begin(), side.imports.end());
  side.tokens = drop_separators(code, syntax);
  side.indent_ranks = dense_ranks(widths);
  return side;
}

bool classify_hunk_lines(const ChangeRun& run) {
  ChangeSyntax syntax = change_syntax_for_path(run.path);
  NormalizedSide removed = normalize_run_side(run.removed, syntax, run.context_before, run.context_after);
  NormalizedSide added = normalize_run_side(run.added, syntax, run.context_before, run.context_after);
  return removed == added;
}

}  // namespace quorvel
