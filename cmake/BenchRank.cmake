# Ranking benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_rank`).
add_executable(quorvel_bench_rank EXCLUDE_FROM_ALL "${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_rank.cpp")
target_compile_options(quorvel_bench_rank PRIVATE -Wall -Wextra)
target_link_libraries(quorvel_bench_rank PRIVATE quorvel_engine)
