# Word-class benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_word_class`).
add_executable(quorvel_bench_word_class EXCLUDE_FROM_ALL bench/bench_word_class.cpp)
target_compile_options(quorvel_bench_word_class PRIVATE -Wall -Wextra)
target_link_libraries(quorvel_bench_word_class PRIVATE quorvel_engine)
target_compile_definitions(quorvel_bench_word_class PRIVATE QUORVEL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
