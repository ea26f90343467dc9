#pragma once
// The test seams of source/file_text.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "source/file_text.h"

namespace quorvel {

// Drops a UTF-8 byte-order mark, decodes (replacing invalid sequences with
// U+FFFD, then lossy), and turns every CR LF into LF.
DecodedText decode_source_bytes(std::string_view bytes);

// Extensions (with their leading dot) of files that are never read as text.
const std::unordered_set<std::string>& binary_extensions();
// The lower-cased extension of the path's last component with a leading dot,
// or the empty text when it has none (".gitignore", "Makefile").
std::string lowercase_dotted_extension(std::string_view path);

}  // namespace quorvel
