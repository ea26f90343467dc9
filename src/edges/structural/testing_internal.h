#pragma once
// The test seams of edges/structural/testing.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/structural/testing.h"

namespace quorvel {

// `is_test_path`, or a ".t" extension (any case).
bool is_test_file(std::string_view path);
// The lower-cased stem of the file a test file's stem is named after, or none.
std::optional<std::string> test_subject_name(std::string_view stem);
// The lower-cased test-file stems that a source file with the lower-cased stem
// `source_stem` and extension `extension` looks for, in order.
std::vector<std::string> candidate_test_stems(std::string_view source_stem, std::string_view extension);

}  // namespace quorvel
