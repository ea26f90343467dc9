# Impact trimming benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_impact_trim`).
quorvel_add_bench(impact_trim)
