# Related-file resolution benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_related_files`).
add_executable(quorvel_bench_related_files EXCLUDE_FROM_ALL bench/bench_related_files.cpp)
target_compile_options(quorvel_bench_related_files PRIVATE -Wall -Wextra)
target_link_libraries(quorvel_bench_related_files PRIVATE quorvel_engine)
target_compile_definitions(quorvel_bench_related_files PRIVATE QUORVEL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
