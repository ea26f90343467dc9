#pragma once
// Helpers of the language builders' tests: fragments from (path, text) rows,
// edges looked up by path, related files asked in every form callers use
// (repository-relative paths, root-joined paths, and root-joined paths read
// through a source store at the committed revision), the run polled with a
// countdown, and external oracle programs run without a shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core_test_env.h"
#include "edges/base.h"
#include "edges_test_support.h"
#include "git_test_repo.h"
#include "parsers/fragment_make.h"
#include "resource/run_state.h"
#include "source/source_store.h"
#include "types/fragment.h"

namespace quorvel::semantic_test {

struct Row {
  std::string path;
  std::string content;
  uint32_t start = 1;
  uint32_t end = 0;  // 0: start + number of lines - 1
  uint32_t tokens = 0;
  std::optional<std::string> label = std::nullopt;
  FragmentKind kind = FragmentKind::Function;
};

inline std::vector<Fragment> fragments(const std::vector<Row>& rows) {
  std::vector<Fragment> out;
  for (const Row& r : rows) {
    uint32_t lines = 1;
    for (char c : r.content) lines += c == '\n';
    Fragment f = make_fragment(make_shared_text(r.path), r.start, r.end ? r.end : r.start + lines - 1, r.content,
                               r.kind);
    f.token_count = r.tokens;
    f.label = r.label;
    out.push_back(std::move(f));
  }
  return out;
}

// The weight from the first fragment of `from` to the first fragment of `to`
// (paths, or "path:start"), or none.
inline std::optional<double> weight(const EdgeMap& edges, const std::string& from, const std::string& to) {
  auto matches = [](const FragmentId& id, const std::string& key) {
    const size_t colon = key.rfind(':');
    if (colon == std::string::npos) return id.path_str() == key;
    return id.path_str() == key.substr(0, colon) && std::to_string(id.start_line) == key.substr(colon + 1);
  };
  std::optional<double> out;
  for (const auto& [pair, w] : edges)
    if (matches(pair.source, from) && matches(pair.target, to)) out = std::max(out.value_or(0.0), w);
  return out;
}

// One expected edge: from, to (as `weight` takes them) and its weight, or
// none for no edge.
struct Expect {
  std::string from;
  std::string to;
  std::optional<double> weight;
};

// Checks each expectation, and that no fragment links to itself.
inline void expect_weights(const EdgeMap& edges, const std::vector<Expect>& expects, const std::string& what) {
  for (const Expect& e : expects) {
    const std::optional<double> got = weight(edges, e.from, e.to);
    ASSERT_EQ(got.has_value(), e.weight.has_value()) << what << ": " << e.from << " -> " << e.to;
    if (got) { EXPECT_NEAR(*got, *e.weight, 1e-12) << what << ": " << e.from << " -> " << e.to; }
  }
  for (const auto& [pair, w] : edges) EXPECT_FALSE(pair.source == pair.target) << what;
}

// Builds with repository-relative paths and again with the same paths joined
// onto `root`, as the pipeline and the project graph hand them over; expects
// the same edges and returns them in relative form.
inline EdgeMap built(const EdgeBuilder& builder, const std::vector<Row>& rows, const std::string& root = "/repo") {
  std::vector<Row> joined = rows;
  for (Row& r : joined) r.path = root + "/" + r.path;
  const EdgeMap plain = builder.build(fragments(rows), root);
  EdgeMap rooted;
  auto relative = [&](const FragmentId& id) {
    const std::string path(id.path_str());
    EXPECT_EQ(path.rfind(root + "/", 0), 0u) << path;
    return FragmentId::make(path.substr(std::min(path.size(), root.size() + 1)), id.start_line, id.end_line);
  };
  for (const auto& [pair, w] : builder.build(fragments(joined), root))
    rooted.offer(relative(pair.source), relative(pair.target), w);
  EXPECT_EQ(edges_test::dump(plain), edges_test::dump(rooted)) << "relative and root-joined paths link alike";
  return plain;
}

// The weight from `user` to the first of `files` fragments d0/<name>,
// d1/<name> ... that each hold `definition`: for checking that a name defined
// in 8 files still links and one defined in 9 links nowhere.
inline std::optional<double> weight_to_definers(const EdgeBuilder& builder, int files, const std::string& name,
                                                const std::string& definition, const Row& user) {
  std::vector<Row> rows;
  for (int i = 0; i < files; ++i) rows.push_back({"d" + std::to_string(i) + "/" + name, definition});
  rows.push_back(user);
  return weight(builder.build(fragments(rows), std::nullopt), user.path, "d0/" + name);
}

// The edges between distinct files, as (from path, to path) -> largest weight.
inline std::map<std::pair<std::string, std::string>, double> file_edges(const EdgeMap& edges) {
  std::map<std::pair<std::string, std::string>, double> out;
  for (const auto& [pair, w] : edges) {
    double& slot = out[{std::string(pair.source.path_str()), std::string(pair.target.path_str())}];
    slot = std::max(slot, w);
  }
  return out;
}

// A small repository whose files the related-files operations read.
class Repo {
 public:
  explicit Repo(const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) repo_.write(path, text);
    repo_.commit("fixture");
  }
  const std::string& root() const { return repo_.root(); }
  git_testing::TestRepo& git() { return repo_; }

