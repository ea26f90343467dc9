# Fragment selection benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_select`).
quorvel_add_bench(select)
