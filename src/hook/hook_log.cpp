/*
 * Formats one hook call as a single line of blank-separated fields and appends it to the log in
 * the cache directory. Rotation comes before the append, so the new line lands in the fresh file,
 * and both work relative to the same directory descriptor.
 */
#include "hook/hook_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "hook/cache_dir.h"
#include "hook/hook_log_internal.h"
#include "hook/markers.h"
#include "util/private_files.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

std::string log_field(const std::optional<std::string>& value, bool last) {
  if (!value || value->empty()) return "-";
  // Decoded first, so the loop steps through valid UTF-8 whatever bytes the value held.
  const std::string text = utf8_lossy(*value);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    // The two line separators are named because they are not control characters. A blank becomes
    // "?" except in the last field: "a b" is written as "a?b" in the middle of the line.
    const bool breaks = is_control_cp(cp) || cp == 0x2028 || cp == 0x2029 || (!last && is_whitespace_cp(cp));
    if (breaks) {
      out += '?';
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out;
}

}  // namespace

std::string hook_log_line(uint64_t epoch_secs, const HookOutcome& outcome, bool post, std::string_view label,
                          uint64_t elapsed_ms) {
  // An absent session and one that reduces to nothing both end up as "-".
  std::string session = outcome.session ? safe_file_component(*outcome.session) : std::string();
  std::string line = std::to_string(epoch_secs);
  line.append(" ").append(session.empty() ? "-" : session);
  line.append(" ").append(post ? "PostToolUse" : "PreToolUse");
  line.append(" ").append(log_field(outcome.kind, false));
  line.append(" ").append(log_field(outcome.range, false));
  line.append(" ").append(log_field(std::string(label), false));
  line.append(" ").append(std::to_string(elapsed_ms)).append("ms");
  // Kept last because a path may contain blanks, which would shift any field after it.
  line.append(" ").append(log_field(outcome.root, true));
  line.append("\n");
  return line;
}

void write_hook_log(const HookOutcome& outcome, bool post, std::string_view label, uint64_t elapsed_ms) {
  UniqueFd dir = open_cache_dir();
  if (!dir) return;
  // Rotation needs a regular file strictly larger than the limit; exactly 4194304 bytes still gets
  // another line. The rename replaces an earlier "hook.log.1", so one old log is kept.
  struct stat st {};
  // A link in the log's place is never followed, only refused below.
  if (::fstatat(dir.get(), "hook.log", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kHookLogRotateBytes) {
    ::renameat(dir.get(), "hook.log", dir.get(), "hook.log.1");
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before the epoch is logged as 0, since a negative count would wrap to a huge
  // unsigned number.
  append_private_file(dir.get(), "hook.log",
                      hook_log_line(secs > 0 ? static_cast<uint64_t>(secs) : 0, outcome, post, label, elapsed_ms));
}

}  // namespace quorvel::hook
