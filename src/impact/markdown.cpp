/*
 * Turns an impact report into markdown, measures that text in tokens, and shrinks a report until a
 * test says it fits. Rendering writes one header line, then the notes on what was not read, then
 * either a short text for an empty report or an entry per changed definition followed by list
 * sections. The counts and the budget tests run that same renderer, so they measure the text that
 * is printed. The trim alters the report in place, one drop at a time, and adds to a counter with
 * each drop; the renderer reads those counters back, so callers and definitions no longer listed
 * are still in the totals.
 */
#include "impact/markdown.h"

#include <algorithm>
#include <map>
#include <utility>

#include "impact/line_rules.h"
#include "impact/markdown_internal.h"
#include "impact/unanalysed.h"
#include "util/order.h"
#include "util/quoted_path.h"
#include "util/text.h"

namespace quorvel {
namespace {

// Names what was compared. An index tree takes precedence over the range and is cut to its first
// 10 characters; without one, any range but HEAD is returned as given.
std::string range_label(const ImpactReport& r) {
  if (r.index_tree) {
    std::string tree = r.index_tree->substr(0, 10);
    if (!r.range) return "staged changes (index tree " + tree + ")";
    // Trimmed for the comparison only, so a range of " staged " still reads as staged changes.
    // Another range beside an index tree means a snapshot was examined.
    std::string_view trimmed = trim_whitespace(*r.range);
    if (trimmed == "staged" || trimmed == "--cached") return "staged changes (index tree " + tree + ")";
    return "the snapshot tree " + tree;
  }
  if (!r.range || *r.range == "HEAD") return "uncommitted changes";
  return *r.range;
}

// The totals of the header line: what the report still lists plus what was dropped from it.
struct CallerCounts {
  uint64_t callers = 0;   // C
  uint64_t possible = 0;  // P
  uint64_t untested = 0;  // T
};

// Adds the callers still in the report to the drop counters. A caller that is a candidate goes to
// the possible ones, the others to the listed ones; the untested count is taken on its own, beside
// that split.
CallerCounts caller_counts(const ImpactReport& r) {
  uint64_t listed = 0, candidates = 0, untested = 0;
  for (const ChangedDefinition& d : r.changed)
    for (const ImpactCaller& c : d.callers) {
      if (c.is_candidate())
        ++candidates;
      else
        ++listed;
      if (c.is_untested()) ++untested;
    }
  CallerCounts counts;
  const uint64_t plus = listed + r.truncated;
  // `truncated` counts dropped candidates too, so they are taken out again here and added to the
  // possible ones. With 5 listed, 4 truncated and 3 of those candidates, the header says 5 + 4 - 3
  // = 6 callers. The comparison keeps the unsigned subtraction from wrapping around.
  counts.callers = plus > r.candidates_dropped ? plus - r.candidates_dropped : 0;
  counts.possible = candidates + r.candidates_dropped;
  counts.untested = untested + r.untested_callers_dropped;
  return counts;
}

// The two test figures appear only when tests are known, because a number without that knowledge
// would read as a finding. The possible callers do not depend on it.
std::string tests_clause(const ImpactReport& r, const CallerCounts& counts) {
  std::string out;
  if (r.tests_known) out += ", " + std::to_string(counts.untested) + " without a static test link";
  if (counts.possible > 0) out += ", " + std::to_string(counts.possible) + " possible";
  if (r.tests_known && r.untested_definitions > 0)
    out += ", " + std::to_string(r.untested_definitions) + " changed definition(s) without a static test link";
  return out;
}

// Each part begins with its own comma and is left out at zero, so the result can be appended to
// the header as it is, even when empty. `noun` fits the wording to the kind of header.
std::string files_clause(const ImpactReport& r, std::string_view noun) {
  std::string out;
  // Each kind of withholding by its own reason.
  const std::pair<uint64_t, std::string_view> withheld[] = {
      {r.withheld_by_ignore_rules, " withheld by ignore rules"},
      {r.withheld_by_secret_policy, " withheld by the secret-path policy"},
      {r.withheld_unchecked, " withheld because the ignore check could not clear them"},
  };
  for (const auto& [count, reason] : withheld)
    if (count > 0) out += ", " + std::to_string(count) + " " + std::string(noun) + std::string(reason);
  uint64_t partial = 0;
  for (const ImpactFileEntry& e : r.unanalysed_files)
    if (e.reason == "parse_partial") ++partial;
  // Omitted entries carry no reason any more and count as not analysed. With 6 entries kept, 2 of
  // them partial, and 3 omitted, the text says 7 not analysed and 2 analysed only in part.
  const uint64_t all = r.unanalysed_files.size() + r.unanalysed_files_omitted;
  const uint64_t not_analysed = all > partial ? all - partial : 0;
  if (not_analysed > 0) out += ", " + std::to_string(not_analysed) + " not analysed";
  if (partial > 0) out += ", " + std::to_string(partial) + " analysed only in part";
  return out;
}

// Words the caller count so that a zero is not mistaken for a result when the callers could not be
// resolved.
std::string callers_clause(const ImpactReport& r, uint64_t callers, std::string_view scope) {
  size_t unresolved = 0;
  for (const ChangedDefinition& d : r.changed)
    if (d.unresolved) ++unresolved;
  std::string out;
  // With 0 callers and 2 of 2 definitions unresolved this gives "callers unresolved"; with 1 of 2
  // it gives "0 caller(s)" and names the 1 unresolved symbol. The test for more than zero keeps an
  // empty list of definitions, where 0 equals 0, out of this branch.
  if (callers == 0 && unresolved > 0 && unresolved == r.changed.size()) {
    out = "callers unresolved";
  } else {
    out = std::to_string(callers) + " caller(s)" + std::string(scope);
    if (unresolved > 0) out += ", callers unresolved for " + std::to_string(unresolved) + " symbol(s)";
  }
  if (!r.limits.empty()) out += " found in a partial run";
  return out;
}

// The text of an unanalysed entry in the blocks: its path, with the first
// broken line for a partial parse.
std::string unanalysed_entry_text(const ImpactFileEntry& e) {
  if (e.reason == "parse_partial" && !e.lines.empty()) return git_quoted_path(e.path) + ":" + std::to_string(e.lines[0]);
  return git_quoted_path(e.path);
}

// Paths as git quotes them, for a list section.
std::vector<std::string> quoted_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(git_quoted_path(p));
  return out;
}

// Writes one parenthesised line that gathers the entries by reason and language. For each group it
// gives the full count but at most two paths, so the line stays short however many files there
// are.
void write_unanalysed_part(std::string& out, const std::vector<const ImpactFileEntry*>& entries,
                           std::string_view description, uint64_t omitted) {
  if (entries.empty()) return;
  struct Group {
    std::string reason;
    std::optional<std::string> language;
    std::vector<std::string> texts;
  };
  // A vector searched in order, not a map, so the groups appear in the order in which their first
  // entry was met.
  std::vector<Group> groups;
  for (const ImpactFileEntry* e : entries) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.reason == e->reason && g.language == e->language; });
    if (it == groups.end()) {
      groups.push_back({e->reason, e->language, {}});
      // The insertion may have moved the vector's storage, so the iterator is taken anew before it
      // is used.
      it = std::prev(groups.end());
    }
    it->texts.push_back(unanalysed_entry_text(*e));
  }
  out += "(";
  out += description;
  out += ": ";
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    if (i) out += "; ";
    // A group of three files without a language comes out as "3 code (reason): a, b, …": the count
    // covers all three, and the ellipsis stands for the third.
    out += std::to_string(g.texts.size()) + " " + (g.language ? *g.language : std::string("code")) + " (" +
           std::string(unanalysed_reason_message(g.reason)) + "): ";
    out += g.texts[0];
    if (g.texts.size() > 1) out += ", " + g.texts[1];
    if (g.texts.size() >= 3) out += ", \u2026";
  }
  if (omitted > 0) out += " and " + std::to_string(omitted) + " more";
  out += ")\n";
}

