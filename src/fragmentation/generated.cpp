#include "fragmentation/generated.h"

#include <algorithm>

#include "languages/languages.h"
#include "resource/settings.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

// Compared case-sensitively with the end of the file name.
constexpr std::string_view kGeneratedSuffixes[] = {
    ".pb.go", "_pb2.py", "_pb2_grpc.py", ".pb.h", ".pb.cc", ".pb.swift", ".min.js", ".min.css", ".designer.cs", ".api",
};

// Compared with lower-cased path components.
constexpr std::string_view kGeneratedDirs[] = {
    "generated", "gen-java", "gen-go", "gen-py", "gen-cpp", "gen-swift", "__generated__", "autogen", "codegen",
};

// Looked for, in this order, in the lower-cased header.
constexpr std::string_view kHeaderMarkers[] = {
    "@generated",    "code generated",          "auto-generated",
    "this file is generated", "automatically generated", "auto generated",
};
constexpr std::string_view kAtGenerated = "@generated";

bool has_generated_name(std::string_view name) {
  for (std::string_view suffix : kGeneratedSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return (name.size() >= 11 && name.ends_with("_generated.")) ||
         (name.size() >= 15 && name.ends_with("OuterClass.java"));
}

bool has_generated_dir(std::string_view path) {
  for (std::string_view comp : split_every(path, '/')) {
    if (comp.empty()) continue;
    const std::string lower = to_lower(comp);
    if (std::find(std::begin(kGeneratedDirs), std::end(kGeneratedDirs), lower) != std::end(kGeneratedDirs)) return true;
  }
  return false;
}

bool has_header_marker(std::string_view text) {
  std::string header;
  bool first = true;
  for (std::string_view line : first_lines(text, content_settings().generated_marker_lines)) {
    if (!first) header.push_back('\n');
    header.append(line);
    first = false;
  }
  const std::string lower = to_lower(header);
  if (lower.find("do not edit") != std::string::npos && lower.find("generat") != std::string::npos) return true;
  for (std::string_view marker : kHeaderMarkers) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    if (marker == kAtGenerated) {
      // "@GeneratedValue" is an annotation, not a marker.
      const size_t next = at + marker.size();
      if (next < lower.size() && lower[next] >= 'a' && lower[next] <= 'z') continue;
    }
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> first_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (out.size() < n && start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool is_generated_file(std::string_view path, std::string_view text) {
  const std::string name = utf8_lossy(path_file_name(path).value_or(std::string_view()));
  if (has_generated_name(name)) return true;
  if (has_generated_dir(path)) return true;
  return has_header_marker(text);
}

}  // namespace quorvel
