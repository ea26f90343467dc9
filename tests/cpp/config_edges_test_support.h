#pragma once
// Helpers of the configuration-builder tests: a small git repository whose
// files are fragmented by the real parser chain, and edge maps read back with
// repository-relative labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "edges_test_support.h"
#include "fragmentation/driver.h"
#include "git_test_repo.h"
#include "parsers/token_count.h"
#include "resource/run_state.h"

namespace quorvel::config_test {

// A repository of the given files, committed once.
class ConfigRepo {
 public:
  explicit ConfigRepo(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, text] : files) repo_.write(rel, text);
    repo_.commit("files");
  }
  const std::string& root() const { return repo_.root(); }
  std::string path(const std::string& rel) const { return repo_.path(rel); }
  const git_testing::TestRepo& repo() const { return repo_; }

  // The fragments of every given file (root-joined paths, as a run holds
  // them, tokens counted), in file order.
  std::vector<Fragment> fragments(const std::vector<std::string>& rels) const {
    auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    std::vector<Fragment> out;
    for (const std::string& rel : rels) {
      std::ifstream in(path(rel), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (Fragment& f : fragment_file(BatchItem{path(rel), std::move(text)}, root(), false, HunkIndex(), *run))
      {
        count_fragment_tokens(f);
        out.push_back(std::move(f));
      }
    }
    return out;
  }

  // "rel/path:start-end".
  std::string label(const FragmentId& id) const {
    std::string p(id.path_str());
    if (p.starts_with(root() + "/")) p = p.substr(root().size() + 1);
    return p + ":" + std::to_string(id.start_line) + "-" + std::to_string(id.end_line);
  }
  // The edges between distinct files, as (source label, target label) -> weight.
  std::map<std::pair<std::string, std::string>, double> dump(const EdgeMap& edges) const {
    std::map<std::pair<std::string, std::string>, double> out;
    for (const auto& [pair, w] : edges) out[{label(pair.source), label(pair.target)}] = w;
    return out;
  }
  // Every (source file, target file) pair with its largest weight.
  std::map<std::pair<std::string, std::string>, double> file_pairs(const EdgeMap& edges) const {
    std::map<std::pair<std::string, std::string>, double> out;
    for (const auto& [pair, w] : edges) {
      const std::string s = label(pair.source), t = label(pair.target);
      double& kept = out[{s.substr(0, s.find(':')), t.substr(0, t.find(':'))}];
      kept = std::max(kept, w);
    }
    return out;
  }
  // The candidates as root-joined paths.
  std::vector<std::string> paths(const std::vector<std::string>& rels) const {
    std::vector<std::string> out;
    for (const std::string& rel : rels) out.push_back(path(rel));
    return out;
  }

 private:
  git_testing::TestRepo repo_;
};

using FilePairs = std::map<std::pair<std::string, std::string>, double>;

// Adds an expected edge and its reverse (weight x factor), each keeping the
// larger weight, as an edge map does.
inline void expect_both(FilePairs& want, const std::string& from, const std::string& to, double weight,
                        double reverse_factor) {
  double& forward = want[{from, to}];
  forward = std::max(forward, weight);
  double& reverse = want[{to, from}];
  reverse = std::max(reverse, weight * reverse_factor);
}

// The fragment of `fragments` whose path ends with `/rel` and which starts at
// `start` (the first one of the file when `start` is 0).
inline const Fragment& find_fragment(const std::vector<Fragment>& fragments, const std::string& rel,
                                     uint32_t start = 0) {
  for (const Fragment& f : fragments)
    if (f.path().ends_with("/" + rel) && (start == 0 || f.start_line() == start)) return f;
  throw std::runtime_error("no fragment " + rel + ":" + std::to_string(start));
}

}  // namespace quorvel::config_test