// Writes up to three lines, since each kind leaves a different gap in the counts. The vectors hold
// pointers into the report, which does not change while they are used.
void write_unanalysed_blocks(std::string& out, const ImpactReport& r) {
  std::vector<const ImpactFileEntry*> lineless;
  for (const ImpactFileEntry& e : r.lineless_changes) lineless.push_back(&e);
  write_unanalysed_part(out, lineless, "changed without a line to read", 0);
  std::vector<const ImpactFileEntry*> broken, partial;
  // A partial parse still yielded something, so it must not stand under the line that says nothing
  // in the file is counted. The omitted entries go with the broken ones, as in the header's count.
  for (const ImpactFileEntry& e : r.unanalysed_files) (e.reason == "parse_partial" ? partial : broken).push_back(&e);
  write_unanalysed_part(out, broken, "not analysed \u2014 definitions, callers and tests in them are not counted",
                        r.unanalysed_files_omitted);
  write_unanalysed_part(out, partial,
                        "analysed only in part \u2014 what sits on the lines the parse broke on is not counted", 0);
}

// A stale reference's kind, with the new path of a rename quoted.
std::string stale_kind_text(std::string_view kind) {
  constexpr std::string_view kRenamed = "renamed to ";
  if (!kind.starts_with(kRenamed)) return std::string(kind);
  // Only the path after the prefix is quoted; quoting the whole kind could put the words "renamed
  // to" inside the quotes.
  return std::string(kRenamed) + git_quoted_path(kind.substr(kRenamed.size()));
}

