// Per-thread values made on first use and destroyed as their thread ends,
// the latest first, even one first used while another is destroyed.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "resource/cancel.h"
#include "resource/run_state.h"
#include "util/thread_owned.h"

namespace quorvel {
namespace {

std::vector<std::string>* g_log = nullptr;

struct Second {
  ~Second() { g_log->push_back("second"); }
};

struct Late {
  ~Late() { g_log->push_back("late"); }
};

thread_local Late* t_late = nullptr;

struct First {
  int uses = 0;
  // Its end makes a value of its own, as a cache may that reads another.
  ~First() {
    g_log->push_back("first");
    thread_owned(t_late);
  }
};

thread_local First* t_first = nullptr;
thread_local Second* t_second = nullptr;

TEST(ThreadOwned, ValuesAreMadeOnceAndDestroyedAtThreadEndLatestFirst) {
  std::vector<std::string> log;
  g_log = &log;
  bool slots_set = false;
  std::thread worker([&] {
    ++thread_owned(t_first).uses;
    ++thread_owned(t_first).uses;
    EXPECT_EQ(thread_owned(t_first).uses, 2);
    thread_owned(t_second);
    EXPECT_TRUE(log.empty());
    slots_set = t_first != nullptr && t_second != nullptr && t_late == nullptr;
  });
  worker.join();
  EXPECT_TRUE(slots_set);
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first", "late"}));
  // The values of another thread are its own.
  log.clear();
  std::thread other([&] { EXPECT_EQ(thread_owned(t_first).uses, 0); });
  other.join();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "late"}));
  g_log = nullptr;
}

TEST(ThreadOwned, ScopedSlotsPointAtTheInnermostScopeAndRestoreTheOuter) {
  auto outer = std::make_shared<CancelFlag>();
  auto inner = std::make_shared<CancelFlag>();
  EXPECT_EQ(current_cancel_token(), nullptr);
  {
    CancelTokenScope a(outer);
    {
      CancelTokenScope b(inner);
      EXPECT_EQ(current_cancel_token(), inner);
      ThreadRunContext context = ThreadRunContext::capture();
      EXPECT_FALSE(context.store_override_set);
      SourceStoreOverrideGuard none(nullptr);
      EXPECT_TRUE(thread_source_store_override_set());
      EXPECT_EQ(thread_source_store_override(), nullptr);
      {
        ThreadRunContextGuard installed(context);
        EXPECT_FALSE(thread_source_store_override_set());
      }
      EXPECT_TRUE(thread_source_store_override_set());
    }
    EXPECT_EQ(current_cancel_token(), outer);
  }
  EXPECT_EQ(current_cancel_token(), nullptr);
  EXPECT_FALSE(thread_source_store_override_set());
}

}  // namespace
}  // namespace quorvel
