#pragma once
// The per-user cache directory and its review markers: small files under
// "seen/" that remember which pending change was reviewed. The directory is
// the user's own (created 0700, owned by the user, writable by nobody else);
// markers are written 0600 through an exclusively created temporary file
// that is never a link, then renamed into place. Every operation fails
// silently: a marker that cannot be written or read only means more work.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// The cache directory: "$QUORVEL_CACHE_DIR/quorvel", else
// "$XDG_CACHE_HOME/quorvel", else "$HOME/.cache/quorvel" (the first variable
// that holds an absolute path; an empty or relative value counts as unset),
// else "${TMPDIR:-/tmp}/quorvel-$USER". A candidate is taken only when it is
// a directory (not a link) owned by the user, not writable by group or
// others, in which a probe file can be created and removed.
std::optional<std::string> cache_dir();

// Whether the directory exists or could be created, and is safe and
// writable as above.
bool ensure_private_dir(const std::string& dir);

// A marker name is one file name of letters, digits, '-', '_' and '.' (not
// starting with '.').
bool is_marker_name(std::string_view name);

// Replaces the marker's content atomically; nothing without a cache directory.
void write_marker(std::string_view name, std::string_view content);
// write_marker with "partial:" in front of the text when `partial` is set.
void write_review_marker(std::string_view name, std::string_view text, bool partial);
// The content of a marker written less than `max_age_secs` seconds ago.
std::optional<std::string> read_fresh_marker(std::string_view name, uint64_t max_age_secs);
// A fresh review marker as (text, partial).
std::optional<std::pair<std::string, bool>> read_review_marker(std::string_view name, uint64_t max_age_secs);

}  // namespace quorvel
