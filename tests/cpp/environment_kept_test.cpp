// Every test leaves the process environment and its thread's run settings
// as it found them. The tests share one process and one thread: a variable
// that one of them sets or unsets and does not put back (HOME, PATH, TMPDIR,
// a QUORVEL_ setting), or a child-process timeout, git output cap, run,
// source store or cancel token left on the thread, changes what every later test and its git children run
// with, so that a test's outcome would depend on which tests ran before it.
// A listener compares them before and after each test and fails the test
// that changed them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "git/runner_internal.h"
#include "resource/cancel.h"
#include "resource/run_state.h"

extern char** environ;

namespace {

std::vector<std::string> sorted_environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  std::sort(entries.begin(), entries.end());
  return entries;
}

class EnvironmentKept : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    before_ = sorted_environment();
    timeout_before_ = quorvel::thread_child_timeout_secs();
    cap_before_ = quorvel::thread_git_output_cap();
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    const std::string test = std::string(info.test_suite_name()) + "." + info.name();
    const uint64_t timeout_after = quorvel::thread_child_timeout_secs();
    if (timeout_after != timeout_before_) {
      ADD_FAILURE() << test << " left its thread's child-process timeout at " << timeout_after << " s (it was "
                    << timeout_before_ << " s) for the tests after it";
    }
    if (const size_t cap = quorvel::thread_git_output_cap(); cap != cap_before_) {
      ADD_FAILURE() << test << " left its thread's git output cap at " << cap << " bytes (it was " << cap_before_
                    << ") for the tests after it";
    }
    if (quorvel::current_run()) ADD_FAILURE() << test << " left a run current on its thread";
    if (quorvel::thread_source_store_override_set())
      ADD_FAILURE() << test << " left a source store override on its thread";
    if (quorvel::current_cancel_token()) ADD_FAILURE() << test << " left a cancel token on its thread";
    const std::vector<std::string> after = sorted_environment();
    if (after == before_) return;
    std::vector<std::string> gone, added;
    std::set_difference(before_.begin(), before_.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before_.begin(), before_.end(), std::back_inserter(added));
    std::string changes;
    for (const std::string& e : gone) changes += "\n  before: " + e;
    for (const std::string& e : added) changes += "\n  after:  " + e;
    ADD_FAILURE() << test << " left the process environment changed for the tests after it:" << changes;
  }

 private:
  std::vector<std::string> before_;
  uint64_t timeout_before_ = 0;
  size_t cap_before_ = 0;
};

// Appended at start-up, after the default printer, so that it runs for every
// test of the binary whatever the filter or order.
[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentKept);
  return true;
}();

}  // namespace
