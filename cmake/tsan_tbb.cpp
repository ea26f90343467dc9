// Linked into the ThreadSanitizer build only (see cmake/tsan_tbb.h): calls
// from instrumented code into the oneTBB library are wrapped (ld --wrap) so
// that ThreadSanitizer sees the synchronisation the library performs.
#include <cstddef>

#include <oneapi/tbb/detail/_small_object_pool.h>
#include <oneapi/tbb/profiling.h>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

namespace d1 = tbb::detail::d1;

// tbb::detail::r1::call_itt_notify(int, void*): the headers' announcements.
extern "C" void __real__ZN3tbb6detail2r115call_itt_notifyEiPv(int type, void* addr);
extern "C" void __wrap__ZN3tbb6detail2r115call_itt_notifyEiPv(int type, void* addr) {
  if (type == d1::releasing) __tsan_release(addr);
  if (type == d1::acquired) __tsan_acquire(addr);
  __real__ZN3tbb6detail2r115call_itt_notifyEiPv(type, addr);
}

// The small-object pool recycles task memory between threads without going
// through malloc and free; the pool's own synchronisation orders the last use
// of a block before its next one, so a block released here is acquired by the
// allocation that hands it out again.
extern "C" void* __real__ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm(d1::small_object_pool*&,
                                                                                   std::size_t);
extern "C" void* __wrap__ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm(d1::small_object_pool*& pool,
                                                                                   std::size_t n) {
  void* block = __real__ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm(pool, n);
  __tsan_acquire(block);
  return block;
}
extern "C" void* __real__ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE(
    d1::small_object_pool*&, std::size_t, const d1::execution_data&);
extern "C" void* __wrap__ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE(
    d1::small_object_pool*& pool, std::size_t n, const d1::execution_data& ed) {
  void* block = __real__ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE(pool, n, ed);
  __tsan_acquire(block);
  return block;
}
extern "C" void __real__ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvm(d1::small_object_pool&, void*,
                                                                                     std::size_t);
extern "C" void __wrap__ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvm(d1::small_object_pool& pool,
                                                                                     void* block, std::size_t n) {
  __tsan_release(block);
  __real__ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvm(pool, block, n);
}
extern "C" void __real__ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE(
    d1::small_object_pool&, void*, std::size_t, const d1::execution_data&);
extern "C" void __wrap__ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE(
    d1::small_object_pool& pool, void* block, std::size_t n, const d1::execution_data& ed) {
  __tsan_release(block);
  __real__ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE(pool, block, n, ed);
}
