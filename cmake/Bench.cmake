# Benchmarks: built on request only (`cmake --build <dir> --target <name>`),
# never part of the default build or the test run.
add_executable(quorvel_bench_cat_file EXCLUDE_FROM_ALL bench/bench_cat_file.cpp)
target_link_libraries(quorvel_bench_cat_file PRIVATE quorvel_engine)