// Every path the markdown writes is quoted as git quotes it: a name cannot
// add a line of its own to the text.
std::string location(const std::string& path, const std::optional<std::string>& symbol, const std::string& lines) {
  // With a symbol the form is path::symbol (lines), without one path:lines.
  if (symbol) return git_quoted_path(path) + "::" + *symbol + " (" + lines + ")";
  return git_quoted_path(path) + ":" + lines;
}

// An empty optional equals none of these strings, so a missing reason gets the last text, as does
// an unknown one.
std::string candidate_note(const std::optional<std::string>& reason) {
  if (reason == "ambiguous_module") return "module ambiguous";
  if (reason == "import_unresolved") return "import not resolved";
  if (reason == "receiver_unresolved") return "receiver unresolved";
  return "binding unresolved";
}

// The checks run from the strongest statement to the weakest and the first that holds is used. A
// link from a test therefore hides a registration, and a registration hides the remark that the
// file has tests.
std::string caller_test_text(const ImpactReport& r, const ImpactCaller& c) {
  if (c.tested_by) {
    std::string t = "reachable from tests: " + git_quoted_path(*c.tested_by);
    if (c.tested_via) t += " via " + *c.tested_via;
    return t;
  }
  if (c.registered_by)
    return "registered by `@" + *c.registered_by +
           "`; whatever reads that registry reaches it, which static test links do not follow";
  if (c.file_tested) return "no static test link (its file has tests)";
  if (r.tests_known) return "no static test link found";
  // Reached only when tests are not known; saying "no link found" here would claim a search that
  // had nothing to look at.
  return "no test files in view";
}

