#pragma once
// Whole-file reads of work-tree files, which are outside input: regular files
// only (links followed), never blocking on a FIFO or a device, never keeping
// more than a cap.
#include <cstdint>
#include <string>

namespace quorvel {

// Whole-file read of the working tree that takes regular files only (links
// followed), never blocks on a FIFO or a device, and keeps at most `cap`
// bytes.
struct FileRead {
  enum class Status : uint8_t {
    Ok,
    Absent,    // missing, a non-directory component, or not a regular file
    TooLarge,  // more than `cap` bytes
    Failed,    // any other failure (permission denied, I/O error)
  };
  Status status = Status::Absent;
  std::string bytes;
  std::string error;  // the operating system's text, for Failed
};
FileRead read_regular_file(const std::string& path, uint64_t cap);

}  // namespace quorvel
