#include "types/fragment.h"

#include <array>

namespace quorvel {

namespace {
constexpr std::array<std::string_view, kFragmentKindCount> kKindNames = {
    "function",           "class",           "struct",           "impl",
    "interface",          "enum",            "module",           "type",
    "variable",           "record",          "property",         "declaration",
    "definition",         "section",         "chunk",            "excerpt",
    "function_signature", "class_signature", "method_signature", "struct_signature",
    "interface_signature", "enum_signature",
};
}  // namespace

std::string_view fragment_kind_text(FragmentKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("chunk");
}

std::optional<FragmentKind> fragment_kind_from_text(std::string_view text) {
  for (size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == text) return static_cast<FragmentKind>(i);
  return std::nullopt;
}

bool is_changed_or_selected(const Fragment& f, const FragmentIdSet& first, const FragmentIdSet& second) {
  if (first.count(f.id)) return true;
  if (f.kind == FragmentKind::Excerpt) return true;
  return second.count(f.id) > 0;
}

}  // namespace quorvel
