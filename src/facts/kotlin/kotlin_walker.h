#pragma once
// Turns one Kotlin syntax tree and its source text into `KotlinFacts`: the
// package and imports, the non-local declarations with their owners,
// signatures, visibility and arity, the supertypes of each type, the names
// bound inside code and every use of a name.
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "facts/kotlin/kotlin_facts.h"

namespace quorvel {

// Declarations inside more than this many enclosing types are not recorded:
// each declaration carries the names of all its enclosing types, so unbounded
// nesting would cost memory quadratic in the input.
inline constexpr size_t kKotlinMaxTypeNesting = 32;
// A declaration's signature text is read from at most this many bytes of its
// header (headers of nested declarations can contain one another).
inline constexpr uint64_t kKotlinMaxSignatureBytes = 4096;

// Visits every node of the tree once, depth first (a node before its
// children, children in source order), with an explicit stack, so no nesting
// depth reaches the call stack. Declarations end up sorted by start byte,
// then end byte descending; references by offset. Never fails.
KotlinFacts walk_kotlin_tree(TSNode root, std::string_view source);

}  // namespace quorvel
