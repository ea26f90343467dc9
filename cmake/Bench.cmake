# Batch blob reader benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_cat_file`).
add_executable(quorvel_bench_cat_file EXCLUDE_FROM_ALL "${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_cat_file.cpp")
target_compile_options(quorvel_bench_cat_file PRIVATE -Wall -Wextra)
target_link_libraries(quorvel_bench_cat_file PRIVATE quorvel_engine)