// False when the budget stopped the writing.
bool write_definition(std::string& out, const ImpactReport& r, const ChangedDefinition& d, bool compact,
                      RenderTokenBudget* budget) {
  // Without a budget this is false and everything is written. It is asked after each caller line
  // and once at the end, so the text can pass the budget by an entry before writing stops.
  auto stop = [&] { return budget && budget->over(out); };
  out += "- " + location(d.path, d.symbol, d.lines);
  if (d.commits >= 2) out += " [touched by " + std::to_string(d.commits) + " commits]";
  if (r.tests_known && d.untested) out += " \u2014 no static test link";
  out += '\n';
  if (d.unresolved) out += "  - callers not resolved: " + *d.unresolved + "\n";
  if (!d.missed_in.empty()) {
    // Two files are named and the rest counted: with 5 files the line ends in "and 3 more".
    const size_t n = d.missed_in.size();
    out += "  - callers may be missing: named in " + std::to_string(n) + " file(s) not fully analysed: ";
    for (size_t i = 0; i < std::min<size_t>(n, 2); ++i) {
      const ImpactFileEntry& e = d.missed_in[i];
      if (i) out += ", ";
      append_git_quoted_path(out, e.path);
      if (!e.lines.empty()) out += ":" + std::to_string(e.lines[0]);
      out += " (" + std::string(unanalysed_reason_message(e.reason)) + ")";
    }
    if (n > 2) out += " and " + std::to_string(n - 2) + " more";
    out += '\n';
  }
  if (d.compatible_callers > 0)
    out += "  - " + std::to_string(d.compatible_callers) +
           " call site(s), signature-compatible: only fields or parameters with defaults were added\n";

  // Counts the lines written per caller file within this one definition. The first three callers
  // of a file get a line each and later ones go to `overflow`, so 5 callers in one file give three
  // lines and "and 2 more call site(s)".
  std::map<std::string, size_t> written;
  std::map<std::string, std::pair<uint64_t, uint64_t>> overflow;  // path -> (more, untested among them)
  for (const ImpactCaller& c : d.callers) {
    // Candidates are written further down in words that claim less; here they would also use up
    // the three places of their file.
    if (c.is_candidate()) continue;
    size_t& n = written[c.path];
    if (n < 3) {
      ++n;
      out += "  - ";
      out += c.relation == "reference" ? "referenced from " : "called from ";
      out += location(c.path, c.symbol, c.lines) + " \u2014 " + caller_test_text(r, c) + "\n";
      if (stop()) return false;
    } else {
      // Bound by reference, so the increments reach the map. A path seen for the first time starts
      // with both numbers at zero.
      auto& [more, untested] = overflow[c.path];
      ++more;
      if (c.is_untested()) ++untested;
    }
  }
  // These lines follow all the single callers and come sorted by path, because the map is ordered.
  for (const auto& [path, counts] : overflow) {
    out += "  - and " + std::to_string(counts.first) + " more call site(s) in " + git_quoted_path(path);
    if (r.tests_known && counts.second > 0) out += ", " + std::to_string(counts.second) + " without a static test link";
    out += '\n';
  }

  // All candidates are counted but at most three are shown, for the whole definition and not per
  // file. With 5 of them the full form lists three and adds "and 2 more"; the compact form lists
  // none and says "and 5".
  size_t candidates = 0, shown = 0;
  for (const ImpactCaller& c : d.callers) {
    if (!c.is_candidate()) continue;
    ++candidates;
    if (!compact && shown < 3) {
      ++shown;
      out += "  - possibly called from " + location(c.path, c.symbol, c.lines) + " (" + candidate_note(c.reason) + ")\n";
    }
  }
  if (candidates > shown) {
    out += "  - and " + std::to_string(candidates - shown) + " ";
    if (!compact) out += "more ";
    out += "possible caller(s) whose binding is unresolved\n";
  }
  return !stop();
}

// The layout list does not depend on tests and is written first; the other two speak of missing
// test links and are left out when tests are not known.
void write_layout_and_untested(std::string& out, const ImpactReport& r) {
  write_markdown_list_section(
      out, "Changed only in comments, formatting or position, which no caller sees (callers not traced):",
      r.layout_only, 8, r.layout_only_omitted);
  if (!r.tests_known) return;
  write_markdown_list_section(out,
                              r.limits.empty() ? "Changed, nothing calls them, no static test link:"
                                               : "Changed, no caller found in this partial run, no static test link:",
                              r.untested_unlisted, 8, 0);
  write_markdown_list_section(out, "Changed, called only from inside the diff, no static test link:",
                              r.untested_called_in_diff, 8, 0);
}

}  // namespace

