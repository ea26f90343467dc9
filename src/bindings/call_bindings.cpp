#include "bindings/call_bindings.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "bindings/import_chain.h"
#include "bindings/js_imports.h"
#include "bindings/masked_text.h"
#include "bindings/receivers.h"
#include "git/git_text.h"
#include "util/text.h"

namespace quorvel {
namespace {

enum class Mention : uint8_t { Skip, Call, Reference };

constexpr size_t kMaxRememberedReceiver = 1024;

Mention classify(std::string_view line, size_t pos, size_t len) {
  const std::string_view rest = trim_leading_whitespace(line.substr(pos + len));
  if (rest.starts_with('=') && !rest.starts_with("==")) return Mention::Skip;  // an assignment (or an arrow)
  const bool bounded = (pos == 0 || !is_identifier_byte(static_cast<unsigned char>(line[pos - 1]))) &&
                       (pos + len >= line.size() || !is_identifier_byte(static_cast<unsigned char>(line[pos + len])));
  const std::string_view before = trim_trailing_whitespace(line.substr(0, pos));
  const bool after_keyword = before.ends_with("def") || before.ends_with("class") || before.ends_with("function");
  if (!bounded || after_keyword) return Mention::Skip;
  if (rest.starts_with('(') || rest.starts_with("?.(")) return Mention::Call;
  return Mention::Reference;
}

}  // namespace

CallSiteMatch resolve_call_bindings(BindingContext& ctx, const CallerScope& scope, const BindingTarget& target) {
  CallSiteMatch result;
  if (target.name.empty()) return result;

  // The target's name first, then the local names of imports that may stand
  // for it (named imports of it, and default imports).
  std::vector<std::string> names{target.name};
  if (!target.owner) {
    for (const auto& [local, binding] : collect_imports(ctx, scope.path)->bindings) {
      if (!binding.imported_name || local == target.name) continue;
      if (*binding.imported_name == target.name || *binding.imported_name == "default") names.push_back(local);
    }
  }
  const std::set<std::string> parameters = scope_parameter_names(scope.text);
  const SharedStr masked = masked_code_text(scope.path, scope.text);

  // Per name: whether a bare mention is shadowed, and its grade (both fixed
  // for the scope, so each is worked out once however often the name occurs).
  std::map<std::string, GradedBinding> bare_grades;
  auto bare_name_grade = [&](const std::string& name) {
    if (auto it = bare_grades.find(name); it != bare_grades.end()) return it->second;
    GradedBinding g = parameters.contains(name) || is_locally_rebound(scope.text, name)
                          ? GradedBinding::none()
                          : grade_name(ctx, scope.path, name, target.path, target.name);
    bare_grades.emplace(name, g);
    return g;
  };

  // Per receiver: its grade, which is fixed for the scope too (typing a
  // variable reads the whole scope, so every mention through it did). Long
  // receivers (a dotted chain of the name) are graded each time, not kept.
  std::map<std::string, GradedBinding, std::less<>> receiver_grades;
  auto receiver_grade = [&](const std::string& receiver) {
    if (auto it = receiver_grades.find(receiver); it != receiver_grades.end()) return it->second;
    const GradedBinding g = target.owner ? grade_receiver(ctx, scope, target, receiver)
                                         : grade_module_member(ctx, scope.path, receiver, target.path);
    if (receiver.size() <= kMaxRememberedReceiver) receiver_grades.emplace(receiver, g);
    return g;
  };

  const std::vector<std::string_view> lines = split_lines(*masked);
  const std::vector<bool> in_import = import_statement_lines(lines, starts_import_statement);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (in_import[i]) continue;
    const uint32_t line_number = scope.start_line + static_cast<uint32_t>(i);
    for (size_t n = 0; n < names.size(); ++n) {
      const std::string& name = names[n];
      const bool is_alias = n > 0;
      for (size_t pos = line.find(name); pos != std::string_view::npos; pos = line.find(name, pos + name.size())) {
        const Mention kind = classify(line, pos, name.size());
        if (kind == Mention::Skip) continue;
        const std::optional<std::string> receiver = call_receiver(line, pos);
        GradedBinding g;
        if (is_alias) {
          g = receiver || target.owner ? GradedBinding::none() : bare_name_grade(name);
        } else if (!target.owner) {
          if (!receiver) {
            g = bare_name_grade(name);
          } else if (receiver->empty() || *receiver == "self" || *receiver == "this" || *receiver == "cls") {
            g = GradedBinding::none();
          } else {
            g = receiver_grade(*receiver);
          }
        } else if (!receiver) {
          g = GradedBinding::none();
        } else if (receiver->empty() || *target.owner == kObjectLiteralOwner) {
          g = GradedBinding::maybe(binding_reason::kReceiverUnresolved);
        } else {
          g = receiver_grade(*receiver);
        }
        const bool is_reference = kind == Mention::Reference;
        if (g.grade == BindingGrade::None) continue;
        if (is_reference && g.grade == BindingGrade::Maybe && g.reason == binding_reason::kReceiverUnresolved) continue;
        merge_call_match(result, g, is_reference, line_number);
      }
    }
  }
  return result;
}

}  // namespace quorvel
