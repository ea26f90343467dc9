# Batch blob reader benchmark: built on request only
# (`cmake --build <dir> --target quorvel_bench_cat_file`).
quorvel_add_bench(cat_file)

# Graph-building benchmark: the edge stage and the fragment graph over a large
# directory, on all cores and on one: built on request only
# (`cmake --build <dir> --target quorvel_bench_graph`).
quorvel_add_bench(graph)
