#pragma once
// The test seams of git/cat_file.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "git/cat_file.h"

namespace quorvel {

// Reads one response record (header, body, terminator) of `cat-file --batch`.
// With a sink, a blob of any size is handed to it rather than kept (the
// response then holds its size only). With `keep_trees`, a tree within the
// blob cap is kept too (otherwise it reads as Missing).
BatchResponse read_batch_response(BatchOutput& out, const WaitContext& bound, const BodySink* sink = nullptr,
                                  bool keep_trees = false);

// The entries of a tree object's body whose ids are `id_bytes` long (20 for
// SHA-1, 32 for SHA-256), in stored order; none for a malformed body.
std::optional<std::vector<TreeObjectEntry>> parse_tree_object(std::string_view body, size_t id_bytes);

}  // namespace quorvel
