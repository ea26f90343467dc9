# Bare tree-sitter parse benchmark, the floor of the parse stage: built on
# request only (`cmake --build <dir> --target quorvel_bench_bare_parse`).
quorvel_add_bench(bare_parse)
