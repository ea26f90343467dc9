# Ranking benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_rank`).
quorvel_add_bench(rank)
