#include "bindings/call_site.h"

#include <algorithm>

#include "util/text.h"

namespace quorvel {

void merge_call_match(CallSiteMatch& match, const GradedBinding& mention, bool is_reference, uint32_t line) {
  if (match.grade == BindingGrade::Ungraded || mention.grade > match.grade) {
    match.grade = mention.grade;
    match.reason = mention.reason;
    match.lines.assign(1, line);
    match.reference_only = is_reference;
    return;
  }
  if (mention.grade < match.grade) return;
  if (!is_reference) match.reference_only = false;
  if (std::find(match.lines.begin(), match.lines.end(), line) == match.lines.end()) match.lines.push_back(line);
}

BindingLanguage binding_language(std::string_view path) {
  // The last component, ignoring trailing '/' and "." components.
  std::string_view name;
  while (!path.empty()) {
    const size_t slash = path.rfind('/');
    name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (!name.empty() && name != ".") break;
    name = {};
  }
  if (name.empty() || name == "..") return BindingLanguage::Other;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return BindingLanguage::Other;
  const std::string ext = to_lower_ascii(name.substr(dot + 1));
  if (ext == "py" || ext == "pyi") return BindingLanguage::Python;
  static constexpr std::string_view kScript[] = {"js", "ts", "jsx", "tsx", "mjs", "cjs", "mts", "cts"};
  if (std::find(std::begin(kScript), std::end(kScript), ext) != std::end(kScript)) return BindingLanguage::JavaScript;
  return BindingLanguage::Other;
}

bool starts_import_statement(std::string_view line) {
  const std::string_view t = trim_leading_whitespace(line);
  if (trim_whitespace(t).size() < 5) return false;
  if (t.starts_with("import ") || t.starts_with("from ")) return true;
  return t.starts_with("export ") && t.find(" from ") != std::string_view::npos;
}

namespace {

// Opened minus closed brackets of one line, outside quotes.
int bracket_balance(std::string_view line) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '{' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ')' || c == ']') {
      --depth;
    }
  }
  return depth;
}

// Whether a line opens a parenthesis other than that of a require call.
bool calls_something(std::string_view line) {
  constexpr std::string_view kRequire = "require";
  for (size_t at = line.find('('); at != std::string_view::npos; at = line.find('(', at + 1))
    if (at < kRequire.size() || line.substr(at - kRequire.size(), kRequire.size()) != kRequire) return true;
  return false;
}

// A list whose statement is an import only when its end says so: a
// re-export ("} from './m';") or a destructured require ("} = require('m');").
bool opens_name_list(std::string_view line) {
  const std::string_view t = trim_leading_whitespace(line);
  for (std::string_view p : {"export {", "export type {", "const {", "let {", "var {"})
    if (t.starts_with(p)) return true;
  return false;
}

}  // namespace

std::vector<bool> import_statement_lines(const std::vector<std::string_view>& lines,
                                         bool (*starts)(std::string_view line)) {
  const size_t n = lines.size();
  std::vector<bool> in_import(n, false);
  // depth[k]: the brackets open before line k. A statement opened on line i
  // closes on line m - 1 for the first m > i with depth[m] <= depth[i].
  std::vector<int64_t> depth(n + 1, 0);
  for (size_t k = 0; k < n; ++k) depth[k + 1] = depth[k] + bracket_balance(lines[k]);
  std::vector<size_t> closes_before(n + 1, SIZE_MAX);
  std::vector<size_t> stack;
  for (size_t k = n + 1; k-- > 0;) {
    while (!stack.empty() && depth[stack.back()] > depth[k]) stack.pop_back();
    if (!stack.empty()) closes_before[k] = stack.back();
    stack.push_back(k);
  }
  // next_call[k]: the first line from k on that calls something.
  std::vector<size_t> next_call(n + 1, n);
  for (size_t k = n; k-- > 0;) next_call[k] = calls_something(lines[k]) ? k : next_call[k + 1];

  for (size_t i = 0; i < n; ++i) {
    const bool first = starts(lines[i]);
    if (!first && !opens_name_list(lines[i])) continue;
    // A list of names calls nothing: a call before the close ends the statement on its first line.
    const bool multi_line = depth[i + 1] > depth[i] && closes_before[i] != SIZE_MAX &&
                            next_call[i + 1] >= closes_before[i];
    if (!multi_line) {
      in_import[i] = first;
      continue;
    }
    const size_t last = closes_before[i] - 1;
    std::string statement;
    for (size_t j = i; j <= last; ++j) {
      if (j > i) statement += ' ';
      statement += lines[j];
    }
    if (starts(statement))
      std::fill(in_import.begin() + static_cast<ptrdiff_t>(i), in_import.begin() + static_cast<ptrdiff_t>(last) + 1,
                true);
    else
      in_import[i] = first;
    i = last;
  }
  return in_import;
}

}  // namespace quorvel
