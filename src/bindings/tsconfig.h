#pragma once
// The `baseUrl` and `paths` settings of tsconfig/jsconfig files, read with
// comments and trailing commas tolerated and their relative `extends` chains
// followed (at most 8 levels deep, which also ends cycles).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvel {

class RunState;
class SourceStore;

struct PathMapping {
  std::string pattern;               // a key of `paths`
  std::vector<std::string> targets;  // its string targets, in order
  bool operator==(const PathMapping&) const = default;
};

struct TsConfigPaths {
  std::vector<PathMapping> mappings;    // in file order: the order breaks ties
  std::optional<std::string> base_url;  // repository-relative directory
  std::optional<std::string> paths_dir;  // the directory of the file whose `paths` apply
  // The file was read and parsed and every `extends` entry was followed to a
  // complete result.
  bool complete = false;
};

inline constexpr uint8_t kTsConfigMaxExtendsDepth = 8;

// What loads over one file set share. A file's settings at a depth depend on
// nothing else, so `extends` lists that name the same files again (or each
// other) cost one load per file and depth instead of one per path through
// the chains. `run`, when set, is looked at before each file is read and each
// `extends` entry followed: once it is stopped nothing more is read and what
// was not read leaves its result incomplete.
struct TsConfigMemo {
  std::map<std::pair<std::string, uint8_t>, TsConfigPaths> results;
  RunState* run = nullptr;
};

// Never fails: an unreadable, non-UTF-8 or malformed file gives no settings
// and `complete` false. `config_path` is repository-relative; callers pass
// depth 0. The second form shares `memo` between calls over one file set.
TsConfigPaths load_tsconfig_paths(SourceStore* store, std::string_view root,
                                  const std::unordered_set<std::string>& files, std::string_view config_path,
                                  uint8_t depth = 0);
TsConfigPaths load_tsconfig_paths(SourceStore* store, std::string_view root,
                                  const std::unordered_set<std::string>& files, std::string_view config_path,
                                  uint8_t depth, TsConfigMemo& memo);

struct PatternMatch {
  std::string captured;
  uint64_t score = 0;  // the literal prefix length; the largest value for an exact pattern
  const std::vector<std::string>* targets = nullptr;
};

// `specifier` against one `paths` pattern: "prefix*suffix" captures what lies
// between; a pattern without '*' must equal the specifier.
std::optional<PatternMatch> match_path_pattern(std::string_view specifier, const PathMapping& mapping);

}  // namespace quorvel
