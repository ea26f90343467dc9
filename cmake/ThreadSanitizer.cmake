# The ThreadSanitizer build of the C++ tests (QUORVEL_TSAN=ON, made by
# scripts/tsan in a build tree of its own). Every C++ file is instrumented and
# keeps its assertions (no NDEBUG, plus the standard library's checks); the C
# grammars and the tree-sitter runtime stay as they are (each parse runs on one
# thread). cmake/tsan_tbb.cpp lets ThreadSanitizer see the synchronisation of
# the uninstrumented oneTBB library: the library entry points below are
# wrapped, and TBB's headers announce their own hand-overs to it.
set(_tsan_wrapped
  _ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextE
  _ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextEt
  _ZN3tbb6detail2r17enqueueERNS0_2d14taskEPNS2_15task_arena_baseE
  _ZN3tbb6detail2r17enqueueERNS0_2d14taskERNS2_18task_group_contextEPNS2_15task_arena_baseE
  _ZN3tbb6detail2r16submitERNS0_2d14taskERNS2_18task_group_contextEPNS1_5arenaEm
  _ZN3tbb6detail2r17executeERNS0_2d115task_arena_baseERNS2_13delegate_baseE
  _ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_
  _ZN3tbb6detail2r14waitERNS0_2d112wait_contextERNS2_18task_group_contextE
  _ZN3tbb6detail2r115call_itt_notifyEiPv
  _ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm
  _ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE
  _ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvm
  _ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fsanitize=thread;-O1;-g;-UNDEBUG;-D_GLIBCXX_ASSERTIONS;-DTBB_USE_PROFILING_TOOLS=2>")
add_link_options(-fsanitize=thread)
foreach(_symbol IN LISTS _tsan_wrapped)
  add_link_options("LINKER:--wrap=${_symbol}")
endforeach()
set(QUORVEL_TSAN_SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/cmake/tsan_tbb.cpp")
