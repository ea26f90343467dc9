#pragma once
// Whole-file reads of work-tree files, which are outside input: regular files
// only (links followed), never blocking on a FIFO or a device, never keeping
// more than a cap.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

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

// The working-tree-encoding attribute of each of `rels` (paths relative to
// `dir`), as `git check-attr` reads the repository's attributes: the paths
// whose attribute names an encoding other than UTF-8, with that name. git
// converts such a file from that encoding to UTF-8 whenever it reads it from
// the work tree (an add, a diff of the work tree).
Result<std::map<std::string, std::string>> work_tree_encodings(std::string_view dir,
                                                               const std::vector<std::string>& rels);

// The bytes of a work-tree file whose working-tree encoding is `encoding`
// (not UTF-8), converted to UTF-8 as git converts them; none when git cannot
// convert them (bytes that the encoding cannot decode, a byte-order mark
// against git's rule for the encoding, an encoding git does not know): git
// then takes the bytes as they are, so that its diff calls a file of
// UTF-16 or UTF-32 binary.
std::optional<std::string> converted_from_work_tree_encoding(std::string_view encoding, std::string_view bytes);

// The bytes of the work-tree file at `path` as git takes them in: converted
// from the file's working-tree encoding to UTF-8, as git converts them. Only
// bytes that hold a NUL among their first bytes or are not valid UTF-8 are
// looked at (what such an encoding gives for ASCII text, UTF-16 or UTF-32
// say); the others, and those of a path without the attribute, outside a
// repository, or that the encoding cannot decode (git refuses them too), come
// back as they are.
std::string as_git_reads_work_tree(const std::string& path, std::string bytes);

}  // namespace quorvel