// The budget is consulted only while definitions are written. If it stops there, the text is
// returned without the sections that follow; otherwise the rest is written unchecked, so whoever
// passes a budget still has to measure the result.
std::string render_impact_markdown(const ImpactReport& r, bool compact, RenderTokenBudget* budget) {
  std::string out;
  const CallerCounts counts = caller_counts(r);

  // Header line.
  if (!r.symbol) {
    // Deleted and withheld files are kept apart from `changed_files` and are added here. With 24
    // listed, 6 omitted, 1 deleted and 2 withheld the header says 33 changed files.
    const uint64_t files =
        r.changed_files.size() + r.changed_files_omitted + r.deleted_files.size() + r.withheld_changes;
    out += "quorvel impact for " + range_label(r) + ": " + std::to_string(files) + " changed file(s)";
    if (!r.deleted_files.empty()) out += " (" + std::to_string(r.deleted_files.size()) + " deleted)";
    const uint64_t untracked = r.untracked_files.size() + r.untracked_files_omitted;
    if (untracked > 0) out += ", " + std::to_string(untracked) + " untracked";
    out += files_clause(r, "file(s)");
    out += ", ";
    out += callers_clause(r, counts.callers,
                          r.unanalysed_files.empty() ? " outside the diff" : " outside the diff in the analysed files");
  } else {
    // Definitions dropped by the trim are added back, so the header does not shrink with the list
    // below it.
    const uint64_t definitions = r.changed.size() + r.definitions_dropped;
    out += "quorvel impact for symbol " + *r.symbol + ": " + std::to_string(definitions) + " definition(s)";
    out += files_clause(r, "file(s) naming it");
    out += ", ";
    out += callers_clause(r, counts.callers, "");
  }
  out += tests_clause(r, counts);
  out += '\n';

  // Written before the test for an empty report, because a report without callers most needs to
  // say what was not read.
  write_unanalysed_blocks(out, r);

  if (r.withheld_files > 0) out += "(the withheld files were not read: calls and tests in them are not counted)\n";
  if (!r.limits.empty()) {
    out += "(partial: ";
    for (size_t i = 0; i < r.limits.size(); ++i) {
      if (i) out += ", ";
      out += limit_reason_string(r.limits[i]);
    }
    out += "; callers may be missing)\n";
  }
  write_markdown_list_section(out, "Changed files withheld by the repository's ignore rules (not analysed):",
                              quoted_paths(r.ignored_changes), 8, 0);

  // Three outcomes: changes without callers to show, no changes at all, or only withheld files,
  // for which the note above has already said why nothing follows.
  if (r.empty) {
    if (!r.changed_files.empty() || !r.untracked_files.empty() || !r.deleted_files.empty()) {
      // When nothing but layout changed and no definition was examined, no callers were looked
      // for, so the sentence about them is left out.
      if (r.layout_only.empty() || r.definitions_examined > 0)
        out += "No resolved static callers outside the diff in the analysed scope.\n";
      write_layout_and_untested(out, r);
    } else if (r.withheld_files == 0) {
      out += "No changes to analyse.";
      // The same condition under which the range is labelled as uncommitted changes; for a named
      // range or an index tree the hint would not fit.
      if (!r.symbol && !r.index_tree && (!r.range || *r.range == "HEAD"))
        out += " The working tree matches HEAD; HEAD~1..HEAD is the last commit.";
      out += '\n';
    }
    return out;
  }

  for (const ChangedDefinition& d : r.changed)
    if (!write_definition(out, r, d, compact, budget)) return out;

  write_markdown_list_section(out, "Lock files changed (dependency versions moved; what that reaches is not traced):",
                              quoted_paths(r.lockfile_changes), SIZE_MAX, 0);
  write_layout_and_untested(out, r);
  std::vector<std::string> stale;
  for (const StaleReference& s : r.stale_references)
    stale.push_back(git_quoted_path(s.path) + ":" + std::to_string(s.line) + " names " + git_quoted_path(s.target) +
                    " (" + stale_kind_text(s.kind) + ")");
  write_markdown_list_section(out, "Still naming a deleted or renamed path:", stale, SIZE_MAX,
                              r.stale_references_omitted);
  std::vector<std::string> contracts;
  for (const ContractChange& c : r.contracts)
    contracts.push_back(c.kind + " " + git_quoted_path(c.path) + (c.symbol ? "::" + *c.symbol : std::string()));
  write_markdown_list_section(out, "Contracts changed:", contracts, SIZE_MAX, r.contracts_omitted);

  // Dropping the first caller adds this line to the text, so the trim measures the report with the
  // line included. The budget shown is the one stored at the start of the trim.
  if (r.truncated > 0)
    out += "(" + std::to_string(r.truncated) + " weaker caller(s) omitted to stay under " + std::to_string(r.budget) +
           " tokens; a larger budget (--budget, budget_tokens) lists them)\n";
  if (!r.changed.empty()) {
    // The footnotes follow from the callers still in the report: once the trim drops the last
    // caller that a note explains, the note goes too.
    bool by_name = false, tested = false;
    for (const ChangedDefinition& d : r.changed)
      for (const ImpactCaller& c : d.callers) {
        by_name = by_name || c.evidence == kEvidenceName;
        tested = tested || c.tested_by.has_value();
      }
    if (by_name)
      out += "Callers outside Python and JS/TS are matched by name in code that names the module, not by a resolved "
             "binding.\n";
    if (tested) out += "Test links are static references within 2 call hops, not execution coverage.\n";
  }
  return out;
}

// An exact count needs the whole text, so no budget is passed that could cut the rendering short.
uint32_t impact_markdown_token_count(const ImpactReport& report) {
  return impact_text_token_count(render_impact_markdown(report, false));
}

