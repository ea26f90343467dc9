/*
 * Works out which commit range a finished git command produced, by comparing a repository's HEAD
 * and remote-tracking refs from before and after it and letting the reflog name the operation. The
 * first snapshot travels through a marker as JSON; landed_review_job reads it back, landed_change
 * takes the second snapshot with the same capture_before, and the first record that changed
 * becomes the review job. Moved remote refs are looked at before HEAD, so a push wins over a
 * commit made by the same command.
 */
#include "hook/landed.h"

#include <set>

#include "git/checks.h"
#include "git/git_error.h"
#include "git/runner.h"
#include "hook/landed_internal.h"
#include "resource/run_state.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

// The range is written "base..new". other_refs counts the pushed refs besides the one in the
// range: three pushed refs give 2.
struct Landed {
  std::string range;
  std::string command;
  uint64_t other_refs = 0;
};

// Checks the whole shape first, so that record_from can read each pair as strings without a type
// error. An empty array passes.
bool valid_remotes(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return false;
  }
  return true;
}

std::optional<Before> record_from(const Json& root, const Json& head, const Json& remotes) {
  if (!root.is_string() || !head.is_string() || !valid_remotes(remotes)) return std::nullopt;
  Before b{root.get<std::string>(), head.get<std::string>(), {}};
  for (const Json& pair : remotes) b.remotes.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  return b;
}

// Refs that a push moved since the record: new or changed, and whose latest
// reflog entry says "update by push".
std::vector<std::pair<std::string, std::string>> pushed_refs(const Before& before, const Before& now) {
  // Whole (name, id) pairs are compared, so a known ref with a new id counts as changed. Deleted
  // refs go unnoticed, since only the present ones are walked.
  std::set<std::pair<std::string, std::string>> old(before.remotes.begin(), before.remotes.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& ref : now.remotes) {
    if (old.count(ref)) continue;
    // A fetch moves remote-tracking refs too; only the reflog message tells the two apart.
    std::optional<std::string> subject = git_output_trimmed(before.root, {"reflog", "-1", "--format=%gs", ref.first});
    if (subject && subject->starts_with("update by push")) out.push_back(ref);
  }
  return out;
}

// Finds where the pushed ref stood before: its previous reflog entry, else the recorded id, else,
// for a branch new to the remote, the merge base with one of the remote's usual main branches.
std::optional<std::string> push_base(const Before& before, const std::string& ref, const std::string& new_commit) {
  if (auto previous = git_output_trimmed(before.root, {"rev-parse", "--verify", "--quiet", ref + "@{1}"})) return previous;
  for (const auto& [name, id] : before.remotes) {
    if (name == ref) return id;
  }
  constexpr std::string_view kRemotes = "refs/remotes/";
  if (!ref.starts_with(kRemotes)) return std::nullopt;
  const std::string rest = ref.substr(kRemotes.size());
  // For refs/remotes/origin/topic/x the rest is "origin/topic/x" and the remote "origin".
  const std::string remote = rest.substr(0, rest.find('/'));
  for (const char* tail : {"/HEAD", "/main", "/master"}) {
    const std::string candidate = std::string(kRemotes) + remote + tail;
    if (!hook_time_left()) return std::nullopt;
    // The ref itself is no candidate: its merge base with its own new commit is that commit, which
    // makes an empty range. The first candidate that exists decides, even when it shares no
    // history.
    if (candidate == ref || !verify_commit(before.root, candidate)) continue;
    return git_output_trimmed(before.root, {"merge-base", candidate, new_commit});
  }
  return std::nullopt;
}

// The base of a HEAD that moved by `operation` from the record's HEAD.
std::optional<std::string> ancestry_base(const Before& before, const std::string& new_head) {
  if (!hook_time_left()) return std::nullopt;
  // HEAD named no commit before, so everything in the new one counts as added.
  if (before.head.empty()) return empty_tree_id(before.root);
  // Git answers by exit status. When the old HEAD is not an ancestor, as after a switch to an
  // unrelated branch, no range can stand for what the command added.
  Result<std::string> is_ancestor = run_git(before.root, {"merge-base", "--is-ancestor", before.head, new_head});
  if (!is_ancestor) return std::nullopt;
  return before.head;
}

