#include "git/work_tree_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "git/runner.h"

namespace quorvel {
namespace {

FileRead file_read(FileRead::Status status, std::string error = {}) {
  FileRead r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

// Missing files and non-directory components read as absent; every other
// error is a failure worth recording.
FileRead open_failure(int err) {
  if (err == ENOENT || err == ENOTDIR) return file_read(FileRead::Status::Absent);
  return file_read(FileRead::Status::Failed, os_error_text(err));
}

}  // namespace

FileRead read_regular_file(const std::string& path, uint64_t cap) {
  if (path.empty() || path.find('\0') != std::string::npos) return file_read(FileRead::Status::Absent);
  // Look before opening: opening a FIFO would wait for a writer, and opening
  // a device may act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return open_failure(errno);
  if (!S_ISREG(st.st_mode)) return file_read(FileRead::Status::Absent);
  if (static_cast<uint64_t>(st.st_size) > cap) return file_read(FileRead::Status::TooLarge);

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return open_failure(errno);
  UniqueFd owned(fd);
  // The path may have been replaced since the look: judge what was opened.
  if (::fstat(fd, &st) != 0) return file_read(FileRead::Status::Failed, os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return file_read(FileRead::Status::Absent);

  // Read at most cap + 1 bytes, whatever the size said: a file that grows
  // while it is read is still bounded.
  uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  FileRead r;
  r.status = FileRead::Status::Ok;
  r.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), cap)) + 1);
  std::vector<char> buf(65536);  // on the heap: the frame stays small
  while (r.bytes.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - r.bytes.size()));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n > 0) {
      r.bytes.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return file_read(FileRead::Status::Failed, os_error_text(errno));
  }
  if (r.bytes.size() > cap) return file_read(FileRead::Status::TooLarge);
  return r;
}

}  // namespace quorvel
