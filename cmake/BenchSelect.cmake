# Fragment selection benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_select`).
add_executable(quorvel_bench_select EXCLUDE_FROM_ALL "${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_select.cpp")
target_compile_options(quorvel_bench_select PRIVATE -Wall -Wextra)
target_link_libraries(quorvel_bench_select PRIVATE quorvel_engine)
