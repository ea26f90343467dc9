#include "bindings/call_site.h"

#include <algorithm>

#include "util/text.h"

namespace quorvel {

void merge_call_match(CallSiteMatch& match, const GradedBinding& mention, bool is_reference, uint32_t line) {
  if (match.grade == kGradeUngraded || mention.grade > match.grade) {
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

}  // namespace quorvel
