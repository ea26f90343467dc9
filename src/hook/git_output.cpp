#include "hook/git_output.h"

#include "git/runner.h"
#include "hook/records.h"
#include "util/text.h"

namespace quorvel::hook {

std::optional<std::string> git_output_trimmed(std::string_view dir, const std::vector<std::string>& args) {
  if (!hook_time_left()) return std::nullopt;  // no git child once the hook's time is spent
  Result<std::string> out = run_git(dir, args);
  if (!out) return std::nullopt;
  std::string_view t = trim_whitespace(*out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace quorvel::hook
