# Name-binding benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_bindings`).
quorvel_add_bench(bindings)
