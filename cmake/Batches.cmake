# The test build's two largest targets, the sanitized twin of the engine and
# the C++ tests, compile their sources in batches, one translation unit per
# batch: most of a source's compile time goes to the headers and templates it
# shares with the others, and a batch pays for them once. Neither is
# installed; the engine and the modules compile each source on its own.
#
# A source stays out of the batches when an internal name of its own (in an
# unnamed namespace, or a file-local alias) is one another source of its
# target defines too, since one batch would then hold both. A source added
# later that collides so fails the test build with a "redefinition" or an
# "ambiguous" error naming itself: add it to its list here.
set(QUORVEL_ENGINE_UNBATCHED
  src/edges/config_edges/cicd.cpp
  src/edges/config_edges/docker.cpp
  src/edges/config_edges/helm.cpp
  src/edges/config_edges/kubernetes.cpp
  src/edges/document/mod.cpp
  src/edges/semantic/dart.cpp
  src/edges/semantic/dotnet.cpp
  src/edges/semantic/go.cpp
  src/edges/semantic/javascript.cpp
  src/edges/semantic/jvm.cpp
  src/edges/semantic/nim.cpp
  src/edges/semantic/ruby.cpp
  src/edges/semantic/rust_lang.cpp
  src/edges/semantic/swift.cpp
  src/edges/semantic/tags.cpp
  src/edges/semantic/terraform.cpp
  src/edges/structural/testing.cpp
  src/facts/scala/scala_facts.cpp
  src/git/temp_objects.cpp
  src/hook/fingerprint.cpp
  src/hook/git_recognition.cpp
  src/hook/search_review.cpp
  src/impact/classify.cpp
  src/impact/line_rules.cpp
  src/impact/removed.cpp
  src/impact/rust_modules.cpp
  src/languages/languages.cpp
  src/sanitize/shell_assignments.cpp
  src/scoring/ego.cpp
  src/scoring/fusion.cpp
  # The generated vocabulary blob, the engine's one C file.
  "${QUORVEL_VOCAB_OBJECT_SOURCE}")
set(QUORVEL_CPP_TESTS_UNBATCHED
  tests/cpp/edges_fanout_bounds_test.cpp
  tests/cpp/edges_related_stop_test.cpp
  tests/cpp/edges_rust_test.cpp
  tests/cpp/edges_structural_test.cpp
  tests/cpp/git_hostile_repo_test.cpp
  tests/cpp/git_runner_test.cpp
  tests/cpp/graph_fragment_graph_test.cpp
  tests/cpp/parsers_lines_test.cpp
  tests/cpp/select_interval_test.cpp
  tests/cpp/select_passes_test.cpp
)

# Compiles the sources of `target` in batches of `size`, except `unbatched`.
function(quorvel_compile_in_batches target size)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
endfunction()
