#pragma once
// The test seams of discovery/strategy.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "discovery/strategy.h"

namespace quorvel {

// Each member on the worker pool with the context's store installed as the
// thread's source-store override; one (paths, name) pair per member, in
// member order.
std::vector<std::pair<std::vector<std::string>, std::string_view>> run_member_strategies(
    const StrategyList& members, const DiscoveryContext& context);

}  // namespace quorvel
