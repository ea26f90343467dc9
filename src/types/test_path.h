#pragma once
// The shared test-path rule: whether a repository path names a test file (a
// test directory component, a test word in the file stem, or a test affix).
#include <string_view>

namespace quorvel {

bool is_test_path(std::string_view path);

}  // namespace quorvel
