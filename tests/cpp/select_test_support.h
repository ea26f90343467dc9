/*
 * Builds a Fragment straight from its parts, so a selection test can choose the token count and
 * identifiers without parsing any source text.
 */
#pragma once
// Hand-made fragments for the selection tests.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "parsers/fragment_make.h"
#include "types/fragment.h"
#include "types/identifiers.h"

namespace quorvel::select_test {

inline Fragment make_fragment(std::string_view path, uint32_t start, uint32_t end, uint32_t tokens,
                              FragmentKind kind = FragmentKind::Function,
                              std::optional<std::string> label = std::nullopt,
                              std::initializer_list<const char*> identifiers = {}) {
  Fragment f;
  f.id = FragmentId::make(path, start, end);
  f.label = std::move(label);
  f.kind = kind;
  f.token_count = tokens;
  // The content is an empty text whatever the line range or token count says, so a test that reads
  // text needs another helper.
  f.content = make_shared_text(std::string());
  IdentifierSet ids;
  for (const char* i : identifiers) ids.insert(i);
  f.identifiers = std::make_shared<const IdentifierList>(ids);
  return f;
}

}  // namespace quorvel::select_test
