#pragma once
// Signature texts of definitions and the backward-compatibility test of a
// change: a definition whose change only adds fields or parameters that have
// defaults keeps its existing call sites valid.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impact/index.h"

namespace quorvel {

// White-space runs collapsed to one space, trimmed.
std::string collapse_whitespace(std::string_view text);

// The signature lines of a definition: from its first code line (blank and
// "@" lines skipped), lines up to the first "=>" or "{" (kept with it), or
// up to a line ending in ":" or ";", at most 12; joined with "\n".
std::string signature_lines(std::string_view text);

struct SplitSignature {
  std::string head;
  std::vector<std::string> parameters;
  std::string tail;  // from the closing parenthesis on
  bool operator==(const SplitSignature&) const = default;
};

// Whether every hunk that overlaps the definition only adds parameters or
// fields with defaults (false without an overlapping hunk).
bool is_compatible_change(const Fragment& definition, const std::vector<const ImpactHunk*>& hunks);

}  // namespace quorvel
