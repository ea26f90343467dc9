#include "pipeline/changed_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory_resource>
#include <numeric>
#include <system_error>
#include <unordered_set>

#include "git/binary_content.h"
#include "git/checks.h"
#include "git/diff_internal.h"
#include "git/ignore.h"
#include "git/runner.h"
#include "git/withheld.h"
#include "pipeline/change_classes.h"
#include "sanitize/sanitize.h"
#include "source/file_text.h"
#include "types/arena_texts.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/regular_file.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

constexpr size_t kChunk = 65536;
// Untracked files read between two looks at the run.
constexpr size_t kUntrackedPerPoll = kStopPeriods.heavy;

// The line count of an untracked file: its "\n" bytes, plus one for a last
// line without one; none when the file cannot be read or is binary. Only
// regular files are opened (a FIFO would wait for a writer), and the text is
// never kept.
std::optional<uint32_t> untracked_line_count(const std::string& path, std::vector<char>& buf) {
  struct stat st {};
  UniqueFd owned = open_regular_file(path, st);
  if (!owned) return std::nullopt;
  const int fd = owned.get();
  buf.resize(kChunk);
  uint64_t newlines = 0;
  bool first = true;
  bool empty = true;
  char last = '\n';
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (first && binary_head(chunk)) return std::nullopt;
    first = false;
    empty = false;
    newlines += static_cast<uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    last = chunk.back();
  }
  uint64_t lines = newlines + ((!empty && last != '\n') ? 1 : 0);
  return static_cast<uint32_t>(std::min<uint64_t>(lines, std::numeric_limits<uint32_t>::max()));
}

// An untracked entry as git listed it is used only when it is a relative
// path that stays below its start and names a file, not a directory.
bool usable_untracked_entry(std::string_view entry) {
  if (entry.empty() || entry.back() == '/' || entry.front() == '/') return false;
  return stays_below_start(entry);
}

// The ignore check of `rels` as the callers below take it (see the header):
// a stopped check with a run holds back every path, the run saying why.
Result<ChangeIgnores> checked_ignores(std::string_view root, std::vector<std::string> rels, bool skip_inherited,
                                      RunState* run) {
  ChangeIgnores out;
  out.asked = rels.size();
  if (rels.empty()) return out;
  auto checked = check_ignored_paths(root, rels, skip_inherited);
  if (checked) {
    out.map = std::move(*checked);
    return out;
  }
  if (!tolerated_by_run(checked.error(), run))
    return checked.error().with_context("cannot check which changed paths are ignored");
  // The paths come in the listing's order, sorted as a rule.
  if (!std::is_sorted(rels.begin(), rels.end())) std::sort(rels.begin(), rels.end());
  rels.erase(std::unique(rels.begin(), rels.end()), rels.end());
  out.unchecked = std::move(rels);
  out.unfinished = true;
  return out;
}

Result<IgnoreMap> checked_ignore_map(std::string_view root, const std::vector<std::string>& rels, bool skip_inherited,
                                     RunState* run) {
  auto checked = checked_ignores(root, rels, skip_inherited, run);
  if (!checked) return checked.error();
  return take_ignore_map(std::move(*checked));
}

}  // namespace

IgnoreMap take_ignore_map(ChangeIgnores&& ignored) {
  for (std::string& rel : ignored.unchecked) ignored.map.emplace_hint(ignored.map.end(), std::move(rel), false);
  ignored.unchecked.clear();
  return std::move(ignored.map);
}

bool path_components_less(std::string_view a, std::string_view b) {
  auto ca = path_components(a);
  auto cb = path_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

void sort_in_path_order(std::vector<std::string>& paths) {
  // The components of every path live in an arena: a million paths free a
  // few large blocks, not a list per path.
  Arena arena;
  auto& parts = arena_table<std::pmr::vector<std::pmr::vector<std::string_view>>>(arena);
  parts.reserve(paths.size());
  for (const std::string& p : paths) {
    const std::vector<std::string_view> components = path_components(p);
    parts.emplace_back(components.begin(), components.end());
  }
  std::vector<size_t> order(paths.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::lexicographical_compare(parts[a].begin(), parts[a].end(), parts[b].begin(), parts[b].end());
  });
  std::vector<std::string> sorted;
  sorted.reserve(paths.size());
  for (size_t i : order) sorted.push_back(std::move(paths[i]));
  paths = std::move(sorted);
}

