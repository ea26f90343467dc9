#pragma once
// The test seams of change_class/layout.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "change_class/layout.h"

namespace quorvel {

ChangeSyntax change_syntax_for_path(std::string_view path);

NormalizedSide normalize_run_side(const std::vector<std::string>& lines, const ChangeSyntax& syntax,
                                  const std::optional<std::string>& context_before,
                                  const std::optional<std::string>& context_after);

// Leading white space of a line: a tab counts 8, any other white space 1.
uint64_t indentation_width(std::string_view line);

std::vector<std::string> drop_separators(const std::vector<std::string>& tokens, const ChangeSyntax& syntax);
std::vector<std::string> canonical_import(const std::vector<std::string>& tokens, const ChangeSyntax& syntax);

}  // namespace quorvel
