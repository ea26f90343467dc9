#include "hook/markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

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
std::string temporary_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  std::string out = path;
  if (dot != std::string::npos && dot > slash + 1) {
    out.erase(dot + 1);
  } else {
    out += '.';
  }
  return out + "tmp" + std::to_string(::getpid());
}

}  // namespace

std::optional<std::string> marker_path(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos || name.find('\0') != name.npos) {
    return std::nullopt;
  }
  std::optional<std::string> dir = cache_dir();
  if (!dir) return std::nullopt;
  return *dir + "/seen/" + std::string(name);
}

bool marker_is_fresh(std::string_view name, uint64_t age_secs) {
  std::optional<std::string> path = marker_path(name);
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  if (modified > now) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
  return static_cast<uint64_t>(elapsed) < age_secs;
}

std::optional<std::string> read_fresh_marker(std::string_view name, uint64_t age_secs) {
  if (!marker_is_fresh(name, age_secs)) return std::nullopt;
  std::optional<std::string> path = marker_path(name);
  std::optional<std::string> text = path ? read_private_file(AT_FDCWD, *path, UINT64_MAX) : std::nullopt;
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
  std::optional<std::string> path = marker_path(name);
  if (!path) return;
  const std::string seen = path->substr(0, path->rfind('/'));
  ::mkdir(seen.c_str(), 0700);
  const std::string tmp = temporary_path(*path);
  if (!write_new_private_file(tmp, content)) return;
  if (::rename(tmp.c_str(), path->c_str()) != 0) ::unlink(tmp.c_str());
}

void write_review_marker(std::string_view name, std::string_view text, bool partial) {
  if (!partial) return write_marker(name, text);
  std::string content(kPartialPrefix);
  content.append(text);
  write_marker(name, content);
}

void remove_marker(std::string_view name) {
  if (std::optional<std::string> path = marker_path(name)) ::unlink(path->c_str());
}

uint32_t read_retry_count(std::string_view name) {
  std::optional<std::string> text = read_fresh_marker(name, kMarkerAge);
  if (!text) return 0;
  std::optional<uint64_t> n = parse_unsigned_decimal(trim_whitespace(*text));
  if (!n || *n > UINT32_MAX) return 0;
  return static_cast<uint32_t>(*n);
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
