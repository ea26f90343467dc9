# Bare tree-sitter parse benchmark, the floor of the parse stage: built on
# request only (`cmake --build <dir> --target quorvel_bench_bare_parse`).
add_executable(quorvel_bench_bare_parse EXCLUDE_FROM_ALL "${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_bare_parse.cpp")
target_compile_options(quorvel_bench_bare_parse PRIVATE -Wall -Wextra)
target_link_libraries(quorvel_bench_bare_parse PRIVATE quorvel_engine)
