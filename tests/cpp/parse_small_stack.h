#pragma once
// Runs test work on a thread with a small stack, so that a walk that recursed
// once per syntax-tree level fails loudly on deeply nested input.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

// Present only in a program linked with AddressSanitizer.
extern "C" void __asan_init() __attribute__((weak));

namespace quorvel::testing_stack {

// Runs `work` on a thread with a 512 KiB stack and waits for it. Under
// AddressSanitizer, whose red zones make every frame several times larger,
// the stack is four times that, so the same depth of recursion fits.
inline void run_on_small_stack(const std::function<void()>& work) {
  const size_t stack_bytes = (__asan_init != nullptr ? 4 : 1) * size_t{512 * 1024};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace quorvel::testing_stack
