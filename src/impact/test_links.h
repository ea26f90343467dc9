#pragma once
// Which test statically reaches a fragment (directly, or through at most two
// call hops up the fragment graph, every hop checked to be a real call), and
// which framework annotation or decorator registers a definition so that the
// framework, not a test, reaches it.
#include <optional>
#include <string>
#include <string_view>

#include "impact/index.h"

namespace quorvel {

// The number of call hops the graph search climbs.
inline constexpr int kTestLinkHops = 2;

// Memoised per fragment id in the index, found and not found alike.
std::optional<TestLink> find_test_links(ImpactIndex& index, const Fragment& fragment);
// A test file that calls the fragment itself (or the fragment's own file when
// it is a test).
std::optional<std::string> find_direct_test(ImpactIndex& index, const Fragment& fragment);
// The strict test that a candidate really calls a target.
bool calls_definition(ImpactIndex& index, const Fragment& candidate, const Fragment& target);

// The registering annotation (JVM files, from a fixed table and only when
// the file imports it from a framework package) or decorator (other files,
// any but the well-known non-registering ones; the enclosing type's when the
// definition has none); none when nothing registers it.
std::optional<std::string> framework_registration(ImpactIndex& index, const Fragment& definition);

}  // namespace quorvel
