/*
 * Answers a post-tool search event with what references the searched names that the pending change
 * edits. The search is reduced to a pattern, the pattern to at most eight names, and those are
 * filtered twice: by the definitions the change edits, then by the markers of answers already
 * given in this session. What remains costs one run of a detached worker, whose index supplies the
 * text for each name. The fingerprint of the work tree is part of the marker names, so a different
 * fingerprint starts with fresh markers. The time left is checked before the result of a step that
 * may have been cut short is used.
 */
#include "hook/search_review.h"

#include <algorithm>
#include <array>

#include "hook/answers.h"
#include "hook/classify.h"
#include "hook/edited_names.h"
#include "hook/fingerprint.h"
#include "hook/invocations.h"
#include "hook/markers.h"
#include "hook/search_review_internal.h"
#include "git/work_tree_file.h"
#include "resource/run_state.h"
#include "source/source_store.h"
#include "util/paths.h"
#include "util/quoted_path.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

constexpr size_t kMaxNames = 8;

// Dropped from an alternative before its names are counted, so that "def parse_args" still comes
// down to one name. The match is exact and case-sensitive. Keep the array size equal to the number
// of entries: a larger size would add empty words to the table.
constexpr std::array<std::string_view, 24> kDefinitionKeywords = {
    "def", "class", "fn", "func", "function", "struct", "enum", "trait", "impl", "interface", "type", "let",
    "const", "var", "pub", "async", "static", "export", "import", "from", "new", "self", "this", "return"};

// These options take the next argument as their value, which has to be skipped or it would be read
// as the pattern: in "grep -A 3 foo", "-A" consumes "3" and "foo" is the pattern. Only the
// separate form is listed; "-A3" or "--glob=*.h" carries its value along and is passed over like
// other options.
constexpr std::array<std::string_view, 23> kSearchValueOptions = {
    "-f", "--file", "-A", "-B", "-C", "--context", "--after-context", "--before-context", "-m", "--max-count",
    "-g", "--glob", "--iglob", "-t", "--type", "-T", "--type-not", "-j", "--threads", "-M", "--max-columns",
    "-d", "--max-depth"};

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Every `from` replaced by `to`, left to right, in one pass (replacing in
// place would move the rest of a long pattern once per occurrence).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty: the search would then find it at the same place again and the loop
  // would not end. Text that was put in is not searched again.
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at = text.find(from); at != text.npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Counts code points, not bytes, so a single two-byte letter is one character and stays below the
// two-character minimum for a name.
size_t character_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

// The pattern and path of a grep-family or git grep call's arguments.
std::optional<SearchQuery> query_of_call(const InvocationView& call) {
  std::optional<std::string> pattern;
  std::optional<std::string> path = call.cwd;
  // For "grep" the first plain argument after the pattern is the path. For "git grep" it may be a
  // revision, so a path counts only after "--": "git grep foo HEAD -- src" passes over "HEAD" and
  // takes "src".
  bool path_flag = call.name == "grep";
  const auto end = call.args.end();
  uint64_t steps = 0;
  // A stop leaves a half-read query; respond_to_search checks the time right after recognition and
  // does not use it.
  for (auto it = call.args.begin(); it != end && !run_should_stop_at(++steps, 4096, 0); ++it) {
    const std::string_view a = *it;
    if (call.name == "git grep" && a == "--") {
      path_flag = true;
    } else if (a == "-e" || a == "--regexp") {
      const auto value = std::next(it);
      if (value == end) {
        // "-e" without a value makes the call no search, even when an earlier argument had set a
        // pattern.
        pattern.reset();
        break;
      }
      pattern = std::string(*value);
      // The pattern is set now, so in "grep -e foo src" the plain argument "src" goes to the path
      // branch.
      it = value;
    } else if (a.starts_with("--regexp=")) {
      pattern = std::string(a.substr(9));
    } else if (one_of(a, kSearchValueOptions)) {
      // Unlike "-e", a missing value here ends the reading but keeps the pattern and path found so
      // far.
      if (std::next(it) == end) break;
      ++it;
    } else if (a.starts_with('-')) {
      continue;
    } else if (!pattern) {
      pattern = std::string(a);
    } else if (path_flag) {
      // A path that depends on run-time values is not used: the search runs
      // from the call's directory then.
      std::string expanded = expand_home(a);
      // A "~" still in front after the expansion names a home directory that could not be filled
      // in.
      if (expanded.find('$') == std::string::npos && expanded.find('`') == std::string::npos &&
          !expanded.starts_with('~')) {
        path = join_directory(call.cwd, expanded);
      }
      // Only the first path argument is considered, whether it could be used or not.
      break;
    }
  }
  if (!pattern) return std::nullopt;
  return SearchQuery{std::move(*pattern), std::move(path)};
}

bool keeps_character(char32_t cp) { return cp == '.' || cp == '_' || is_alphanumeric_cp(cp); }

// The names of one cleaned alternative.
std::vector<std::string> names_of_text(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : split_whitespace(text)) {
    // For a qualified name the last non-empty piece counts: "Foo.bar" gives "bar", and "foo."
    // gives "foo". A word of dots alone leaves the segment empty.
    std::string_view segment;
    for (std::string_view piece : split_every(word, '.')) {
      if (!piece.empty()) segment = piece;
    }
    // The length test has to come first: it turns away an empty segment before segment[0] is read.
    if (character_count(segment) < 2 || (segment[0] >= '0' && segment[0] <= '9') || one_of(segment, kDefinitionKeywords)) {
      continue;
    }
    out.emplace_back(segment);
  }
  return out;
}

