#pragma once
// The test seams of edges/config_edges/build_system.h: functions that its
// source file defines for its own use, declared here for the tests and
// benchmarks that check them.
#include "edges/config_edges/build_system.h"

namespace quorvel {

// "CMakeLists.txt" exactly, or a name ending in ".cmake" (any case).
bool is_cmake_file(std::string_view path);
// A Makefile ("makefile", "gnumakefile", ".mk", ".mak", ".make", any case) or
// a CMake file.
bool is_build_file(std::string_view path);

// The files, directories and source names a build text refers to; a CMake file
// is read as CMake, any other path as a Makefile.
std::unordered_set<std::string> build_system_references(std::string_view path, std::string_view text);

}  // namespace quorvel
