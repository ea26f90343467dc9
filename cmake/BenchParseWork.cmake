# Parse work against the per-parse budget of work over real files: built on
# request only (`cmake --build <dir> --target quorvel_bench_parse_work`).
quorvel_add_bench(parse_work)
