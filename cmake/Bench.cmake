# Batch blob reader benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_cat_file`).
add_executable(quorvel_bench_cat_file EXCLUDE_FROM_ALL "${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_cat_file.cpp")
target_compile_options(quorvel_bench_cat_file PRIVATE -Wall -Wextra)
target_link_libraries(quorvel_bench_cat_file PRIVATE quorvel_engine)

# Graph-building benchmark: the edge stage and the fragment graph over a large
# directory, on all cores and on one. Part of the default build only with
# QUORVEL_BUILD_BENCH=ON; otherwise `cmake --build <dir> --target quorvel_bench_graph`.
option(QUORVEL_BUILD_BENCH "Build the benchmarks with the default target" OFF)
add_executable(quorvel_bench_graph "${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_graph.cpp")
target_compile_features(quorvel_bench_graph PRIVATE cxx_std_20)
target_compile_options(quorvel_bench_graph PRIVATE -Wall -Wextra)
target_link_libraries(quorvel_bench_graph PRIVATE quorvel_engine)
target_compile_definitions(quorvel_bench_graph PRIVATE QUORVEL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
if(NOT QUORVEL_BUILD_BENCH)
  set_target_properties(quorvel_bench_graph PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
