#pragma once
// The static type of what stands before a referenced Kotlin name, inferred
// shallowly from one file's facts: this, locals and parameters, properties of
// enclosing types and of the file, dotted property paths and call results.
// Gives up (none) where expressions, generics or flow analysis would be
// needed. `path` and `facts` are the file in which the expression is written.
#include <optional>
#include <string_view>
#include <vector>

#include "kotlin_bindings/kotlin_types.h"

namespace quorvel {

// The implicit receiver types at `offset`, innermost first; a nested class
// that is not `inner` hides the classes around it.
std::vector<KotlinTypeRef> kotlin_enclosing_types(std::string_view path, const std::vector<KotlinDeclaration>& declarations,
                                                  uint64_t offset);

std::optional<KotlinTypeRef> kotlin_receiver_type(KotlinFactsCache& cache, std::string_view path,
                                                  const KotlinFacts& facts, uint64_t offset, const KotlinReceiver& receiver);
std::optional<KotlinTypeRef> kotlin_call_result_type(KotlinFactsCache& cache, std::string_view path,
                                                     const KotlinFacts& facts, std::string_view callee, uint64_t offset);
std::optional<KotlinTypeRef> kotlin_member_type(KotlinFactsCache& cache, const KotlinTypeRef& owner,
                                                std::string_view name);
std::optional<KotlinTypeRef> kotlin_value_type(KotlinFactsCache& cache, std::string_view path, const KotlinFacts& facts,
                                               const std::optional<std::string>& declared_type,
                                               const std::optional<KotlinInitializerCall>& initializer, uint64_t offset);

// Nested initializer inferences (val a = b.make()) followed at most.
inline constexpr unsigned kKotlinMaxInferenceDepth = 3;

}  // namespace quorvel
