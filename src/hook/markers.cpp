#include "hook/markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "hook/cache_dir.h"
#include "hook/fingerprint.h"
#include "hook/markers_internal.h"
#include "resource/env.h"
#include "util/private_files.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

constexpr std::string_view kPartialPrefix = "partial:";

// The temporary name of a marker being written: the extension replaced by
// "tmp" and the process id (appended when the name has no extension).
std::string temporary_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  std::string out = name;
  if (dot != std::string::npos && dot > 0) {
    out.erase(dot + 1);
  } else {
    out += '.';
  }
  return out + "tmp" + std::to_string(::getpid());
}

// A plain file name: never a way out of "seen".
bool is_marker_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == name.npos && name.find('\0') == name.npos;
}

// The "seen" directory below the checked cache directory, opened relative to
// it and checked as it is (made first when `create` is set); invalid without
// a cache directory or when it is refused.
UniqueFd open_seen_dir(bool create) {
  UniqueFd cache = open_cache_dir();
  if (!cache) return {};
  return open_private_dir(cache.get(), "seen", create);
}

// Whether the marker `name` in the open "seen" directory is fresh. Only a
// regular file of the user's own of at most kMarkerMaxBytes is a marker, as
// the open file shows it: a link (never followed), a FIFO (never waited
// on), a directory, another user's file or a larger one in its place is not.
bool is_fresh_at(int seen, const std::string& name, uint64_t age_secs) {
  struct stat st {};
  if (!open_private_file(seen, name, kMarkerMaxBytes, st)) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  if (modified > now) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
  return static_cast<uint64_t>(elapsed) < age_secs;
}

}  // namespace

std::optional<std::string> marker_path(std::string_view name) {
  if (!is_marker_name(name)) return std::nullopt;
  std::optional<std::string> dir = cache_dir();
  if (!dir) return std::nullopt;
  return *dir + "/seen/" + std::string(name);
}

bool marker_is_fresh(std::string_view name, uint64_t age_secs) {
  if (!is_marker_name(name)) return false;
  UniqueFd seen = open_seen_dir(false);
  return seen && is_fresh_at(seen.get(), std::string(name), age_secs);
}

std::optional<std::string> read_fresh_marker(std::string_view name, uint64_t age_secs) {
  if (!is_marker_name(name)) return std::nullopt;
  UniqueFd seen = open_seen_dir(false);
  const std::string file(name);
  if (!seen || !is_fresh_at(seen.get(), file, age_secs)) return std::nullopt;
  std::optional<std::string> text = read_private_file(seen.get(), file, kMarkerMaxBytes);
  if (!text || !is_valid_utf8(*text)) return std::string();
  return text;
}

std::optional<ReviewMarker> read_review_marker(std::string_view name, uint64_t age_secs) {
  std::optional<std::string> text = read_fresh_marker(name, age_secs);
  if (!text) return std::nullopt;
  if (text->starts_with(kPartialPrefix)) return ReviewMarker{text->substr(kPartialPrefix.size()), true};
  return ReviewMarker{std::move(*text), false};
}

void write_marker(std::string_view name, std::string_view content) {
  if (!is_marker_name(name)) return;
  UniqueFd seen = open_seen_dir(true);
  if (!seen) return;
  const std::string file(name);
  // Too large to be read back: no marker, rather than an older one.
  if (content.size() > kMarkerMaxBytes) {
    ::unlinkat(seen.get(), file.c_str(), 0);
    return;
  }
  const std::string tmp = temporary_name(file);
  if (!write_new_private_file(seen.get(), tmp, content)) return;
  if (::renameat(seen.get(), tmp.c_str(), seen.get(), file.c_str()) != 0) ::unlinkat(seen.get(), tmp.c_str(), 0);
}

void write_review_marker(std::string_view name, std::string_view text, bool partial) {
  if (!partial) return write_marker(name, text);
  std::string content(kPartialPrefix);
  content.append(text);
  write_marker(name, content);
}

void remove_marker(std::string_view name) {
  if (!is_marker_name(name)) return;
  if (UniqueFd seen = open_seen_dir(false)) ::unlinkat(seen.get(), std::string(name).c_str(), 0);
}

uint32_t read_retry_count(std::string_view name) {
  std::optional<std::string> text = read_fresh_marker(name, kMarkerAge);
  if (!text) return 0;
  const std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
  std::optional<uint64_t> n = parse_unsigned_decimal(trim_whitespace(first));
  if (!n || *n > UINT32_MAX) return 0;
  return static_cast<uint32_t>(*n);
}

void write_retry_count(std::string_view name, uint32_t count, std::string_view failure) {
  std::string content = std::to_string(count);
  if (!failure.empty()) content.append("\n").append(failure);
  write_marker(name, content);
}

std::optional<std::string> read_retry_failure(std::string_view name) {
  std::optional<std::string> text = read_fresh_marker(name, kMarkerAge);
  if (!text) return std::nullopt;
  const size_t line_end = text->find('\n');
  if (line_end == std::string::npos || line_end + 1 == text->size()) return std::nullopt;
  return text->substr(line_end + 1);
}

std::string safe_file_component(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out;
}

std::string session_scoped_name(std::string_view base, const std::optional<std::string>& session) {
  const std::string safe = safe_file_component(session ? std::string_view(*session) : std::string_view());
  std::string name(base);
  if (!safe.empty()) name.append(".").append(safe);
  return name;
}

std::string before_marker_name(std::string_view command, const std::optional<std::string>& session) {
  std::string bytes(command);
  bytes.push_back('\0');
  return session_scoped_name("before-" + fnv1a_hex(bytes), session);
}

std::variant<ReviewJob, std::string_view> prepare_review_job(std::string root, std::string range, HookTrigger trigger,
                                                             HookOutcome& outcome) {
  outcome.range = range;
  std::optional<std::string> fingerprint = snapshot_worktree(root, range);
  if (!fingerprint) return label::kClean;
  ReviewJob job{std::move(root),
                std::move(range),
                session_scoped_name("id-" + *fingerprint, outcome.session),
                session_scoped_name("rec-" + *fingerprint, outcome.session),
                session_scoped_name("try-" + *fingerprint, outcome.session),
                std::nullopt,
                std::move(trigger)};
  job.cached_review = read_review_marker(job.review_marker, kMarkerAge);
  if (!job.cached_review) job.cached_review = read_review_marker("id-" + *fingerprint, kImpactMarkerAge);
  return job;
}

}  // namespace quorvel::hook