uint32_t compact_impact_markdown_token_count(const ImpactReport& report) {
  return impact_text_token_count(render_impact_markdown(report, true));
}

namespace {

// One budget object both stops the rendering and judges the result. A text cut short still gives
// the right answer, since rendering only appends and what is over stays over.
bool markdown_exceeds(const ImpactReport& report, bool compact, uint32_t budget) {
  RenderTokenBudget measure(budget);
  const std::string text = render_impact_markdown(report, compact, &measure);
  return measure.exceeds(text);
}

}  // namespace

bool impact_markdown_exceeds(const ImpactReport& report, uint32_t budget) {
  return markdown_exceeds(report, false, budget);
}

bool compact_impact_markdown_exceeds(const ImpactReport& report, uint32_t budget) {
  return markdown_exceeds(report, true, budget);
}

namespace {

// Shortens a list from its end and says whether it did. 30 entries under a cap of 24 add 6 to
// `omitted`, on top of what it already held. A list already at its cap gives false, which lets the
// trim move on to its next kind of step.
template <class T>
bool cap_list(std::vector<T>& list, size_t cap, uint64_t& omitted) {
  if (list.size() <= cap) return false;
  omitted += list.size() - cap;
  list.resize(cap);
  return true;
}

// Among the definitions with exactly one caller (`single`) or with two or
// more, the one whose last caller weighs least; the first on ties.
std::optional<size_t> weakest_definition(const ImpactReport& r, bool single) {
  std::optional<size_t> best;
  for (size_t i = 0; i < r.changed.size(); ++i) {
    const auto& callers = r.changed[i].callers;
    // Both forms pass over a definition without callers, so `back()` below has an element to
    // return.
    if (single ? callers.size() != 1 : callers.size() < 2) continue;
    // Strictly less, which keeps the earlier definition on equal weights. With weights 0.9, 0.4
    // and 0.8, 0.2 the second is chosen, because only the last caller of each counts.
    if (!best || total_order_cmp(callers.back().weight, r.changed[*best].callers.back().weight) < 0) best = i;
  }
  return best;
}

// Where a step altered the report, in the order of the impact document: the
// part before the changed definitions, definition i at i + 1, the part after.
constexpr size_t kBeforeDefinitions = 0;
// The largest value, so it compares as later than any definition's position.
constexpr size_t kAfterDefinitions = SIZE_MAX;

// One step of the trim; false when nothing more can be dropped. `touched` is
// where it altered the report. `candidates_left` turns false once no caller
// is a candidate any more (no step adds one back).
bool trim_step(ImpactReport& r, size_t& touched, bool& candidates_left) {
  // The steps go from what costs the reader least to what costs most: long lists, candidates,
  // contracts, stale references, definitions with nothing to tell, extra callers, and last a
  // definition with its only caller. Each call makes one kind of drop and returns, so the budget
  // can be tested in between. Steps that alter an earlier place overwrite this default.
  touched = kAfterDefinitions;
  if (cap_list(r.changed_files, 24, r.changed_files_omitted)) {
    touched = kBeforeDefinitions;
    return true;
  }
  if (cap_list(r.layout_only, 8, r.layout_only_omitted)) return true;
  if (cap_list(r.unanalysed_files, 6, r.unanalysed_files_omitted)) return true;
  // Takes the last candidate of the first definition that has one. The flag in the condition
  // spares later steps a scan over every caller once a full pass has found no candidate.
  for (size_t i = 0; candidates_left && i < r.changed.size(); ++i) {
    std::vector<ImpactCaller>& callers = r.changed[i].callers;
    auto last = std::find_if(callers.rbegin(), callers.rend(), [](const ImpactCaller& c) { return c.is_candidate(); });
    if (last == callers.rend()) continue;
    // A reverse iterator's base lies one past its element, so it is advanced by one first. For a
    // candidate at index 1 the plain base would be index 2 and erase the wrong caller.
    callers.erase(std::next(last).base());
    ++r.truncated;
    ++r.candidates_dropped;
    touched = i + 1;
    return true;
  }
  candidates_left = false;
  if (!r.contracts.empty()) {
    r.contracts.pop_back();
    ++r.contracts_omitted;
    return true;
  }
  if (!r.stale_references.empty()) {
    r.stale_references.pop_back();
    ++r.stale_references_omitted;
    // Positions are those of the impact document, where these references precede the definitions,
    // although the markdown writes them after.
    touched = kBeforeDefinitions;
    return true;
  }
  // Goes backwards, so the last such definition is dropped first. One with an unresolved note or
  // compatible callers stays, as its entry still tells the reader something.
  for (size_t i = r.changed.size(); i-- > 0;) {
    const ChangedDefinition& d = r.changed[i];
    if (d.callers.empty() && !d.unresolved && d.compatible_callers == 0) {
      r.changed.erase(r.changed.begin() + static_cast<std::ptrdiff_t>(i));
      ++r.definitions_dropped;
      // Erasing also shifts the definitions behind it, but those positions are later, so this is
      // the earliest one altered.
      touched = i + 1;
      return true;
    }
  }
  // Every definition chosen here keeps at least one caller. No candidates are left by now, so only
  // `truncated` has to grow.
  if (std::optional<size_t> i = weakest_definition(r, false)) {
    ImpactCaller removed = std::move(r.changed[*i].callers.back());
    r.changed[*i].callers.pop_back();
    ++r.truncated;
    if (removed.is_untested()) ++r.untested_callers_dropped;
    touched = *i + 1;
    return true;
  }
  if (std::optional<size_t> i = weakest_definition(r, true)) {
    ChangedDefinition& d = r.changed[*i];
    // Ends the trim before anything in this step is altered or counted: dropping the definition
    // would lose its note that the callers are not resolved.
    if (d.unresolved) return false;
    ++r.truncated;
    if (d.callers.back().is_untested()) ++r.untested_callers_dropped;
    r.changed.erase(r.changed.begin() + static_cast<std::ptrdiff_t>(*i));
    ++r.definitions_dropped;
    touched = *i + 1;
    return true;
  }
  return false;
}

// The trim. `exceeds` also gives the position up to which its answer read
// the report (kAfterDefinitions when it read all of it): a step that altered
// the report only past that position leaves the answer as it was, and the
// test is not run again.
using PositionedBudgetTest = std::function<bool(const ImpactReport&, uint32_t budget, size_t& read)>;

// Tests, then drops one thing and tests again until the report fits or no step is left. The loop
// ends because each step that returns true has removed something.
void trim_to_budget(ImpactReport& r, uint32_t budget, const PositionedBudgetTest& exceeds) {
  // Stored before the first test, because the rendered text can contain the number.
  r.budget = budget;
  size_t read = kAfterDefinitions;
  bool candidates_left = true;
  bool over = exceeds(r, budget, read);
  while (over) {
    const bool capped = cap_list(r.untracked_files, 24, r.untracked_files_omitted);
    size_t touched = kAfterDefinitions;
    if (!trim_step(r, touched, candidates_left)) break;
    if (capped) touched = kBeforeDefinitions;
    // A test that stopped at definition 40 was already over by then; dropping definition 900
    // leaves that part as it was, so the answer is still over. An equal position is tested again,
    // since that definition was among those read.
    if (read != kAfterDefinitions && touched > read) continue;
    over = exceeds(r, budget, read);
  }
  // Recomputed once at the end, since the steps may have removed what made the report count as not
  // empty.
  r.empty = impact_report_is_empty(r);
}

}  // namespace

// Turns a measure into a test. A report of exactly the budget fits.
void trim_impact_to_budget(ImpactReport& r, uint32_t budget, const ImpactMeasure& measure) {
  trim_impact_to_budget(r, budget, ImpactBudgetTest([&](const ImpactReport& report, uint32_t limit) {
                          return measure(report) > limit;
                        }));
}

void trim_impact_to_budget(ImpactReport& r, uint32_t budget, const ImpactBudgetTest& exceeds) {
  trim_to_budget(r, budget, [&](const ImpactReport& report, uint32_t limit, size_t& read) {
    // A plain test cannot say how far it read, so the whole report is taken as read and the test
    // runs again after every step.
    read = kAfterDefinitions;
    return exceeds(report, limit);
  });
}

void trim_impact_json_to_budget(ImpactReport& r, uint32_t budget) {
  // The definitions read by a test that stopped early are positions 1 to
  // `read` (the part before them is position 0).
  trim_to_budget(r, budget, [](const ImpactReport& report, uint32_t limit, size_t& read) {
    return impact_json_exceeds_reading(report, limit, read);
  });
}

}  // namespace quorvel