Result<DiffHunksAndUntracked> collect_diff_hunks(std::string_view root, std::optional<std::string_view> range,
                                                 const std::vector<std::string>& path_filters, bool include_untracked,
                                                 RunState* run) {
  auto hunks = changed_line_hunks(root, range, path_filters);
  if (!hunks) return hunks.error();
  DiffHunksAndUntracked out;
  out.hunks = std::move(*hunks);
  // The patch's reader stops with the thread's run and keeps what it read.
  if (const RunPtr reader_run = current_run(); reader_run && run_stop_requested(*reader_run)) out.hunks_whole = false;
  if (!include_untracked) return out;

  std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "-z"};
  if (!path_filters.empty()) {
    if (auto ok = validate_pathspecs(path_filters); !ok) return ok.error();
    args.push_back("--");
    args.insert(args.end(), path_filters.begin(), path_filters.end());
  }
  auto listed = run_git_nul_list(root, args);
  if (!listed) {
    if (!tolerated_by_run(listed.error(), run)) return listed.error();
    return out;
  }
  // Withheld files are never read: a secret path, or one that an ignore rule
  // (".quorvel/ignore" among them) holds back, gets a one-line stand-in hunk
  // so that the inventory counts it and drops it like any withheld change.
  std::vector<std::string> usable;
  for (const std::string& entry : *listed)
    if (usable_untracked_entry(entry)) usable.push_back(entry);
  auto ignored = checked_ignore_map(root, usable, false, run);
  if (!ignored) return ignored.error();
  std::vector<char> buf;  // each file's reads, one after the other
  for (size_t i = 0; i < usable.size(); ++i) {
    // Each file costs a few calls into the file system: a run that stops
    // leaves the rest unread and unlisted, as a stop during the listing
    // leaves every one (100,000 files read on for seconds after a cancel).
    if (run && step_due(i, kUntrackedPerPoll) && run_stop_requested(*run)) break;
    const std::string& entry = usable[i];
    std::string joined = join_root(root, entry);
    if (is_secret_rel_path(joined) || ignored->count(entry)) {
      out.hunks.push_back({make_shared_str(joined), 1, 1, 0, 0});
      continue;
    }
    if (!path_inside_root(root, joined)) continue;
    std::optional<uint32_t> lines = untracked_line_count(joined, buf);
    if (!lines) continue;
    if (*lines > 0) out.hunks.push_back({make_shared_str(joined), 1, *lines, 0, 0});
    out.untracked_files.push_back(std::move(joined));
  }
  return out;
}

std::set<std::string> drop_secret_paths(std::string_view root, std::vector<DiffHunk>& hunks) {
  std::set<std::string> secret;
  std::vector<DiffHunk> kept;
  kept.reserve(hunks.size());
  for (DiffHunk& h : hunks) {
    if (!is_secret_rel_path(*h.path)) {
      kept.push_back(std::move(h));
      continue;
    }
    if (auto rel = relative_form(root, *h.path)) secret.insert(std::move(*rel));
  }
  hunks = std::move(kept);
  return secret;
}

Result<ChangeIgnores> find_ignored_changes(std::string_view root, const std::vector<DiffHunk>& hunks, RunState* run) {
  std::vector<std::string> rels;
  rels.reserve(hunks.size());
  for (const DiffHunk& h : hunks)
    if (auto rel = relative_form(root, *h.path)) rels.push_back(std::move(*rel));
  return checked_ignores(root, std::move(rels), true, run);
}

SplitIgnores split_ignored_changes(std::string_view root, const std::vector<DiffHunk>& hunks,
                                   const ChangeIgnores& ignored) {
  SplitIgnores out;
  if (ignored.unfinished) {
    out.unchecked = ignored.unchecked.size();
    return out;
  }
  for (const DiffHunk& h : hunks) {
    std::optional<std::string> rel = relative_form(root, *h.path);
    if (!rel) continue;
    auto it = ignored.map.find(*rel);
    if (it == ignored.map.end()) continue;
    if (it->second)
      out.listed.push_back(std::move(*rel));
    else
      out.by_rules.insert(std::move(*rel));
  }
  std::sort(out.listed.begin(), out.listed.end());
  out.listed.erase(std::unique(out.listed.begin(), out.listed.end()), out.listed.end());
  return out;
}

