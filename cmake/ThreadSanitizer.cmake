# The ThreadSanitizer build of the C++ tests (QUORVEL_TSAN=ON, made by
# scripts/tsan in a build tree of its own). Every C++ file is instrumented and
# keeps its assertions (no NDEBUG, plus the standard library's checks); the C
# grammars and the tree-sitter runtime stay as they are (each parse runs on one
# thread). cmake/tsan_tbb.h and cmake/tsan_tbb.cpp let ThreadSanitizer see the
# synchronisation of the uninstrumented oneTBB library.
set(_tsan_wrapped
  _ZN3tbb6detail2r115call_itt_notifyEiPv
  _ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm
  _ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE
  _ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvm
  _ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fsanitize=thread;-O1;-g;-UNDEBUG;-D_GLIBCXX_ASSERTIONS>"
  "$<$<COMPILE_LANGUAGE:CXX>:-DTBB_USE_PROFILING_TOOLS=2;-include;${CMAKE_CURRENT_SOURCE_DIR}/cmake/tsan_tbb.h>")
add_link_options(-fsanitize=thread)
foreach(_symbol IN LISTS _tsan_wrapped)
  add_link_options("LINKER:--wrap=${_symbol}")
endforeach()
set(QUORVEL_TSAN_SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/cmake/tsan_tbb.cpp")
