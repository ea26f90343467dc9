# Name-binding benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_bindings`).
add_executable(quorvel_bench_bindings EXCLUDE_FROM_ALL "${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_bindings.cpp")
target_compile_options(quorvel_bench_bindings PRIVATE -Wall -Wextra)
target_include_directories(quorvel_bench_bindings PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp")
target_compile_definitions(quorvel_bench_bindings PRIVATE QUORVEL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(quorvel_bench_bindings PRIVATE quorvel_engine)
