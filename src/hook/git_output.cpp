/*
 * Runs one git query within the hook's time budget and reduces it to a trimmed answer or none,
 * with a text form layered on the byte form that decodes only output that is not valid UTF-8.
 */
#include "hook/git_output.h"

#include "git/runner.h"
#include "hook/records.h"
#include "util/text.h"

namespace quorvel::hook {

std::optional<std::string> git_output_trimmed(std::string_view dir, const std::vector<std::string>& args) {
  std::optional<std::string> out = git_output_bytes_trimmed(dir, args);
  if (out && !is_valid_utf8(*out)) return utf8_lossy(*out);
  return out;
}

std::optional<std::string> git_output_bytes_trimmed(std::string_view dir, const std::vector<std::string>& args) {
  if (!hook_time_left()) return std::nullopt;  // no git child once the hook's time is spent
  GitCommand cmd = git_command(dir);
  cmd.add_args(args);
  Result<GitOutput> out = run_git_output(cmd, StartFailure::NotInstalledMessage);
  // A failed start, output past the cap and an unsuccessful exit all look alike to the caller.
  if (!out || out->stdout_over_cap || !out->success()) return std::nullopt;
  std::string_view t = trim_whitespace(out->stdout_data);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace quorvel::hook
