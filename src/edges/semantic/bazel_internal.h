#pragma once
// The test seams of edges/semantic/bazel.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/bazel.h"

namespace quorvel {

// "BUILD", "BUILD.bazel", "WORKSPACE", "WORKSPACE.bazel", or a ".bazel" or
// ".bzl" extension (any case).
bool is_bazel_file(std::string_view path);
// The package a label names: "//pkg/sub:target" and "@repo//pkg/sub:t" give
// "pkg/sub", "//pkg/sub" gives "pkg/sub"; "//:t", "@repo" and "/abs" none.
std::optional<std::string> bazel_label_package(std::string_view label);
// The lower-cased file name a load label names ("//tools:Defs.bzl" ->
// "defs.bzl").
std::string bazel_load_file_name(std::string_view label);
// The quoted file names of the `srcs` attributes (a `srcs =` line, and the
// lines of a list it opens up to the line that closes it).
std::unordered_set<std::string> bazel_srcs_strings(std::string_view text);

}  // namespace quorvel