std::optional<Landed> landed_change(const Before& before) {
  std::optional<Before> now = capture_before(before.root);
  if (!now) return std::nullopt;
  const auto pushed = pushed_refs(before, *now);
  if (!pushed.empty()) {
    const auto& [ref, new_commit] = pushed.front();
    std::optional<std::string> base = push_base(before, ref, new_commit);
    if (!base) return std::nullopt;
    return Landed{*base + ".." + new_commit, "push", pushed.size() - 1};
  }
  if (now->head.empty() || now->head == before.head) return std::nullopt;
  std::optional<std::string> subject = git_output_trimmed(before.root, {"reflog", "-1", "--format=%gs", "HEAD"});
  if (!subject) return std::nullopt;
  // "commit (amend): fix typo" gives "commit (amend)"; a subject without a colon is kept whole.
  const std::string operation = subject->substr(0, subject->find(':'));
  std::string command;
  std::optional<std::string> base;
  if (operation == "commit" || operation == "commit (merge)" || operation == "revert" || operation == "cherry-pick") {
    command = operation == "commit (merge)" ? "commit" : operation;
    // Starting at the recorded HEAD covers several commits of one command: A recorded, then B and
    // C committed, gives A..C.
    base = ancestry_base(before, now->head);
  } else if (operation == "commit (amend)") {
    command = "commit";
    // The amended commit replaces the old HEAD instead of following it, so the base is its parent.
    // A root commit has none and is compared with the empty tree.
    base = git_output_trimmed(before.root, {"rev-parse", "--verify", "--quiet", "HEAD~1"});
    if (!base && hook_time_left()) base = empty_tree_id(before.root);
  } else if (operation == "commit (initial)") {
    command = "commit";
    if (hook_time_left()) base = empty_tree_id(before.root);
  } else if (operation.starts_with("merge ")) {
    if (!hook_time_left()) return std::nullopt;
    // A fast-forward that ends exactly at the upstream only brought in commits the upstream
    // already has, so nothing landed. Fast-forwarding to another branch still counts.
    if (subject->find("Fast-forward") != std::string::npos && verify_commit(before.root, "@{upstream}") == now->head) {
      return std::nullopt;
    }
    command = "merge";
    base = ancestry_base(before, now->head);
  } else {
    return std::nullopt;
  }
  if (!base) return std::nullopt;
  return Landed{*base + ".." + now->head, command, 0};
}

}  // namespace

std::optional<Before> capture_before(std::string_view root) {
  // Out of time counts as a query that timed out: no record.
  if (!hook_time_left()) return std::nullopt;
  Before record{std::string(root), {}, {}};
  Result<std::string> head = run_git(root, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (head) {
    record.head = std::string(trim_whitespace(*head));
  } else {
    // A git that ran and reported failure means HEAD names no commit, and head stays empty. Other
    // errors must not look like that, because ancestry_base would then start from the empty tree.
    const GitError* e = head.error().payload_as<GitError>();
    if (!e || e->kind() != GitError::Kind::CommandFailed) return std::nullopt;
  }
  // Symbolic refs such as refs/remotes/origin/HEAD print an empty line, which the search for a
  // space below skips.
  const std::string refs =
      git_output_trimmed(root, {"for-each-ref", "--format=%(if)%(symref)%(then)%(else)%(refname) %(objectname)%(end)",
                                "refs/remotes"})
          .value_or("");
  // A listing cut off by the budget also arrives as empty text; recording it would make every ref
  // look new later.
  if (!hook_time_left()) return std::nullopt;
  uint64_t lines = 0;
  for (std::string_view line : split_every(refs, '\n')) {
    if (run_should_stop_at(++lines, 4096, 0)) return std::nullopt;
    const size_t space = line.find(' ');
    if (space == line.npos) continue;
    record.remotes.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
  }
  return record;
}

std::optional<std::string> write_before_records(const std::vector<Before>& records) {
  Json array = Json::array();
  for (const Before& b : records) {
    if (!is_valid_utf8(b.root) || !is_valid_utf8(b.head)) return std::nullopt;
    Json remotes = Json::array();
    for (const auto& [name, id] : b.remotes) remotes.push_back(Json::array({name, id}));
    Json object = Json::object();
    object["root"] = b.root;
    object["head"] = b.head;
    object["remotes"] = std::move(remotes);
    array.push_back(std::move(object));
  }
  return dump_json(array);
}

std::optional<std::vector<Before>> parse_before_records(std::string_view text) {
  // The parser keeps one value per repeated key, so repeats are caught while
  // parsing: the members of the record objects (the objects inside the
  // top-level array); members of other names are skipped, repeated or not.
  bool repeated = false;
  auto on_repeated_key = [&](size_t depth, const std::string& key) {
    if (depth == 2 && (key == "root" || key == "head" || key == "remotes")) repeated = true;
  };
  Result<Json> parsed = parse_json(text, kJsonMaxDepth, on_repeated_key);
  if (!parsed || repeated || !parsed->is_array()) return std::nullopt;
  const Json& value = *parsed;
  std::vector<Before> records;
  // One malformed item rejects the whole text, so no partial list is ever compared.
  for (const Json& item : value) {
    std::optional<Before> record;
    if (item.is_array() && item.size() == 3) {
      record = record_from(item[0], item[1], item[2]);
    } else if (item.is_object() && item.contains("root") && item.contains("head") && item.contains("remotes")) {
      record = record_from(item["root"], item["head"], item["remotes"]);
    }
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

std::variant<ReviewJob, std::string_view> landed_review_job(std::string_view command, HookOutcome& outcome) {
  const std::string name = before_marker_name(command, outcome.session);
  std::optional<std::string> text = read_fresh_marker(name, kMarkerAge);
  if (!text) return label::kNoRecord;
  std::optional<std::vector<Before>> records = parse_before_records(*text);
  if (!records) return label::kNoRecord;
  // Consumed once parsed, so that a later call cannot compare against the same old state.
  remove_marker(name);
  for (const Before& before : *records) {
    if (!hook_time_left()) return label::kTimeout;
    std::optional<Landed> landed = landed_change(before);
    if (!landed) continue;
    outcome.root = before.root;
    outcome.kind = landed->command;
    // The first landed record ends the search, even if its range turns out to be clean. The kind
    // is set above because the command is moved away here.
    return prepare_review_job(before.root, std::move(landed->range),
                              LandedTrigger{std::move(landed->command), landed->other_refs}, outcome);
  }
  return label::kNothingLanded;
}

}  // namespace quorvel::hook
