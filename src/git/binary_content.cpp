/*
 * Applies one NUL probe to content in memory or to the head of a work-tree file, whose path must
 * first resolve inside the root.
 */
#include "git/binary_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "git/diff_paths.h"
#include "util/regular_file.h"

namespace quorvel {

bool binary_head(std::string_view content) {
  const size_t n = std::min(content.size(), kBinaryProbeBytes);
  return n > 0 && std::memchr(content.data(), 0, n) != nullptr;
}

std::optional<bool> work_tree_file_is_binary(std::string_view root, std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  auto path = resolve_inside_root(root, rel);
  if (!path) return std::nullopt;
  struct stat st {};
  UniqueFd fd = open_regular_file(*path, st);
  if (!fd) return std::nullopt;
  // Strictly greater: a file of exactly 512 MiB is still probed.
  if (static_cast<uint64_t>(st.st_size) > kBigFileBytes) return true;
  std::string head(kBinaryProbeBytes, '\0');  // on the heap: a host may call from a small stack
  size_t got = 0;
  // One read may return less than asked, so short reads accumulate.
  while (got < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the unread zero fill, which would make a short text file look binary.
  head.resize(got);
  return binary_head(head);
}

}  // namespace quorvel