Result<std::vector<ListedChange>> list_range_changes(std::string_view root, std::optional<std::string_view> range,
                                                     const std::vector<std::string>& path_filters, RunState* run) {
  std::vector<ListedChange> out;
  auto args = diff_command_args({"--raw", "--no-abbrev", "-M", "-z"}, range, path_filters);
  if (!args) return args.error();
  auto text = run_git_bytes(root, *args);
  if (!text) {
    if (!tolerated_by_run(text.error(), run)) return text.error();
    return out;
  }
  // ":<old mode> <new mode> <old id> <new id> <status>" NUL path NUL, with a
  // second path for a rename or copy.
  const std::vector<std::string_view> fields = split_every(*text, '\0');
  // Every entry has two fields at least: room for all of them at once, as a
  // million entries of some 300 bytes held twice while the list grew.
  out.reserve(fields.size() / 2);
  for (size_t i = 0; i < fields.size();) {
    std::string_view head = fields[i++];
    if (!head.starts_with(':')) continue;
    std::vector<std::string_view> parts = split_every(head.substr(1), ' ');
    if (parts.size() < 5 || parts[4].empty() || i >= fields.size()) continue;
    ListedChange c;
    c.status = parts[4].front();
    c.old_mode = std::string(parts[0]);
    c.new_mode = std::string(parts[1]);
    c.old_id = std::string(parts[2]);
    c.new_id = std::string(parts[3]);
    const bool two_paths = c.status == 'R' || c.status == 'C';
    if (two_paths && i + 1 >= fields.size()) break;
    std::string first(fields[i++]);
    if (two_paths) {
      c.old_rel = std::move(first);
      c.rel = std::string(fields[i++]);
    } else {
      c.rel = std::move(first);
    }
    if (!is_contained_relative_path(c.rel) || (two_paths && !is_contained_relative_path(c.old_rel))) continue;
    out.push_back(std::move(c));
  }
  return out;
}

ListedPaths listed_paths(std::string_view root, const std::vector<ListedChange>& listed) {
  ListedPaths out;
  out.changed.reserve(listed.size());
  for (const ListedChange& c : listed) {
    out.changed.push_back(join_root(root, c.rel));
    if (c.status == 'D') out.gone.insert(out.changed.back());
    if (c.status != 'R') continue;
    std::string source = join_root(root, c.old_rel);
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(source), ec);
    out.gone.insert(ec ? std::move(source) : canonical.string());
  }
  return out;
}

std::map<std::string, std::string> lineless_changes(std::string_view root, const std::vector<ListedChange>& listed,
                                                    const std::vector<DiffHunk>& hunks, bool hunks_whole,
                                                    const WithheldChanges& withheld) {
  std::map<std::string, std::string> out;
  std::set<std::string> with_lines;
  for (const DiffHunk& h : hunks)
    if (auto rel = relative_form(root, *h.path)) with_lines.insert(std::move(*rel));
  auto zeros = [](const std::string& id) { return id.find_first_not_of('0') == std::string::npos; };
  constexpr std::string_view kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
  for (const ListedChange& c : listed) {
    if (c.status == 'R' || c.status == 'C' || withheld.withholds(c.rel)) continue;
    // A submodule's hunk is its pointer ("Subproject commit ..."), no file's line.
    LinelessReason why = kLinelessBinary;
    if (c.old_mode == "160000" || c.new_mode == "160000")
      why = kLinelessSubmodule;
    else if (with_lines.count(c.rel))
      continue;
    else if (c.old_mode != c.new_mode && c.status == 'M' && (c.old_id == c.new_id || zeros(c.new_id)))
      why = kLinelessModeChange;
    else if (c.new_id == kEmptyBlob || (c.status == 'D' && c.old_id == kEmptyBlob))
      why = kLinelessEmptyFile;
    else if (!hunks_whole)
      continue;
    out.emplace(c.rel, std::string(why.word));
  }
  return out;
}

Result<WithheldChanges> withhold_changes(std::string_view root, const std::vector<ListedChange>& listed,
                                         std::vector<DiffHunk>& hunks, RunState* run) {
  WithheldChanges out;
  // The secret-path policy: a hunk's path, or either side of a listed
  // change (a rename or a mode change shows no hunk).
  out.secret = drop_secret_paths(root, hunks);
  for (const ListedChange& c : listed)
    if (is_secret_rel_path(c.rel) || (!c.old_rel.empty() && is_secret_rel_path(c.old_rel))) out.secret.insert(c.rel);
  if (!out.secret.empty())
    std::erase_if(hunks, [&](const DiffHunk& h) { return contains_relative_path(root, *h.path, out.secret); });

  // Every other path is asked about once: the hunks' and the listing's (a
  // rename's source is the deleted and renamed listing's to withhold).
  // This pass runs whole after a stop too (the account is what lets a
  // stopped run show its own changes), so it is kept to a hash look-up per
  // path: the set holds views of `rels`, whose strings never move (its room
  // is taken first), and a file's hunks after its first share its path.
  std::vector<std::string> rels;
  rels.reserve(hunks.size() + listed.size());
  std::unordered_set<std::string_view> asked;
  asked.reserve(rels.capacity());
  auto ask = [&](std::string rel) {
    if (out.secret.count(rel)) return;
    rels.push_back(std::move(rel));
    if (!asked.insert(rels.back()).second) rels.pop_back();
  };
  const std::string* previous = nullptr;
  for (const DiffHunk& h : hunks) {
    if (h.path.get() == previous) continue;
    previous = h.path.get();
    if (auto rel = relative_form(root, *h.path)) ask(std::move(*rel));
  }
  for (const ListedChange& c : listed) ask(c.rel);
  auto checked = checked_ignores(root, std::move(rels), true, run);
  if (!checked) return checked.error();
  if (checked->unfinished) {
    // An unfinished check withholds every path it was asked about: each hunk
    // below the root. Its map is made only when a hunk is left (a stopped
    // check of a million paths makes no node per path).
    out.unchecked = checked->unchecked.size();
    out.unfinished = true;
    std::erase_if(hunks, [&](const DiffHunk& h) { return relative_form(root, *h.path).has_value(); });
    if (!hunks.empty()) out.ignore_map = take_ignore_map(std::move(*checked));
    return out;
  }
  for (const auto& [rel, own_rules] : checked->map) {
    if (own_rules)
      out.listed.push_back(rel);
    else if (is_checkable_path(rel))
      out.by_rules.insert(rel);
    else
      ++out.unchecked;
  }
  out.ignore_map = take_ignore_map(std::move(*checked));
  if (!out.ignore_map.empty())
    std::erase_if(hunks, [&](const DiffHunk& h) { return contains_relative_path(root, *h.path, out.ignore_map); });
  return out;
}

