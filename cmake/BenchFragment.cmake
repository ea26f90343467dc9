# Fragmenting throughput benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_fragment`).
add_executable(quorvel_bench_fragment EXCLUDE_FROM_ALL bench/bench_fragment.cpp)
target_link_libraries(quorvel_bench_fragment PRIVATE quorvel_engine)
target_compile_definitions(quorvel_bench_fragment PRIVATE QUORVEL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