std::string clean_alternative(std::string_view alternative) {
  // Escaped dots are replaced before the loop, which would otherwise drop the dot along with its
  // backslash. With "::" turned into ".", both qualifiers are split the same way later:
  // "\bFoo::bar\(" becomes " Foo.bar ", from which names_of_text takes "bar".
  const std::string text = replace_all(replace_all(alternative, "\\.", "."), "::", ".");
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp == '\\') {
      out += ' ';
      // The escaped character goes too; otherwise the "b" of "\b" would be glued to the name after
      // it.
      if (pos < text.size()) next_code_point(text, pos);
    } else if (keeps_character(cp)) {
      out.append(text, start, pos - start);
    } else {
      out += ' ';
    }
  }
  return out;
}

// The answer for searched names that no definition the hook read edits,
// when changed files that git calls binary (whose lines nothing reads) name
// them: each such name with those files; none when no binary file names one.
std::optional<HookReply> named_in_binary_files(const std::string& root, const std::vector<std::string>& names) {
  const std::vector<std::string> binary = binary_changed_files(root, "HEAD");
  // No answer here can also mean that the time ran out, so the caller checks the time again before
  // it reports that no symbol was found.
  if (binary.empty() || !hook_time_left()) return std::nullopt;
  // Runs parallel to `names`: holders[i] lists the files whose bytes contain names[i].
  std::vector<std::vector<std::string>> holders(names.size());
  for (const std::string& rel : binary) {
    if (!hook_time_left()) return std::nullopt;
    const FileRead read = read_regular_file(join_root(root, rel), kWorkTreeReadCap);
    if (read.status != FileRead::Status::Ok) continue;
    for (size_t i = 0; i < names.size(); ++i) {
      // A plain byte search without word boundaries: "run" is also found inside "running".
      if (read.bytes.find(names[i]) != std::string::npos) holders[i].push_back(rel);
    }
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (holders[i].empty()) continue;
    if (!text.empty()) text += '\n';
    text += "quorvel: `" + names[i] + "` is named in ";
    for (size_t j = 0; j < holders[i].size(); ++j) {
      if (j) text += ", ";
      append_git_quoted_path(text, holders[i][j]);
    }
    text += ", which the pending change edits and git calls binary; quorvel does not read binary files, so what "
            "that change does to it was not analysed.";
  }
  if (text.empty()) return std::nullopt;
  return HookReply::answered(hook_answer_json(true, text, false));
}

}  // namespace

std::optional<SearchQuery> recognize_search(const HookPayload& payload) {
  const std::string* tool = payload_string(payload, "tool_name");
  if (tool && *tool == "Grep") {
    const std::string* pattern = payload_string(payload, "tool_input", "pattern");
    if (!pattern) return std::nullopt;
    const std::string* path = payload_string(payload, "tool_input", "path");
    return SearchQuery{*pattern, path ? std::optional<std::string>(*path) : std::nullopt};
  }
  const std::string* command = payload_string(payload, "tool_input", "command");
  if (!command) return std::nullopt;
  std::optional<SearchQuery> query;
  visit_command_invocations(*command, [&](const InvocationView& call) {
    // Returning true moves on to the next call, false ends the visit. The first search call with a
    // known directory decides, even when query_of_call finds no pattern in it.
    if ((call.name != "grep" && call.name != "git grep") || call.cwd_unresolved) return true;
    query = query_of_call(call);
    return false;
  });
  return query;
}

