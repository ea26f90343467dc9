#include "hook/fingerprint.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

#include "effective_config/effective_config.h"
#include "git/checks.h"
#include "git/diff.h"
#include "git/git_text.h"
#include "git/range.h"
#include "git/runner.h"
#include "util/text.h"

namespace quorvel {
namespace {

struct ChangeEntry {
  std::string path;
  std::string mode;
  std::string oid;
};

bool needs_hash(const ChangeEntry& e) {
  return e.oid.empty() || e.oid.find_first_not_of('0') == std::string::npos;
}

std::string joined(std::string_view root, std::string_view path) { return std::string(root) + "/" + std::string(path); }

// Blob ids of the paths, in order, from one `git hash-object --stdin-paths`;
// none when any step fails.
std::optional<std::vector<std::string>> hash_paths(std::string_view root, const std::vector<std::string>& paths) {
  std::string input;
  for (const std::string& p : paths) {
    if (p.find('\n') != std::string::npos) return std::nullopt;
    input += p;
    input += '\n';
  }
  GitCommand cmd = git_command(root);
  cmd.add_args({"hash-object", "--stdin-paths"});
  cmd.stdin_mode = ChildStream::Pipe;
  Result<GitOutput> out = run_git_output(cmd, StartFailure::Io, input);
  if (!out || !out->success()) return std::nullopt;
  const std::string text = utf8_lossy(out->stdout_data);
  std::vector<std::string> ids;
  for (std::string_view line : split_lines(text)) ids.emplace_back(line);
  if (ids.size() != paths.size()) return std::nullopt;
  return ids;
}

std::string stat_form(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  int64_t nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (st.st_mtim.tv_sec < 0 || nanos < 0) nanos = 0;
  return "stat-" + std::to_string(st.st_size) + "-" + std::to_string(nanos);
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes, uint64_t hash) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<std::string> snapshot_worktree(std::string_view root, std::string_view range) {
  std::string left(range);
  std::optional<std::string> right;
  if (std::optional<SplitRange> split = split_diff_range(range)) {
    left = split->left;
    right = split->right;
  }
  if (!validate_revision(left) || (right && !validate_revision(*right))) return std::nullopt;

  std::vector<std::string> args = {"diff", "--raw", "-z", "--no-abbrev", "--no-renames", "--end-of-options", left};
  if (right) args.push_back(*right);
  args.emplace_back("--");
  Result<std::vector<std::string>> fields = run_git_nul_list(root, args);
  if (!fields) return std::nullopt;
  std::vector<ChangeEntry> entries;
  for (size_t i = 0; i + 1 < fields->size(); i += 2) {
    std::string_view record = (*fields)[i];
    while (!record.empty() && record[0] == ':') record.remove_prefix(1);
    const std::vector<std::string_view> parts = split_every(record, ' ');
    if (parts.size() != 5) continue;
    ChangeEntry e;
    e.path = (*fields)[i + 1];
    e.mode = std::string(parts[1]);
    e.oid = parts[4].starts_with('D') ? "deleted" : std::string(parts[3]);
    entries.push_back(std::move(e));
  }
  if (!right) {
    if (Result<std::vector<std::string>> untracked =
            run_git_nul_list(root, {"ls-files", "-o", "--exclude-standard", "-z"}))
      for (std::string& p : *untracked) entries.push_back({std::move(p), "100644", ""});
  }

  std::vector<std::string> to_hash;
  for (const ChangeEntry& e : entries) {
    struct stat st {};
    if (needs_hash(e) && e.mode != "160000" && ::stat(joined(root, e.path).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      to_hash.push_back(e.path);
  }
  std::optional<std::vector<std::string>> hashed;
  if (!to_hash.empty()) hashed = hash_paths(root, to_hash);
  size_t next_hashed = 0;
  for (ChangeEntry& e : entries) {
    if (!needs_hash(e)) continue;
    if (hashed && next_hashed < to_hash.size() && to_hash[next_hashed] == e.path) {
      e.oid = (*hashed)[next_hashed++];
      continue;
    }
    const std::string full = joined(root, e.path);
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      Result<std::string> head = run_git(full, {"rev-parse", "--verify", "--quiet", "HEAD"});
      if (head && !trim_whitespace(*head).empty()) {
        e.oid = "head-" + std::string(trim_whitespace(*head));
        continue;
      }
    }
    e.oid = stat_form(full);
  }
  std::sort(entries.begin(), entries.end(), [](const ChangeEntry& a, const ChangeEntry& b) {
    return std::tie(a.path, a.mode, a.oid) < std::tie(b.path, b.mode, b.oid);
  });

  const std::string toplevel = utf8_lossy(show_toplevel(root).value_or(std::string(root)));
  std::string base;
  if (Result<std::string> out = run_git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", left}))
    base = std::string(trim_whitespace(*out));

  uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&](std::string_view s) {
    hash = fnv1a64(s, hash);
    hash = fnv1a64(std::string_view("\0", 1), hash);
  };
  feed(kEngineVersion);
  feed(toplevel);
  feed(base);
  for (const ChangeEntry& e : entries) {
    feed(e.path);
    feed(e.mode);
    feed(e.oid);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(hex);
}

}  // namespace quorvel
