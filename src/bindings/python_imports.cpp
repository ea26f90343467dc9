#include "bindings/python_imports.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "util/regex.h"
#include "util/text.h"

namespace quorvel {
namespace {

const LazyRegex kPyImport("^import\\s+(.+)$");
const LazyRegex kPyFromImport("^from\\s+([.\\w]+)\\s+import\\s+(.+)$");

long paren_balance(std::string_view line) {
  return static_cast<long>(std::count(line.begin(), line.end(), '(')) -
         static_cast<long>(std::count(line.begin(), line.end(), ')'));
}

std::string_view without_trailing_backslashes(std::string_view line) {
  while (!line.empty() && line.back() == '\\') line.remove_suffix(1);
  return line;
}

// The code of one physical line: its "\r" ending and "#" comment dropped
// (an import statement holds no string a "#" could stand in), trimmed.
std::string_view code_of(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return trim_whitespace(raw.substr(0, raw.find('#')));
}

// The keyword `import` or `from` followed by Python's white space.
bool starts_statement(std::string_view code) {
  for (std::string_view keyword : {std::string_view("import"), std::string_view("from")}) {
    if (code.size() > keyword.size() && code.starts_with(keyword)) {
      const char next = code[keyword.size()];
      if (next == ' ' || next == '\t' || next == '\f') return true;
    }
  }
  return false;
}

// Whether a physical line surely starts no statement, seen from its first
// byte after blanks alone: printable ASCII that begins neither keyword (a
// comment included). Any other byte (white space the full trim would pass
// over, or the lead byte of a longer character) leaves the line to be read
// whole. Most lines of a text are passed over this way.
bool starts_no_statement(std::string_view raw) {
  size_t first = 0;
  while (first < raw.size() && (raw[first] == ' ' || raw[first] == '\t')) ++first;
  if (first == raw.size()) return true;
  const unsigned char c = static_cast<unsigned char>(raw[first]);
  return c > 0x20 && c < 0x7f && c != 'i' && c != 'f';
}

// Joins each statement's physical lines (open parentheses or a final
// backslash continue it) into one logical line.
std::vector<std::string> logical_import_lines(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> pending;
  long depth = 0;
  auto handle = [&](std::string_view raw) {
    const std::string_view line = code_of(raw);
    if (pending) {
      *pending += ' ';
      *pending += without_trailing_backslashes(line);
      depth += paren_balance(line);
      const bool continues = depth > 0 || (!line.empty() && line.back() == '\\');
      if (!continues) {
        out.push_back(std::move(*pending));
        pending.reset();
      }
      return;
    }
    if (!starts_statement(line)) return;
    depth = paren_balance(line);
    if (depth > 0 || line.back() == '\\') {
      pending.emplace(without_trailing_backslashes(line));
    } else {
      out.emplace_back(line);
    }
  };
  // Every piece between line feeds, the last one too (empty after a final
  // line feed).
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    const std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (pending || !starts_no_statement(raw)) handle(raw);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (pending) out.push_back(std::move(*pending));
  return out;
}

std::optional<PythonImportStatement> take_apart(std::string_view statement) {
  std::string flat(statement);
  std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '(' || c == ')' || c == '\\'; }, ' ');
  const std::string_view line = trim_whitespace(flat);
  PythonImportStatement out;
  std::string_view names;
  if (auto m = kPyFromImport->find(line)) {
    out.from_module.emplace(m->group(line, 1));
    names = m->group(line, 2);
  } else if (auto i = kPyImport->find(line)) {
    names = i->group(line, 1);
  } else {
    return std::nullopt;
  }
  for (std::string_view piece : split_every(names, ',')) {
    const std::vector<std::string_view> words = split_whitespace(piece);
    out.pieces.emplace_back(words.begin(), words.end());
  }
  return out;
}

}  // namespace

std::vector<PythonImportStatement> python_import_statements(std::string_view text) {
  std::vector<PythonImportStatement> out;
  for (const std::string& joined : logical_import_lines(text)) {
    // "import os; import sys": each statement after a ";" is read apart.
    for (std::string_view piece : split_every(joined, ';')) {
      const std::string_view statement = trim_whitespace(piece);
      if (!starts_statement(statement)) continue;
      if (auto parts = take_apart(statement)) out.push_back(std::move(*parts));
    }
  }
  return out;
}

ImportBindings python_import_bindings(std::span<const PythonImportStatement> statements) {
  ImportBindings result;
  for (const PythonImportStatement& s : statements) {
    for (const std::vector<std::string>& words : s.pieces) {
      const bool aliased = words.size() == 3 && words[1] == "as";
      if (s.from_module) {
        if (words.size() == 1 && words[0] == "*") {
          result.star_modules.push_back(*s.from_module);
        } else if (words.size() == 1) {
          result.bind(words[0], *s.from_module, words[0]);
        } else if (aliased) {
          result.bind(words[2], *s.from_module, words[0]);
        }
      } else if (words.size() == 1) {
        const std::string head = words[0].substr(0, words[0].find('.'));
        result.bind(head, head, std::nullopt);
      } else if (aliased) {
        result.bind(words[2], words[0], std::nullopt);
      }
    }
  }
  return result;
}

ImportBindings parse_python_imports(std::string_view text) {
  return python_import_bindings(python_import_statements(text));
}

}  // namespace quorvel
