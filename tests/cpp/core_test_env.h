#pragma once
// Environment helpers for the core tests: scoped variables in this process,
// and a clean QUORVEL_ environment for child processes of death tests.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::testing_env {

// Sets (or, with nullopt, unsets) a variable and restores it on scope exit.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Unsets every QUORVEL_ variable (used at the start of a child process).
inline void clear_quorvel_env() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    if (kv.rfind("QUORVEL_", 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
}

// Collects failed checks of a child process and reports them on stderr.
struct ChildChecks {
  bool ok = true;
  template <class A, class B>
  void eq(const A& actual, const B& expected, const char* what) {
    if (!(actual == expected)) {
      ok = false;
      std::fprintf(stderr, "check failed: %s\n", what);
    }
  }
  [[noreturn]] void finish() const { std::exit(ok ? 0 : 1); }
};

// The calling thread's CPU time in seconds: the work of a call, whatever
// else the machine runs.
inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace quorvel::testing_env
