#pragma once
// Lenient readers of QUORVEL_ environment variables: unset, non-UTF-8,
// malformed or out-of-range values fall back to the default; nothing fails.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

// An immutable copy of the process environment. The host may change the
// environment (os.environ[...] = ... frees the old strings and may move the
// array) while engine threads run without the interpreter lock, so those
// threads never read `environ` itself: the binding takes a snapshot while it
// still holds the lock, each time before it releases it, and the engine reads
// that. Without a host (the C++ tests) no snapshot exists and the readers
// below read the live environment.
class EnvSnapshot {
 public:
  // Copies the given "NAME=value" entries (a null-terminated array, as
  // `environ`); entries without '=' are kept for the child environment but
  // have no value.
  explicit EnvSnapshot(const char* const* entries);
  // Not copied or moved: the lookup holds views into the entries.
  EnvSnapshot(const EnvSnapshot&) = delete;
  EnvSnapshot& operator=(const EnvSnapshot&) = delete;

  // The entries in their original order.
  const std::vector<std::string>& entries() const { return entries_; }
  // The value of the first entry named `name`, as getenv finds it.
  std::optional<std::string_view> value(std::string_view name) const;

 private:
  std::vector<std::string> entries_;
  std::unordered_map<std::string_view, std::string_view> values_;  // views into entries_
};

// Takes a new snapshot when the live environment differs from the one the
// current snapshot was taken from (compared by the entry pointers, which
// setenv, putenv and unsetenv all change). Must be called by a thread that
// may read `environ`: the binding calls it at every entry from the host and
// again before it releases the interpreter lock for native work, both while
// it holds the lock. Out of memory, the previous snapshot stays.
void refresh_environment_snapshot() noexcept;

// The "NAME=value" entries of the current snapshot, or of the live
// environment when there is none: the base of a child process's environment.
std::vector<std::string> environment_entries();

// The raw value when set (in the snapshot, or the live environment when there
// is none), whatever its bytes.
std::optional<std::string> env_raw(const char* name);
// The raw value when set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// Whether the variable is set at all, whatever its value.
bool env_is_set(const char* name);
// Optional single '+' then digits, fitting 64 bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// The whole text as a decimal floating-point number: optional sign, digits
// with an optional fraction and exponent, or the words inf, infinity and nan
// (any case); no blanks. Non-finite results are returned as such.
std::optional<double> parse_float_text(std::string_view text);

// Finite and not below zero (-0 included), else the default.
double env_f64(const char* name, double def);
double env_unit_fraction(const char* name, double def);  // clamped to [0, 1]
double env_open_fraction(const char* name, double def);  // clamped to [0.0001, 0.9999]
uint64_t env_usize(const char* name, uint64_t def);       // 0 allowed
uint64_t env_usize_nonzero(const char* name, uint64_t def);  // 0 means unset
std::string env_string(const char* name, std::string_view def);

}  // namespace quorvel
