#pragma once
// Fragments that substitute for others: excerpts that shrink a changed
// fragment to its leading lines, and the upgrades that put a fragment's
// representative (or the fragment) in the place of its substitute.
#include <cstdint>
#include <optional>
#include <string_view>

#include "interval/core_select.h"

namespace quorvel {

// The tail of every elided excerpt's content.
inline constexpr std::string_view kElisionTail = "more lines of this change]";

// f's leading lines while their tokens (each line's count + 1) stay within
// `limit` (the first line always), with an elision line for the rest; none
// when f's content has no line or when the excerpt counts more than `cap`
// tokens. No text is counted past the limit or the cap, however long its
// line; none either once the thread's run stops during a count (a long
// line's count looks at it).
std::optional<Fragment> build_excerpt(const Fragment& f, uint32_t limit, uint32_t cap = UINT32_MAX);

// For each core fragment of tier `tier` that is not selected while its
// alternative or its excerpt is, puts its representative into the selection
// when the budget allows.
void upgrade_substitutes(uint8_t tier, const CoreInputs& in, SelectionState& state);

}  // namespace quorvel
