#pragma once
// The per-node steps of the Kotlin facts walker that record names bound inside
// code (local declarations, parameters, loop, catch and lambda variables, each
// with the byte range where it is visible) and every use of a name (calls,
// value and member accesses, type references, callable references) with what
// stands before it.
//
// Every step is given the node, its ancestors and the source text, and
// appends to the facts under construction.
#include <tree_sitter/api.h>

#include <cstddef>
#include <string_view>

#include "facts/kotlin/kotlin_facts.h"
#include "facts/kotlin/kotlin_nodes.h"

namespace quorvel {

// Longest dotted receiver chain recorded as a path; a longer chain is an
// unknown receiver (each member use of a chain stores its own path, so an
// unbounded chain would cost quadratic memory).
inline constexpr size_t kKotlinMaxReceiverPath = 32;

// A declaration inside code (a node with a declaration kind for which the
// locality rule holds) as a local binding.
void kotlin_record_local_declaration(TSNode node, const KotlinAncestors& ancestors, std::string_view source,
                                     KotlinFacts& facts);
// Parameters, lambda parameters, for-loop variables and catch parameters.
void kotlin_binding_step(TSNode node, const KotlinAncestors& ancestors, std::string_view source, KotlinFacts& facts);
// Uses of names.
void kotlin_reference_step(TSNode node, const KotlinAncestors& ancestors, std::string_view source,
                           KotlinFacts& facts);

}  // namespace quorvel