 private:
  git_testing::TestRepo repo_;
};

// Asks `related_files` with relative paths, with root-joined paths, and with
// root-joined paths read at HEAD through a source store (the working tree is
// emptied meanwhile, so only the store can answer); expects one answer and
// returns it in relative form.
inline std::vector<std::string> related(const EdgeBuilder& builder, Repo& repo, const std::vector<std::string>& changed,
                                        const std::vector<std::string>& candidates,
                                        const FileTextIndex* texts = nullptr) {
  auto joined = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& p : paths) out.push_back(repo.root() + "/" + p);
    return out;
  };
  auto relative = [&](std::vector<std::string> paths) {
    const std::string prefix = repo.root() + "/";
    for (std::string& p : paths)
      if (p.rfind(prefix, 0) == 0) p = p.substr(prefix.size());
    return paths;
  };
  const std::vector<std::string> plain = builder.related_files(changed, candidates, repo.root(), texts);
  const std::vector<std::string> rooted =
      relative(builder.related_files(joined(changed), joined(candidates), repo.root(), texts));
  EXPECT_EQ(plain, rooted) << "relative and root-joined paths answer alike";
  {
    auto store = std::make_shared<SourceStore>(repo.root(), "HEAD");
    SourceStoreOverrideGuard guard(store);
    repo.git().must({"rm", "-q", "-r", "--cached", "--", "."});
    for (const auto& entry : std::filesystem::directory_iterator(repo.root()))
      if (entry.path().filename() != ".git") std::filesystem::remove_all(entry.path());
    const std::vector<std::string> stored =
        relative(builder.related_files(joined(changed), joined(candidates), repo.root(), texts));
    EXPECT_EQ(plain, stored) << "texts read at a revision answer alike";
    repo.git().must({"reset", "-q", "--hard", "HEAD"});
  }
  return plain;
}

// Runs `build` with a run whose poll answers stop at the `stop_at`-th poll
// (1-based); returns the edges.
inline EdgeMap build_stopping_at_poll(const EdgeBuilder& builder, const std::vector<Fragment>& frags,
                                      int stop_at) {
  testing_env::ScopedEnv env("QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::to_string(stop_at - 1));
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 3600;  // the countdown runs only beside a deadline
  RunPtr run = RunState::create(limits, RunState::kNoBudget);
  CurrentRunGuard guard(run);
  EdgeMap edges = builder.build(frags, std::nullopt);
  EXPECT_TRUE(run->is_expired());
  return edges;
}

// Runs a program (PATH lookup) in `cwd`; none when it cannot start or fails.
inline std::optional<std::string> run_tool(const std::vector<std::string>& argv, const std::string& cwd,
                                           const std::vector<std::string>& env = {}) {
  git_testing::Run r = git_testing::run_argv(argv, cwd, env);
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// The path of an outside oracle program: on PATH, or where rustup and the Go
// tarball put their tools when a non-login shell lacks them on PATH. Tests
// that need one fail without it (scripts/install provides each).
inline std::optional<std::string> find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  const char* cargo_home = std::getenv("CARGO_HOME");
  const char* home = std::getenv("HOME");
  std::string rest = std::string(path ? path : "") + ":" +
                     (cargo_home ? std::string(cargo_home) : std::string(home ? home : "") + "/.cargo") +
                     "/bin:/usr/local/go/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_regular_file(dir + "/" + name, ec)) return dir + "/" + name;
    if (colon == std::string::npos) break;
    rest = rest.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace quorvel::semantic_test
