#pragma once
// The source corpus the C++ benchmarks read from the machine: regular,
// non-empty UTF-8 text files without NUL bytes, up to a size cap, in path
// order, with paths relative to their root.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "types/shared_str.h"
#include "util/text.h"

namespace bench {

// The machine's Python standard library (the first /usr/lib/python3.*), or
// an empty text when there is none.
inline std::string python_stdlib_root() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("python3.", 0) == 0 && entry.is_directory()) return entry.path().string();
  }
  return std::string();
}

struct SourceFile {
  quorvel::SharedStr path;
  std::string content;
};

// The default corpus roots: the Python standard library, /usr/include and
// the project's node_modules (when installed).
inline std::vector<std::string> default_source_roots(const std::string& source_dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> roots;
  if (std::string stdlib = python_stdlib_root(); !stdlib.empty()) roots.push_back(std::move(stdlib));
  roots.push_back("/usr/include");
  const fs::path node_modules = fs::path(source_dir) / "node_modules";
  if (fs::exists(node_modules)) roots.push_back(node_modules.string());
  return roots;
}

inline std::vector<SourceFile> load_source_files(const std::vector<std::string>& roots, uint64_t max_bytes,
                                                 size_t max_files = std::numeric_limits<size_t>::max()) {
  namespace fs = std::filesystem;
  std::vector<SourceFile> files;
  for (const std::string& root : roots) {
    std::vector<fs::path> paths;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code status;
      if (!it->is_regular_file(status) || it->is_symlink(status)) continue;
      const uint64_t size = it->file_size(status);
      if (status || size == 0 || size > max_bytes) continue;
      paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
      if (files.size() >= max_files) return files;
      std::ifstream in(p, std::ios::binary);
      std::ostringstream buffer;
      buffer << in.rdbuf();
      std::string content = buffer.str();
      if (content.find('\0') != std::string::npos || !quorvel::is_valid_utf8(content)) continue;
      files.push_back({quorvel::make_shared_str(fs::relative(p, root).generic_string()), std::move(content)});
    }
  }
  return files;
}

}  // namespace bench
