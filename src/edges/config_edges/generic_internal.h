#pragma once
// The test seams of edges/config_edges/generic.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "edges/config_edges/generic.h"

namespace quorvel {

// The nine configuration extensions and ".env".
const std::unordered_set<std::string_view>& config_key_file_extensions();
// The 55 words never searched for in code.
const std::unordered_set<std::string_view>& config_key_stop_words();

// Whether the lower-cased extension is a configuration extension.
bool is_config_file(std::string_view path);
// Whether the lower-cased extension is a source-code extension.
bool is_code_file(std::string_view path);

// The keys a text of a configuration format defines, by the pattern of the
// format of `extension` (lower-cased, with its dot); any other extension
// gives an empty map.
ConfigKeyMap extract_config_keys(std::string_view extension, std::string_view text);

}  // namespace quorvel