std::vector<std::string> searched_names(std::string_view pattern) {
  std::vector<std::string> names;
  // The pattern's pieces between "\|", each split at '|', are read in order;
  // only the first 8 names are kept, so the walk stops there: later
  // alternatives cannot change them.
  uint64_t steps = 0;
  for (size_t start = 0; start != pattern.npos;) {
    const size_t at = pattern.find("\\|", start);
    const std::string_view piece = pattern.substr(start, at == pattern.npos ? pattern.npos : at - start);
    // Steps over both characters of "\|"; npos marks the last piece. For "def parse_args\|class
    // Foo|test_x" the pieces are "def parse_args" and "class Foo|test_x", and the names kept are
    // "parse_args" and "Foo".
    start = at == pattern.npos ? at : at + 2;
    for (size_t from = 0; from != piece.npos;) {
      if (run_should_stop_at(++steps, 256, 0)) return names;
      const size_t bar = piece.find('|', from);
      const std::string_view alternative = piece.substr(from, bar == piece.npos ? piece.npos : bar - from);
      from = bar == piece.npos ? bar : bar + 1;
      std::vector<std::string> found = names_of_text(clean_alternative(alternative));
      // An alternative counts only if it comes down to exactly one name: "foo bar" is a phrase,
      // not a symbol.
      if (found.size() != 1) continue;
      const std::string& name = found[0];
      if (name == "test" || name == "tests" || name.starts_with("test_")) continue;
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      names.push_back(name);
      if (names.size() == kMaxNames) return names;
    }
  }
  return names;
}

