# The C++ tests on an AddressSanitizer and UndefinedBehaviorSanitizer build of
# the engine, registered with ctest as cpp_unit_tests_sanitized.
#
# Only the engine is compiled again: the test objects are the ones linked into
# quorvel_cpp_tests, and the grammars and the tree-sitter runtime are the
# uninstrumented libraries of the release build (generated tables, and the
# time to compile them twice). The engine objects come first on the link line,
# so the instrumented copy of every inline function the engine uses is the one
# kept. Assertions stay on (no NDEBUG), with the standard library's own checks
# of indices and preconditions.
#
# Left out of UndefinedBehaviorSanitizer, as they double the compile time of
# every translation unit: `null` (AddressSanitizer reports a dereference of a
# null pointer on its own) and `alignment` (x86-64 reads misaligned data
# correctly; the engine reads no structure out of a byte buffer).
set(QUORVEL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize=null,alignment
  -fno-sanitize-recover=all -fno-omit-frame-pointer)

add_library(quorvel_engine_sanitized OBJECT ${QUORVEL_ENGINE_SOURCES} ${QUORVEL_VOCAB_OBJECT_SOURCE})
target_include_directories(quorvel_engine_sanitized PRIVATE ${QUORVEL_ENGINE_INCLUDES})
target_compile_options(quorvel_engine_sanitized PRIVATE ${QUORVEL_WARNINGS}
  -O1 -UNDEBUG -D_GLIBCXX_ASSERTIONS ${QUORVEL_SANITIZE_FLAGS})
target_link_libraries(quorvel_engine_sanitized PRIVATE ${QUORVEL_ENGINE_DEPENDENCIES})
target_precompile_headers(quorvel_engine_sanitized PRIVATE ${QUORVEL_ENGINE_PCH})
quorvel_compile_in_batches(quorvel_engine_sanitized 16 ${QUORVEL_ENGINE_UNBATCHED})

add_executable(quorvel_cpp_tests_sanitized
  $<TARGET_OBJECTS:quorvel_engine_sanitized> $<TARGET_OBJECTS:quorvel_cpp_test_objects>)
target_link_options(quorvel_cpp_tests_sanitized PRIVATE ${QUORVEL_SANITIZE_FLAGS})
target_link_libraries(quorvel_cpp_tests_sanitized PRIVATE ${QUORVEL_ENGINE_DEPENDENCIES}
  GTest::gtest GTest::gtest_main)

# Tests that cannot run under AddressSanitizer, each with its reason.
set(QUORVEL_SANITIZE_EXCLUDED
  # Sets RLIMIT_AS in a child: AddressSanitizer's shadow memory and allocator
  # reserve terabytes of address space, which the limit cannot hold.
  ParseMemory.UnderAnAddressSpaceLimitTheParseFailsAndTheProcessGoesOn
  # Checks what the C library's allocator keeps mapped for reuse:
  # AddressSanitizer allocates with its own.
  ParseMemory.MemoryTheCLibraryKeepsForReuseIsNotCountedAsUsed
  # Compares the arenas' count with the C library's own (mallinfo2), which
  # AddressSanitizer's allocator does not keep.
  TsAllocator/TsAllocatorTaken.*
  # Measures what a coverage report holds with mallinfo2 (as above).
  CoreRunStateReportMemory.*
)
list(JOIN QUORVEL_SANITIZE_EXCLUDED ":" _excluded)
add_test(NAME cpp_unit_tests_sanitized
  COMMAND quorvel_cpp_tests_sanitized --gtest_brief=1 "--gtest_filter=-${_excluded}")
# Any report fails the test.
set_tests_properties(cpp_unit_tests_sanitized PROPERTIES TIMEOUT 1500
  ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_string_checks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
