// The diff text that an analysis reads: what the change inventory keeps out
// of the change (lock files, withheld files) is kept out of the needs too,
// on repositories made here.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "git_test_repo.h"
#include "pipeline/analysis.h"
#include "utility/needs/needs.h"

using namespace quorvel;
using quorvel::git_testing::TestRepo;

namespace {

using NeedKeys = std::set<std::pair<std::string, std::string>>;

NeedKeys needs_of(const TestRepo& repo, const std::string& range) {
  auto state = compute_scored_state_core(repo.root(), ChangeSource::of_range(range), {}, 0.6, ScoringMode::Ego, 60,
                                         false);
  EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().message());
  NeedKeys keys;
  if (state.ok())
    for (const Need& n : state->needs) keys.emplace(n.role, n.name);
  return keys;
}

// A uv.lock as the tool writes it: every wheel with its hash.
std::string uv_lock(int packages, const std::string& salt) {
  std::string text = "version = 1\n";
  for (int i = 0; i < packages; ++i) {
    std::string hex;
    for (int k = 0; k < 8; ++k) hex += std::to_string((i * 7919 + k * 104729 + salt.size()) % 100000000);
    text += "\n[[package]]\nname = \"pkg" + std::to_string(i) + "\"\nversion = \"1." + salt + "\"\n";
    text += "wheels = [\n    { url = \"https://files.example.org/pkg" + std::to_string(i) + "-1." + salt +
            ".whl\", hash = \"sha256:" + salt + hex + "\" },\n]\n";
  }
  return text;
}

}  // namespace

TEST(PipelineDiffText, NeedsComeOnlyFromWhatTheChangeKeeps) {
  TestRepo repo;
  repo.write("app.py", "def total(items):\n    return sum(items)\n");
  repo.write("uv.lock", uv_lock(40, "a"));
  repo.write("server.key", "key = old\n");
  repo.write(".quorvel/ignore", "private/\n");
  repo.write("private/notes.py", "def noted():\n    return 1\n");
  const std::string base = repo.commit("base");

  // Every change that the inventory keeps out, in a commit of its own.
  repo.write("uv.lock", uv_lock(40, "b"));
  repo.write("server.key", "key = new\nport = lookup_secret_port(8443)\n");
  repo.write("private/notes.py", "def noted():\n    return withheld_helper_call(2)\n");
  const std::string withheld = repo.commit("withheld");

  // The code change, with one comment.
  repo.write("app.py",
             "def total(items):\n    # the sum of the prices\n    return sum(price_of(item) for item in items)\n");
  const std::string code = repo.commit("code");

  const NeedKeys with_withheld = needs_of(repo, base + ".." + code);
  const NeedKeys code_alone = needs_of(repo, withheld + ".." + code);  // the oracle: the same code change alone
  EXPECT_FALSE(code_alone.empty());
  EXPECT_TRUE(code_alone.count({"definition", "price_of"}));
  EXPECT_EQ(with_withheld, code_alone);
}