bool contains_canonical_path(const std::set<std::string>& set, std::string_view path) {
  // Most changes delete and rename nothing: no path is then resolved (a
  // change of 100,000 files would spend seconds in the file system).
  if (set.empty()) return false;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  return set.count(ec ? std::string(path) : canonical.string()) > 0;
}

Result<std::vector<std::string>> list_changed_files(std::string_view root, std::optional<std::string_view> range,
                                                    const std::vector<std::string>& path_filters,
                                                    std::vector<std::string> extra, RunState* run) {
  std::vector<std::string> names;
  auto listed = changed_paths(root, range, path_filters);
  if (listed) {
    names = std::move(*listed);
  } else if (!tolerated_by_run(listed.error(), run)) {
    return listed.error();
  }
  names.insert(names.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  if (names.empty()) return names;

  auto gone = list_deleted_and_renamed(root, range, path_filters, run);
  if (!gone) return gone.error();
  std::vector<std::string> rels;
  for (const std::string& p : names)
    if (auto rel = relative_form(root, p)) rels.push_back(std::move(*rel));
  auto ignored = checked_ignore_map(root, rels, true, run);
  if (!ignored) return ignored.error();

  std::vector<std::string> kept;
  for (std::string& p : names) {
    if (contains_canonical_path(*gone, p) || is_lockfile(p) || is_secret_rel_path(p) ||
        contains_relative_path(root, p, *ignored))
      continue;
    kept.push_back(std::move(p));
  }
  sort_in_path_order(kept);
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const std::string& a, const std::string& b) { return paths_equal(a, b); }),
             kept.end());
  return kept;
}

Result<DeletedAndRenamed> collect_deleted_and_renamed(std::string_view root, std::optional<std::string_view> range,
                                                      const std::vector<std::string>& path_filters, RunState* run) {
  DeletedAndRenamed out;
  auto deleted = deleted_path_set(root, range, path_filters);
  if (deleted) {
    for (const std::string& p : *deleted) out.deleted.push_back(relative_to_root(root, p));
    std::sort(out.deleted.begin(), out.deleted.end());
  } else if (!tolerated_by_run(deleted.error(), run)) {
    return deleted.error();
  }
  auto renamed = renamed_path_pairs(root, range, path_filters);
  if (renamed) {
    for (RenamePair& r : *renamed) out.renamed.emplace_back(std::move(r.old_path), std::move(r.new_path));
  } else if (!tolerated_by_run(renamed.error(), run)) {
    return renamed.error();
  }
  if (out.deleted.empty() && out.renamed.empty()) return out;

  std::vector<std::string> asked = out.deleted;
  for (const auto& [from, to] : out.renamed) {
    asked.push_back(from);
    asked.push_back(to);
  }
  auto withheld_list = filter_withheld_paths(root, asked);
  if (!withheld_list) {
    if (!tolerated_by_run(withheld_list.error(), run))
      return withheld_list.error().with_context("cannot check which deleted and renamed paths are withheld");
    withheld_list = asked;
  }
  // Views of the list, in an arena: a range that deletes a million withheld
  // files frees a few large blocks, not a node and a path per file.
  Arena arena;
  auto& withheld = arena_table<std::pmr::set<std::string_view>>(arena);
  withheld.insert(withheld_list->begin(), withheld_list->end());
  std::erase_if(out.deleted, [&](const std::string& p) { return withheld.count(p) > 0; });
  std::erase_if(out.renamed, [&](const auto& pair) { return withheld.count(pair.first) || withheld.count(pair.second); });
  return out;
}

}  // namespace quorvel
