#pragma once
// The test seams of edges/semantic/clojure.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/clojure.h"

namespace quorvel {

// ".clj", ".cljs", ".cljc" or ".edn", compared lower-cased.
bool is_clojure_path(std::string_view path);
// The namespaces of the first vector after each :require (and the last
// segment of each) and :use, and the words of the first vector after each
// :import.
CaptureSet clojure_required_namespaces(std::string_view text);

}  // namespace quorvel
