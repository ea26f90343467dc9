# Parse memory against the per-parse budget over real files: built on request
# only (`cmake --build <dir> --target quorvel_bench_parse_memory`).
quorvel_add_bench(parse_memory)
