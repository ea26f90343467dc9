#pragma once
// The callers of one changed definition outside the change: its graph
// neighbours, the fragments that name it, the tests that take a pytest
// fixture as a parameter, and the Kotlin and Go call sites (with Kotlin
// overrides of an abstract function); each graded by the binding model or
// the reference classification, the rejected ones counted by reason.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/call_site.h"
#include "impact/index.h"

namespace quorvel {

// One kept caller candidate.
struct CandidateRecord {
  const Fragment* fragment = nullptr;
  double weight = 0.0;        // the graph edge's weight, 0 off the graph
  bool has_binding = false;   // graded by a binding (else matched by name only)
  BindingGrade grade = BindingGrade::None;  // Binds: resolved; Maybe: a candidate with a reason; None: a candidate
  std::optional<std::string> reason;
  uint8_t relation = 0;       // index into kRelationWords
  std::vector<uint32_t> sites;
  bool parameter = false;     // a pytest fixture taken as a parameter
};

struct CallerSearch {
  std::vector<CandidateRecord> records;
  std::map<std::string, uint64_t> rejections;  // reason word -> count
};

// Reason words of the caller search itself.
namespace caller_reason {
inline constexpr std::string_view kAmbiguousName = "ambiguous_name";
inline constexpr std::string_view kOwnBody = "own_body";
inline constexpr std::string_view kNotSemantic = "not_semantic";
inline constexpr std::string_view kNotForward = "not_forward";
inline constexpr std::string_view kUnknownFragment = "unknown_fragment";
inline constexpr std::string_view kInsideTheDiff = "inside_the_diff";
}  // namespace caller_reason

CallerSearch find_callers(ImpactIndex& index, const Fragment& definition, bool ambiguous);

// The fragments of the definition's own file (and of the conftest.py files
// under `directory`) whose function header takes the fixture as a
// parameter, with the header's line.
std::vector<std::pair<const Fragment*, uint32_t>> fixture_parameter_users(const ImpactIndex& index,
                                                                          const Fragment& definition,
                                                                          std::optional<std::string_view> directory,
                                                                          const FragmentIdSet& taken,
                                                                          std::string_view label);

// Whether the definition's leading decorators make it a pytest fixture.
bool is_pytest_fixture(std::string_view content);

}  // namespace quorvel
