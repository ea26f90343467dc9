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

// Joins each import statement's physical lines (open parentheses or a final
// backslash continue it) into one logical line.
std::vector<std::string> logical_import_lines(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> pending;
  long depth = 0;
  for (std::string_view raw : split_every(text, '\n')) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim_whitespace(raw);
    if (pending) {
      *pending += ' ';
      *pending += without_trailing_backslashes(line);
      depth += paren_balance(line);
      const bool continues = depth > 0 || (!line.empty() && line.back() == '\\');
      if (!continues) {
        out.push_back(std::move(*pending));
        pending.reset();
      }
      continue;
    }
    if (!line.starts_with("import ") && !line.starts_with("from ")) continue;
    depth = paren_balance(line);
    if (depth > 0 || line.back() == '\\') {
      pending.emplace(without_trailing_backslashes(line));
    } else {
      out.emplace_back(line);
    }
  }
  if (pending) out.push_back(std::move(*pending));
  return out;
}

void bind_statement(std::string_view statement, ImportBindings& result) {
  std::string flat(statement);
  std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '(' || c == ')'; }, ' ');
  const std::string_view line = trim_whitespace(flat);
  if (auto m = kPyFromImport->find(line)) {
    const std::string module(m->group(line, 1));
    for (std::string_view piece : split_every(m->group(line, 2), ',')) {
      const std::vector<std::string_view> words = split_whitespace(piece);
      if (words.size() == 1 && words[0] == "*") {
        result.star_modules.push_back(module);
      } else if (words.size() == 1) {
        result.bind(std::string(words[0]), module, std::string(words[0]));
      } else if (words.size() == 3 && words[1] == "as") {
        result.bind(std::string(words[2]), module, std::string(words[0]));
      }
    }
    return;
  }
  if (auto m = kPyImport->find(line)) {
    for (std::string_view piece : split_every(m->group(line, 1), ',')) {
      const std::vector<std::string_view> words = split_whitespace(piece);
      if (words.size() == 1) {
        const std::string head(words[0].substr(0, words[0].find('.')));
        result.bind(head, head, std::nullopt);
      } else if (words.size() == 3 && words[1] == "as") {
        result.bind(std::string(words[2]), std::string(words[0]), std::nullopt);
      }
    }
  }
}

}  // namespace

ImportBindings parse_python_imports(std::string_view text) {
  ImportBindings result;
  for (const std::string& statement : logical_import_lines(text)) bind_statement(statement, result);
  return result;
}

std::vector<std::string> python_import_statements(std::string_view text) { return logical_import_lines(text); }

}  // namespace quorvel
