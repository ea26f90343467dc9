#pragma once
// The filter drivers that a git child must not take from the repository.
//
// A filter driver is a program that git runs on file contents; a repository
// defines one in its own configuration and names it in its attributes. Every
// command therefore gets, through config entries of its environment (which
// outrank the repository's configuration), a fixed definition for every
// driver that the repository's own configuration defines and every driver
// that the attributes in play name (in-tree ".gitattributes" files, tracked
// or at the top, and the git directory's "info/attributes"): the user's own
// definition (system, global or command-line configuration) when there is
// one, so that a driver such as LFS keeps working, else empty commands that
// are not required. A configuration swapped between the lookup and the
// command must therefore also swap the attributes to name a new driver (or
// add a `process` to a driver that the user defines without one).
//
// The lookup fails closed: when the configuration cannot be listed whole
// (git failed, timed out, was cancelled, or listed more than the lookup
// keeps) or an attributes file cannot be read whole, the command is not
// started and fails with that error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace quorvel {

struct GitCommand;

// One driver as a command gets it.
struct FilterDriver {
  std::string name;
  std::string clean, smudge;  // empty: no command
  // Empty: no command; none: left unset. Git lets a set `process` (even an
  // empty one) shadow `clean` and `smudge`, so it is left unset only for a
  // driver that the user defines without one and that the repository's
  // configuration gives none either.
  std::optional<std::string> process = std::string();
  std::string required = "false";
  bool operator==(const FilterDriver&) const = default;
};

// The drivers of the repository at `dir` (config-defined first, in listing
// order, then those only the attributes name, in reading order). Cached per
// directory while every file it was read from (the configuration files, the
// index, the attributes files, the ".git" entries that locate the
// repository; links and their targets alike) is unchanged and was already
// settled when it was read; a configuration with includes is read every time.
Result<std::vector<FilterDriver>> repository_filter_plan(std::string_view dir);

// The names of repository_filter_plan, in order.
Result<std::vector<std::string>> repository_filter_drivers(std::string_view dir);

// Adds the config entries that give each driver its fixed definition, after
// whatever entries the host's own environment carries.
void apply_filter_plan(GitCommand& cmd, const std::vector<FilterDriver>& drivers);

// The most output a lookup command keeps (and the largest attributes file it
// reads): past it the lookup fails.
inline constexpr size_t kFilterLookupCap = size_t{16} << 20;
// The most drivers a command is given; a repository that names more fails.
inline constexpr size_t kMaxFilterDrivers = 4096;

// For tests: how long a file must have stood unchanged before a lookup read
// from it may be cached (file times are coarse: a file rewritten within the
// same tick keeps its stamp). 2 s unless a test sets it.
class ScopedFilterCacheSettleTime {
 public:
  explicit ScopedFilterCacheSettleTime(int64_t nanoseconds);
  ~ScopedFilterCacheSettleTime();
  ScopedFilterCacheSettleTime(const ScopedFilterCacheSettleTime&) = delete;
  ScopedFilterCacheSettleTime& operator=(const ScopedFilterCacheSettleTime&) = delete;

 private:
  int64_t previous_;
};

}  // namespace quorvel
