# Related-file resolution benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_related_files`).
quorvel_add_bench(related_files)
