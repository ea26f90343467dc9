# Word-class benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_word_class`).
quorvel_add_bench(word_class)
