/*
 * Decides whether a listed path may become a candidate. admit_candidate_file runs its tests in a
 * fixed order and stops at the first failure: place, file type, language or chart template,
 * exclusion, and size last. The language test goes by the path and reads the start of the file
 * only when the name has no extension. Exclusions are compared through a root-based key, so both
 * sides of the comparison have to be built with the same root.
 */
#include "candidate_files/candidate_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "fragmentation/path_key.h"
#include "languages/languages.h"
#include "resource/run_state.h"
#include "resource/settings.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/regular_file.h"
#include "util/text.h"

namespace quorvel {
namespace {

constexpr size_t kSniffBytes = 128;

// One read of at most `kSniffBytes` from the start of the file (a regular
// file only).
std::optional<std::string> read_head(const std::string& path) {
  struct stat st {};
  const UniqueFd fd = open_regular_file(path, st);
  if (!fd) return std::nullopt;
  char buf[kSniffBytes];
  ssize_t n;
  // A read broken off by a signal is tried again. An empty file gives an empty string, which
  // differs from the absent result of a failure.
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool known_language(std::string_view path) {
  const std::string text = utf8_lossy(path);
  if (language_for_path(text)) return true;
  // A name with an extension that names nothing is not sniffed.
  const auto name = path_file_name(text);
  if (name && file_name_extension(*name)) return false;
  // The file is opened by its original bytes, since the lossy text may no longer spell its name on
  // disk.
  auto head = read_head(std::string(path));
  if (!head) return false;
  return detect_language(text, utf8_lossy(*head)).has_value();
}

// A listed .tpl file that is Helm template text, checked on the file system.
bool chart_template_on_disk(std::string_view path, std::string_view root) {
  const std::optional<std::string> rel = path_below_root(root, path, LeadingDot::Dropped);
  if (!rel) return false;
  return is_chart_template_text(*rel, [&](const std::string& file) {
    std::error_code ec;
    // With the error code passed in, a file-system failure counts as "no such file" and does not
    // throw.
    return std::filesystem::is_regular_file(join_root(root, file), ec);
  });
}

}  // namespace

bool is_chart_template_text(std::string_view rel, const std::function<bool(const std::string&)>& exists) {
  const auto name = path_file_name(rel);
  const auto extension = name ? file_name_extension(*name) : std::nullopt;
  if (!extension || to_lower(*extension) != "tpl") return false;
  const std::vector<std::string_view> parts = split_every(rel, '/');
  // parts[k] is a directory on the way to the file, parts[0..k) its parent.
  constexpr size_t kLevels = 4;
  // k runs from the file's own directory outwards over at most four levels. For
  // "c/templates/a/_h.tpl" it visits "a", then "templates", and asks for "c/Chart.yaml". A
  // "templates" directory without a chart does not end the search.
  for (size_t k = parts.size() - 1; k-- > 0 && parts.size() - 1 - k <= kLevels;) {
    if (parts[k] != "templates") continue;
    std::string chart;
    for (size_t i = 0; i < k; ++i) chart.append(parts[i]).push_back('/');
    if (exists(chart + "Chart.yaml") || exists(chart + "chart.yaml")) return true;
  }
  return false;
}

void PathExclusions::add(std::string_view path) { keys_.insert(repo_path_key(root_, path)); }

bool PathExclusions::contains(std::string_view path) const {
  // The empty test saves building a key for each path when nothing is excluded.
  return !keys_.empty() && keys_.contains(repo_path_key(root_, path));
}

bool admit_candidate_file(std::string_view path, std::string_view root, const PathExclusions& excluded,
                          RunState& run) {
  namespace fs = std::filesystem;
  if (!path_inside_root(root, path)) return false;
  const fs::path fs_path{std::string(path)};
  std::error_code ec;
  // status follows symbolic links, so a link to a regular file passes.
  if (!fs::is_regular_file(fs::status(fs_path, ec)) || ec) return false;
  if (!known_language(path) && !chart_template_on_disk(path, root)) return false;
  if (excluded.contains(path)) return false;
  const uintmax_t size = fs::file_size(fs_path, ec);
  if (ec) return false;
  // A file of exactly the limit is admitted. Size is tested last so that a file rejected for
  // another reason is not recorded as too large.
  if (size <= default_limits().max_file_bytes) return true;
  run.note_limited_file(LimitReason::FileTooLarge, relative_to_root(root, path));
  return false;
}

}  // namespace quorvel
