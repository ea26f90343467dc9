#pragma once
// The one git query form the hook uses for its yes-or-no questions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::hook {

// The trimmed standard output of git in `dir`; none when git fails or prints
// nothing, and without running git once the hook's time is spent.
std::optional<std::string> git_output_trimmed(std::string_view dir, const std::vector<std::string>& args);
// The same, byte for byte as git printed it: output that is not valid UTF-8
// (a path, say) is not decoded, so it still names what git named.
std::optional<std::string> git_output_bytes_trimmed(std::string_view dir, const std::vector<std::string>& args);

}  // namespace quorvel::hook