std::optional<HookReply> respond_to_search(const HookPayload& payload, bool post, Clock::time_point started,
                                           HookOutcome& outcome, const ImpactAnalysis& analysis) {
  if (!post) return std::nullopt;
  std::optional<SearchQuery> query = recognize_search(payload);
  // Each step below may be cut short by the hook's time; what it then found
  // is not used. Before the search is known to name something, the call
  // ends silently; after, the note says that it was not analysed (nothing
  // for a withdrawn call, whose answer nobody reads).
  if (!hook_time_left()) return HookReply::silent(label::kTimeout);
  if (!query) return std::nullopt;
  // From here on each path returns a reply, so the responder does not go on to classify the event
  // as another kind of command.
  outcome.kind = "grep";
  std::vector<std::string> names = searched_names(query->pattern);
  if (!hook_time_left()) return HookReply::silent(label::kTimeout);
  if (names.empty()) return HookReply::silent(label::kNoSymbol);
  // Used only once at least one name is known; before that, running out of time ends in silence.
  auto out_of_time = [&outcome] {
    if (hook_cancelled()) return HookReply::silent(label::kTimeout);
    return HookReply::answered(not_analysed_note(true, label::kTimeout, outcome));
  };
  RootOrLabel found_root = resolve_repository_root(payload, query->path);
  if (!hook_time_left()) return out_of_time();
  // A search is no gate moment: a root the hook cannot analyse ends it silently.
  if (auto* stop = std::get_if<std::string_view>(&found_root)) return HookReply::silent(*stop);
  const std::string* root = &std::get<std::string>(found_root);
  outcome.root = *root;
  outcome.range = "HEAD";
  std::optional<std::string> fingerprint = snapshot_worktree(*root, "HEAD");
  // This check has to precede the next one: a snapshot cut short would otherwise be reported as a
  // clean work tree.
  if (!hook_time_left()) return out_of_time();
  if (!fingerprint) return HookReply::silent(label::kClean);

  const std::vector<std::string> edited = edited_definition_names(*root);
  if (!hook_time_left()) return out_of_time();
  // Copied before the filter below empties `names`, because the look into binary files needs the
  // names as they were searched.
  const std::vector<std::string> searched = names;
  // binary_search relies on `edited` being sorted. The erase keeps the order of the remaining
  // names, so the answers follow the pattern.
  std::erase_if(names, [&](const std::string& n) { return !std::binary_search(edited.begin(), edited.end(), n); });
  if (names.empty()) {
    // A binary file of the change may edit them unseen: it is named then.
    if (std::optional<HookReply> binary = named_in_binary_files(*root, searched)) return binary;
    if (!hook_time_left()) return out_of_time();
    return HookReply::silent(label::kNoSymbol);
  }
  auto review_marker = [&](const std::string& name) {
    return session_scoped_name("id-" + *fingerprint + "." + name, outcome.session);
  };
  // The presence of a fresh marker counts, not its text. Names answered earlier drop out one by
  // one, so a search for an old and a new name still answers the new one.
  std::erase_if(names, [&](const std::string& n) { return read_review_marker(review_marker(n), kMarkerAge).has_value(); });
  if (names.empty()) return HookReply::silent(label::kSeen);

  // This marker carries no searched name: all searches of the same fingerprint and session share
  // the count, so two spent runs also stop searches for other names.
  const std::string try_marker = session_scoped_name("try-" + *fingerprint + ".search", outcome.session);
  const uint32_t tries = read_retry_count(try_marker);
  if (tries >= 2) {
    // The runs are spent; the error that stopped the last one is named again.
    outcome.failure = read_retry_failure(try_marker);
    if (!outcome.failure) return HookReply::silent(label::kRetryExhausted);
    return HookReply::answered(review_failed_note(true, label::kRetryExhausted, outcome));
  }
  const uint64_t timeout_secs = review_timeout_secs(started);
  if (timeout_secs == 0) return out_of_time();
  // Counted before the worker starts, so a run that never gets to report is counted as well. The
  // first run writes 1, the second 2, and a third search stops at the check above.
  write_retry_count(try_marker, tries + 1);

  // The worker is detached and may outlast this call, so the closure holds its own copies of the
  // root and the analysis instead of references. The sender is moved out when the body runs, so
  // the body can run only once.
  auto [sender, receiver] = OneShot<PendingChangeMessage>::make();
  auto body = [sender = std::make_shared<OneShot<PendingChangeMessage>::Sender>(std::move(sender)), root = *root,
               analysis, cancel = hook_cancel_flag(), timeout_secs]() mutable {
    hook_pending_change_worker(std::move(*sender), root, analysis, std::move(cancel), timeout_secs);
  };
  if (!start_detached(std::move(body))) throw std::runtime_error("cannot start the review worker");
  std::variant<PendingChangeMessage, ReceiveFailure> message = receive_review<PendingChangeMessage>(receiver, started);
  std::optional<ReviewFailure> failed;
  if (auto* failure = std::get_if<ReceiveFailure>(&message)) {
    // A withdrawn call shows nothing; a review that did not come says so.
    failed = failure_of_wait(*failure);
    if (!failed) return HookReply::silent(label::kTimeout);
  } else if (auto* error = std::get_if<ReviewFailure>(&std::get<PendingChangeMessage>(message))) {
    failed = std::move(*error);
  }
  if (failed) {
    // A review that could not run says so, naming the error.
    write_retry_count(try_marker, tries + 1, failed->error);
    outcome.failure = std::move(failed->error);
    return HookReply::answered(review_failed_note(true, failed->label, outcome));
  }
  PendingChangeMessage& answer = std::get<PendingChangeMessage>(message);
  const PendingChangeIndex& index = std::get<PendingChangeIndex>(answer);
  // An index clears the count even when it is partial, whereas the range review in the responder
  // keeps its try marker for a partial result.
  remove_marker(try_marker);

  std::vector<std::string> texts;
  for (const std::string& name : names) {
    std::string text;
    if (auto it = index.by_name.find(name); it != index.by_name.end()) {
      text = "You searched for `" + name + "`, which the pending change edits; quorvel already analysed what references it:\n" +
             it->second;
    } else if (index.layout_only_names.count(name)) {
      text = "quorvel: `" + name +
             "` is edited by the pending change only in comments, formatting or position, which no caller sees, so its "
             "callers were not traced; `quorvel . --symbol " + name + "` lists them.";
    } else if (!index.partial) {
      // That no caller was found may be said only when the index is whole; a partial one may have
      // missed some.
      text = "quorvel: `" + name +
             "` is edited by the pending change, and no resolved static caller outside the diff was found in the "
             "analysed scope.";
    } else {
      // No marker is written for this name, so a later search for it is looked at again.
      continue;
    }
    // The marker has to be written before the next line moves the text away.
    write_review_marker(review_marker(name), text, index.partial);
    texts.push_back(std::move(text));
  }
  // Reached only when the index is partial and had nothing to say about any of the names.
  if (texts.empty()) return HookReply::silent(label::kPartial);
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
  // The gaps concern the whole review, so they follow the joined texts once and are not stored in
  // the markers of single names.
  if (!index.gaps.empty()) joined += "\nquorvel's review of the pending change is not whole. " + index.gaps;
  return HookReply::answered(hook_answer_json(true, joined, false));
}

}  // namespace quorvel::hook
