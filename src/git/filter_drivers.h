#pragma once
// The filter drivers that a git child must not take from the repository.
//
// A filter driver is a program that git runs on file contents; a repository
// defines one in its own configuration and names it in its attributes. Every
// command therefore gets, through config entries of its environment (which
// outrank the repository's configuration), a fixed definition for every
// driver that the repository's own configuration defines and every driver
// that the attributes in play name (in-tree ".gitattributes" files, tracked
// or at the top, the git directory's "info/attributes", and the attributes
// file of the configuration, core.attributesFile or git's default in the
// user's configuration directory): the user's own definition (system, global
// or command-line configuration) when there is one, so that a driver such as
// LFS keeps working, else empty commands that are not required. The command
// is also given the attributes file that the lookup read, so that a
// configuration swapped between the lookup and the command must also swap
// an attributes file to name a new driver (or add a `process` to a driver
// that the user defines without one).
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

#include "util/error.h"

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

// What a command in one directory is given.
struct FilterPlan {
  // Config-defined first, in listing order, then those only the attributes
  // name, in reading order.
  std::vector<FilterDriver> drivers;
  // The attributes file of the configuration that the lookup read (as git
  // would read it: relative to the directory when relative), or "/dev/null"
  // when git reads none.
  std::string attributes_file;
  bool operator==(const FilterPlan&) const = default;
};

// The plan of the repository at `dir`. Cached per directory while every file
// it was read from (the configuration files, the index, the attributes
// files, the ".git" entries and the git directory's "commondir" that locate
// the repository; links and their targets alike) is unchanged and was
// already settled when it was read; a configuration with includes is read
// every time. A lookup whose files were not settled yet (a commit just
// rewrote the index) is kept for the thread's current run alone, on the same
// condition: the commands of one call then share it while its files keep
// their stamps, and the next run looks again.
Result<FilterPlan> repository_filter_plan(std::string_view dir);

// The names of repository_filter_plan, in order.
Result<std::vector<std::string>> repository_filter_drivers(std::string_view dir);

// Adds the config entries that give each driver its fixed definition and
// set the attributes file, after whatever entries the host's own environment
// carries.
void apply_filter_plan(GitCommand& cmd, const FilterPlan& plan);

// The most output a lookup command keeps (and the largest attributes file it
// reads): past it the lookup fails.
inline constexpr size_t kFilterLookupCap = size_t{16} << 20;
// The most drivers a command is given; a repository that names more fails.
inline constexpr size_t kMaxFilterDrivers = 4096;

// For tests and benchmarks: the number of lookups made so far (cache misses).
uint64_t filter_plan_lookups();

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
