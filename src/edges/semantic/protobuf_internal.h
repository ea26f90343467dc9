#pragma once
// The test seams of edges/semantic/protobuf.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/protobuf.h"

namespace quorvel {

// Whether the extension, lower-cased, is ".proto".
bool is_proto_path(std::string_view path);

ProtoTypeReferences proto_type_references(std::string_view text);

}  // namespace quorvel
