#pragma once
// Whether a call inside a caller fragment really reaches a changed definition,
// per language (Kotlin, Go, Python and JavaScript/TypeScript), through the
// binding resolvers; and the structural questions about a definition among
// the fragments of its own file that the binding and the other impact steps
// ask: its enclosing type, whether it is a member, whether it sits in an
// object literal, its indentation and its first code line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/call_site.h"
#include "go_bindings/go_calls.h"
#include "impact/index.h"
#include "kotlin_bindings/kotlin_cache.h"

namespace quorvel {

// A changed Go definition with the byte and line range of its record.
struct GoDefinitionRef {
  GoTarget target;
  uint64_t start_byte = 0, end_byte = 0;
  uint32_t start_line = 0, end_line = 0;
};

// The relation kind of a match: 0 call, 1 reference (2, implementation, is
// given by the caller search itself).
inline uint8_t match_relation(const CallSiteMatch& m) { return m.reference_only ? 1 : 0; }

// Whether a pair that shares a binding model is graded by the text-based
// call-site walk (not the Kotlin or Go resolvers).
bool uses_text_binding(const Fragment& caller, const Fragment& definition);

// Ungraded (unmatched) when no call of `name` in the caller reaches the
// definition. Only for pairs that share a binding model.
CallSiteMatch resolve_call_site_binding(ImpactIndex& index, const Fragment& caller, const Fragment& definition,
                                        std::string_view name);

std::optional<KotlinTarget> kotlin_definition(ImpactIndex& index, const Fragment& definition);
std::optional<GoDefinitionRef> go_definition(ImpactIndex& index, const Fragment& definition);

// The narrowest class, struct or interface fragment holding F, else (for an
// indented F) the last one above it that is indented less.
const Fragment* enclosing_type(const Fragment& f, std::span<const Fragment* const> file_fragments);
bool is_member_definition(const Fragment& d, std::span<const Fragment* const> file_fragments);
bool in_object_literal(const Fragment& d, const Fragment& v);
// The text from its first line that is neither blank nor an "@" line.
std::string_view first_code_line(std::string_view text);

}  // namespace quorvel
