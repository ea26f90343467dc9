#include "hook/fingerprint.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory_resource>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "effective_config/effective_config.h"
#include "git/checks.h"
#include "git/diff.h"
#include "git/range.h"
#include "git/runner.h"
#include "hook/git_output.h"
#include "hook/records.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "util/stoppable_sort.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

struct ChangeEntry {
  std::string path;
  std::string mode;
  std::string oid;
};

bool needs_content_id(const std::string& oid) {
  return std::all_of(oid.begin(), oid.end(), [](char c) { return c == '0'; });  // also the empty id
}

std::string joined(std::string_view root, std::string_view path) {
  std::string out(root);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(path);
  return out;
}

// Each "-z --raw" record (":old new oldid newid status", path) as an entry.
std::vector<ChangeEntry> parse_raw_records(const std::vector<std::string>& fields) {
  std::vector<ChangeEntry> entries;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view record = fields[i];
    while (record.starts_with(':')) record.remove_prefix(1);
    const std::vector<std::string_view> parts = split_every(record, ' ');
    if (parts.size() != 5) continue;
    const std::string_view status = parts[4];
    entries.push_back(ChangeEntry{fields[i + 1], std::string(parts[1]),
                                  status.starts_with('D') ? std::string("deleted") : std::string(parts[3])});
  }
  return entries;
}

// The blob ids of `paths` as one "hash-object --stdin-paths" child computes
// them, in path order; none when any step fails.
std::optional<std::vector<std::string>> hash_paths(std::string_view root, const std::vector<std::string>& paths) {
  GitCommand cmd = git_command(root);
  cmd.arg("hash-object").arg("--stdin-paths");
  cmd.stdin_mode = ChildStream::Pipe;
  std::string input;
  for (const std::string& p : paths) input.append(p).append("\n");
  Result<GitOutput> out = run_git_output(cmd, StartFailure::Io, input);
  if (!out || !out->success() || out->stdout_over_cap) return std::nullopt;
  std::vector<std::string> ids;
  std::string_view text = out->stdout_data;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ids.emplace_back(line);
    text.remove_prefix(nl == text.npos ? text.size() : nl + 1);
  }
  if (ids.size() != paths.size()) return std::nullopt;
  return ids;
}

// The content id of a path git gave none: a submodule checkout's HEAD, or
// the size and modification time, or "missing".
std::string fallback_id(const std::string& full) {
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) {
    if (auto head = git_output_trimmed(full, {"rev-parse", "--verify", "--quiet", "HEAD"})) return "head-" + *head;
  }
  int64_t nanos = 0;
  if (st.st_mtim.tv_sec >= 0) nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return "stat-" + std::to_string(static_cast<uint64_t>(st.st_size)) + "-" + std::to_string(nanos);
}

bool is_regular_file(const std::string& full) {
  struct stat st {};
  return ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string fnv1a_hex(std::string_view bytes) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a64(bytes)));
  return std::string(buf, 16);
}

std::optional<std::string> snapshot_worktree(std::string_view root, std::string_view range) {
  // A hook call whose time is spent names no change: a fingerprint of part
  // of the change would name another one.
  if (!hook_time_left()) return std::nullopt;
  std::string left(range);
  std::optional<std::string> right;
  if (std::optional<SplitRange> split = split_diff_range(range)) {
    left = split->left;
    right = split->right;
  }
  // Revisions come from outside: never let one be read as an option.
  if (!validate_revision(left) || (right && !validate_revision(*right))) return std::nullopt;

  std::vector<std::string> args{"diff", "--raw", "-z", "--no-abbrev", "--no-renames", "--end-of-options", left};
  if (right) args.push_back(*right);
  args.push_back("--");
  Result<std::vector<std::string>> listed = run_git_nul_list(root, args);
  if (!listed) return std::nullopt;
  std::vector<ChangeEntry> entries = parse_raw_records(*listed);

  if (!right) {
    Result<std::vector<std::string>> untracked = run_git_nul_list(root, {"ls-files", "-o", "--exclude-standard", "-z"});
    if (untracked) {
      for (std::string& path : *untracked) entries.push_back(ChangeEntry{std::move(path), "100644", ""});
    }
  }

  std::vector<std::string> to_hash;
  uint64_t steps = 0;
  for (const ChangeEntry& e : entries) {
    if (run_should_stop_at(++steps, 4096, 0)) return std::nullopt;
    if (needs_content_id(e.oid) && e.mode != "160000" && is_regular_file(joined(root, e.path))) to_hash.push_back(e.path);
  }
  // Path (a view of to_hash's) -> blob id (kept in the arena): the table
  // lives in an arena, so that a call stopped on a huge change frees a few
  // large blocks, not one or two per file.
  Arena arena;
  auto& hashed = arena_table<std::pmr::unordered_map<std::string_view, std::string_view>>(arena);
  if (!to_hash.empty() && hook_time_left()) {
    if (auto ids = hash_paths(root, to_hash)) {
      for (size_t i = 0; i < to_hash.size(); ++i) hashed.emplace(to_hash[i], keep_text(arena, (*ids)[i]));
    }
  }
  for (ChangeEntry& e : entries) {
    if (!needs_content_id(e.oid)) continue;
    // Each entry may ask git about a submodule checkout.
    if (!hook_time_left()) return std::nullopt;
    auto it = hashed.find(e.path);
    e.oid = it != hashed.end() ? std::string(it->second) : fallback_id(joined(root, e.path));
  }
  // In pieces, each after a look at the hook's time.
  if (!sort_unless_stopped(
          entries,
          [](const ChangeEntry& a, const ChangeEntry& b) {
            return std::tie(a.path, a.mode, a.oid) < std::tie(b.path, b.mode, b.oid);
          },
          [] { return !hook_time_left(); }))
    return std::nullopt;

  std::string input;
  auto add = [&](std::string_view piece) {
    input.append(piece);
    input.push_back('\0');
  };
  add(kEngineVersion);
  if (!hook_time_left()) return std::nullopt;
  std::optional<std::string> top = show_toplevel(root);
  add(top ? utf8_lossy(*top) : utf8_lossy(root));
  add(git_output_trimmed(root, {"rev-parse", "--verify", "--quiet", left}).value_or(""));
  if (!hook_time_left()) return std::nullopt;
  for (const ChangeEntry& e : entries) {
    add(e.path);
    add(e.mode);
    add(e.oid);
  }
  return fnv1a_hex(input);
}

}  // namespace quorvel::hook
