# The tree-sitter C runtime, from the pinned npm package's vendored sources.
set(QUORVEL_TS_LIB "${QUORVEL_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib")
if(NOT EXISTS "${QUORVEL_TS_LIB}/src/lib.c")
  message(FATAL_ERROR "tree-sitter runtime sources not found under ${QUORVEL_TS_LIB}")
endif()
add_library(quorvel_treesitter STATIC "${QUORVEL_TS_LIB}/src/lib.c")
target_include_directories(quorvel_treesitter
  PUBLIC "${QUORVEL_TS_LIB}/include"
  PRIVATE "${QUORVEL_TS_LIB}/src")
target_compile_definitions(quorvel_treesitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
# The engine's allocator throws out of tree-sitter when memory runs out
# (src/parsers/ts_alloc.h): the C code needs unwind tables for that.
target_compile_options(quorvel_treesitter PRIVATE -O2 -w -fexceptions)
# The scanner guard copies grammars and wraps their lexer, with the runtime's
# own definitions of both.
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/src/parsers/scan_guard.cpp"
  PROPERTIES INCLUDE_DIRECTORIES "${QUORVEL_TS_LIB}/src")
