#include "edges/history/cochange.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory_resource>
#include <optional>
#include <utility>

#include "edges/history/cochange_internal.h"
#include "edges/weights.h"
#include "git/checks.h"
#include "git/git_error.h"
#include "git/runner.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "util/paths.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Whether the repository at `root` exists but has no commit yet: its history
// is empty rather than unreadable.
bool is_unborn_repository(SV root) {
  auto head = verify_commit_checked(root, "HEAD");
  if (!head.ok() || head.value().has_value()) return false;
  auto repo = is_git_repository(root);
  return repo.ok() && repo.value();
}

// Records a failed history read on the current run: a history that could not
// be read must not leave the run looking complete. A repository without any
// commit simply has no history and records nothing.
void note_history_failure(SV root, SV revision, const Error& e) {
  RunPtr run = current_run();
  if (!run) return;
  if (revision == "HEAD" && is_git_answer_failure(e) && is_unborn_repository(root)) return;
  run->note_limit(listing_failure_reason(e));
}

}  // namespace

static const CochangeSettings& cochange_settings() {
  static const CochangeSettings settings;
  return settings;
}

std::vector<std::vector<std::string>> parse_cochange_log(std::string_view output) {
  std::vector<std::vector<std::string>> commits;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\x1e', pos);
    if (end == SV::npos) end = output.size();
    const SV piece = output.substr(pos, end - pos);
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= piece.size()) {
      size_t stop = piece.find_first_of(SV("\n\0", 2), start);
      if (stop == SV::npos) stop = piece.size();
      if (stop > start) names.emplace_back(piece.substr(start, stop - start));
      start = stop + 1;
    }
    if (!names.empty()) commits.push_back(std::move(names));
    pos = end + 1;
  }
  return commits;
}

double cochange_weight(uint64_t count, double cap) {
  return std::min(cochange_settings().weight_scale * std::log1p(static_cast<double>(count)), cap);
}

std::string CochangeEdgeBuilder::name() const { return builder_name_from_type("CochangeEdgeBuilder"); }

EdgeMap CochangeEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  EdgeMap edges;
  if (!root) return edges;
  const CochangeSettings& settings = cochange_settings();
  const EdgeTypeWeight& w = edge_type_weight("cochange");

  std::string revision = "HEAD";
  if (RunPtr run = current_run()) {
    if (auto rev = run->history_rev()) revision = std::move(*rev);
  }
  // The revision reaches git only when it cannot be read as an option, and
  // after the end of option parsing.
  if (auto valid = validate_revision(revision); !valid.ok()) {
    if (RunPtr run = current_run()) run->note_limit(LimitReason::ReadFailed);
    return edges;
  }
  const std::vector<std::string> args = {
      "log", "--name-only", "-z", "--format=%x1e", "-n" + std::to_string(settings.max_commits),
      "--end-of-options", revision, "--"};
  Result<std::string> log = run_git(*root, args);
  if (!log.ok()) {
    note_history_failure(*root, revision, log.error());
    return edges;
  }
  const std::vector<std::vector<std::string>> commits = parse_cochange_log(log.value());

  // Pairs (byte-wise smaller path first) -> commits that touched both.
  std::map<std::pair<SV, SV>, uint64_t> pair_counts;
  for (const auto& files : commits) {
    if (files.size() < 2 || files.size() > settings.max_files_per_commit) continue;
    for (size_t i = 0; i < files.size(); ++i) {
      for (size_t j = i + 1; j < files.size(); ++j) {
        SV a = files[i], b = files[j];
        if (b < a) std::swap(a, b);
        ++pair_counts[{a, b}];
      }
    }
  }
  if (pair_counts.empty()) return edges;

  // Repository-relative path -> representative. An absolute fragment path is
  // taken relative to the root (none when outside it); when two fragment paths
  // name the same file, the smaller representative is kept.
  // The table lives in an arena, its keys viewing the fragments' paths (or
  // kept there) and its values the fragments' ids: a run stopped on a huge
  // change frees a few large blocks, not a node, a path and an id per file.
  const RepresentativeMap by_path = representative_fragment_by_path(fragments);
  Arena arena;
  auto& representatives = arena_table<std::pmr::map<SV, const FragmentId*>>(arena);
  for (const auto& [path, id] : by_path) {
    SV key = path;
    std::optional<std::string> rel;
    if (!path.empty() && path.front() == '/') {
      rel = path_below_root(*root, path, LeadingDot::Kept);
      if (!rel) continue;
      key = *rel;
    }
    auto it = representatives.find(key);
    if (it == representatives.end())
      representatives.try_emplace(rel ? keep_text(arena, key) : key, &id);
    else if (id < *it->second)
      it->second = &id;
  }

  for (const auto& [pair, count] : pair_counts) {
    if (count < settings.min_count) continue;
    auto a = representatives.find(pair.first);
    auto b = representatives.find(pair.second);
    if (a == representatives.end() || b == representatives.end() || *a->second == *b->second) continue;
    add_edge_with_reverse(edges, *a->second, *b->second, cochange_weight(count, w.weight), w.reverse_factor);
  }
  return edges;
}

std::unique_ptr<EdgeBuilder> make_cochange_edge_builder() { return std::make_unique<CochangeEdgeBuilder>(); }

}  // namespace quorvel
