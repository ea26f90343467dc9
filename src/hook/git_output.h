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

}  // namespace quorvel::hook
