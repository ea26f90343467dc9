# Impact trimming benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_impact_trim`).
add_executable(quorvel_bench_impact_trim EXCLUDE_FROM_ALL "${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_impact_trim.cpp")
target_compile_options(quorvel_bench_impact_trim PRIVATE -Wall -Wextra)
target_link_libraries(quorvel_bench_impact_trim PRIVATE quorvel_engine)
