# Fragmenting throughput benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_fragment`).
quorvel_add_bench(fragment)
