/*
 * Writes a locate result as a JSON document and trims its items until the document fits a token
 * budget. The result is first turned into an ordered list of keys paired with writers, and one
 * routine runs that list into a sink. Writing and measuring share this path, except that measuring
 * leaves "overflow" out and may stop early. Trimming changes the result in place, so it has to
 * come before the writing for the text to show it.
 */
#include "locate/locate_document.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "impact/report.h"
#include "interval/interval_common.h"
#include "locate/locate_document_internal.h"
#include "provenance/provenance_json.h"
#include "render/context_json.h"
#include "util/json_sink.h"

namespace quorvel {

namespace {

void reasons(JsonSink& sink, std::string_view key, const std::vector<LimitReason>& list) {
  sink.key(key);
  sink.begin_array(list.size());
  for (LimitReason r : list) sink.string(limit_reason_text(r));
  sink.end_array();
}

// Optional fields are left out when unset, not written as null. The same writer weighs an item for
// the budget, so a field added here also changes which items are trimmed.
void write_item(JsonSink& sink, const LocateItem& item) {
  sink.begin_object();
  put_string(sink, "path", item.path);
  put_string(sink, "lines", item.lines);
  put_string(sink, "kind", item.kind);
  if (item.symbol) put_string(sink, "symbol", *item.symbol);
  if (item.role) put_string(sink, "role", *item.role);
  if (item.group) put_string(sink, "group", *item.group);
  put_real(sink, "score", item.score);
  put_count(sink, "tokens", item.tokens);
  sink.key("reasons");
  sink.begin_array(item.reasons.size());
  for (const LocateReason& r : item.reasons) {
    sink.begin_object();
    // Each type writes its own fields beside "type". There is no default branch, so a new type
    // without a case would come out as an empty object.
    switch (r.type) {
      case LocateReason::Type::Changed: put_string(sink, "type", "changed"); break;
      case LocateReason::Type::Edge:
        put_string(sink, "type", "edge");
        put_string(sink, "category", r.category);
        put_string(sink, "from", r.from);
        put_real(sink, "mass", r.mass);
        break;
      case LocateReason::Type::Proximity:
        put_string(sink, "type", "proximity");
        put_count(sink, "seed_hops", r.seed_hops);
        break;
      case LocateReason::Type::PostPass: put_string(sink, "type", "post_pass"); break;
    }
    sink.end_object();
  }
  sink.end_array();
  sink.end_object();
}

void write_coverage(JsonSink& sink, const LocateCoverage& c) {
  sink.begin_object();
  if (!c.unparsed_files.empty()) put_string_views(sink, "unparsed_files", c.unparsed_files);
  if (!c.zero_edge_files.empty()) put_string_views(sink, "zero_edge_files", c.zero_edge_files);
  if (c.ppr_truncated) put_bool(sink, "ppr_truncated", true);
  if (c.next_up != 0) put_count(sink, "next_up", c.next_up);
  if (!c.limit_reasons.empty()) reasons(sink, "limit_reasons", c.limit_reasons);
  if (!c.capped.empty()) reasons(sink, "capped", c.capped);
  // The helper fills a JSON object under its own key, so the value is taken out again and passed
  // to the sink.
  if (!c.limited_files.empty()) {
    Json part = Json::object();
    limited_files_json(part, c.limited_files);
    sink.key("limited_files");
    sink.value(part["limited_files"]);
  }
  if (!c.unrepresented_changed_files.empty())
    put_string_views(sink, "unrepresented_changed_files", c.unrepresented_changed_files);
  if (!c.no_fragment_changed_files.empty()) put_string_views(sink, "no_fragment_changed_files", c.no_fragment_changed_files);
  // Written unconditionally, so this object is never empty. Whether "coverage" appears at all is
  // decided earlier by `locate_coverage_is_empty`, which does not look at the confidence.
  put_real(sink, "confidence", c.confidence);
  sink.end_object();
}

void add_budget_reason(LocateCoverage& coverage) {
  // Trimming may come here in several rounds, and the reason must be listed only once. Sorting
  // after the insertion keeps the list in enumerator order.
  if (std::find(coverage.limit_reasons.begin(), coverage.limit_reasons.end(), LimitReason::SelectionBudgetExceeded) !=
      coverage.limit_reasons.end())
    return;
  coverage.limit_reasons.push_back(LimitReason::SelectionBudgetExceeded);
  std::sort(coverage.limit_reasons.begin(), coverage.limit_reasons.end());
}

// One member of the document: its key and the writer of its value.
struct Member {
  std::string_view key;
  // Most writers hold references into the result, so a member list must be used up before the
  // result changes or goes away.
  std::function<void(JsonSink&)> write;
};

// The document's members in order, those left out not among them.
std::vector<Member> locate_members(const LocateResult& r) {
  std::vector<Member> m;
  // The writer keeps a reference to the string, so the argument must be a `std::string` living in
  // the result. A literal would convert to a temporary that is gone by the time the writer runs.
  auto text = [&m](std::string_view key, const std::string& v) {
    m.push_back({key, [&v](JsonSink& s) { s.string(v); }});
  };
  // The number is captured by value, since an argument of another integer type reaches this lambda
  // as a temporary.
  auto count = [&m](std::string_view key, uint64_t v) {
    m.push_back({key, [v](JsonSink& s) { s.unsigned_number(v); }});
  };
  auto texts = [&m](std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) m.push_back({key, [&v](JsonSink& s) { write_strings(s, v); }});
  };
  text("schema", r.schema);
  text("name", r.name);
  if (r.commit_message) text("commit_message", *r.commit_message);
  texts("commit_messages", r.commit_messages);
  if (r.commit_count != 0) count("commit_count", r.commit_count);
  texts("changed_files", r.changed_files);
  texts("untracked_files", r.untracked_files);
  texts("deleted_files", r.deleted_files);
  if (!r.renamed_files.empty()) {
    m.push_back({"renamed_files", [&r](JsonSink& s) { write_renamed_files(s, r.renamed_files); }});
  }
  texts("lockfile_changes", r.lockfile_changes);
  texts("ignored_changes", r.ignored_changes);
  if (r.policy_excluded_count != 0) count("policy_excluded_count", r.policy_excluded_count);
  if (r.unchecked_count != 0) count("ignore_unchecked_count", r.unchecked_count);
  count("budget_tokens", r.budget_tokens);
  m.push_back({"summary", [&r](JsonSink& s) {
                 s.begin_object();
                 put_count(s, "files", r.summary.files);
                 put_count(s, "changed", r.summary.changed);
                 put_count(s, "context", r.summary.context);
                 put_count(s, "tests", r.summary.tests);
                 s.end_object();
               }});
  count("item_count", r.item_count);
  m.push_back({"items", [&r](JsonSink& s) {
                 s.begin_array(r.items.size());
                 for (const LocateItem& item : r.items) {
                   // Lets a measurement stop inside a long list. The array then has fewer elements
                   // than announced, which does no harm because the cut text is discarded.
                   if (s.full()) break;
                   write_item(s, item);
                 }
                 s.end_array();
               }});
  if (!locate_coverage_is_empty(r.coverage))
    m.push_back({"coverage", [&r](JsonSink& s) { write_coverage(s, r.coverage); }});
  if (r.provenance) m.push_back({"provenance", [&r](JsonSink& s) { s.value(provenance_value(*r.provenance)); }});
  if (!r.overflow.empty()) {
    m.push_back({"overflow", [&r](JsonSink& s) {
                   s.begin_array(r.overflow.size());
                   for (const OverflowEntry& e : r.overflow) {
                     s.begin_object();
                     put_string(s, "path", e.path);
                     put_string(s, "lines", e.lines);
                     put_real(s, "score", e.score);
                     put_count(s, "tokens", e.tokens);
                     put_string(s, "why", e.why);
                     s.end_object();
                   }
                   s.end_array();
                 }});
  }
  if (r.overflow_count != 0) count("overflow_count", r.overflow_count);
  if (r.redactions) {
    // Built at once and moved into the writer, which therefore owns it. Only the value of the
    // first entry is written, under the key given here.
    Json part = Json::object();
    redactions_json(part, r.redactions);
    m.push_back({"redactions", [part = std::move(part)](JsonSink& s) { s.value(part.front()); }});
  }
  return m;
}

void write_members(JsonSink& sink, const std::vector<Member>& members) {
  sink.begin_object();
  for (const Member& member : members) {
    if (sink.full()) break;
    sink.key(member.key);
    member.write(sink);
  }
  sink.end_object();
}

// The members as the budget measures them: without "overflow", whose place
// the last member takes (the way a swap-removal leaves them).
std::vector<Member> measured_members(std::vector<Member> members) {
  auto overflow = std::find_if(members.begin(), members.end(), [](const Member& m) { return m.key == "overflow"; });
  if (overflow == members.end()) return members;
  // With "overflow", "overflow_count", "redactions" at the end, the measured order becomes
  // "redactions", "overflow_count". The test avoids moving the last member onto itself.
  if (std::next(overflow) != members.end()) *overflow = std::move(members.back());
  members.pop_back();
  return members;
}

// The tokens of one item as written alone.
uint32_t item_tokens(const LocateItem& item) {
  std::string text;
  JsonTextSink sink(text);
  write_item(sink, item);
  return safe_token_count(text);
}

// The measured document's tokens when at most `cap`, else none. Writing
// stops soon after the count passes the cap, so that a document of a
// million changed files costs about the cap's tokens to measure.
std::optional<uint32_t> locate_document_tokens_within(const LocateResult& result, uint32_t cap) {
  RenderTokenBudget over_cap(cap);
  std::string text;
  JsonTextSink sink(text, [&over_cap](const std::string& written) { return over_cap.over(written); });
  write_members(sink, measured_members(locate_members(result)));
  // A full sink means the cap was passed and the text is incomplete, so no count is given. A
  // complete text is still counted against the cap.
  if (sink.full()) return std::nullopt;
  return safe_token_count_within(text, cap);
}

}  // namespace

bool locate_coverage_is_empty(const LocateCoverage& c) {
  return c.unparsed_files.empty() && c.zero_edge_files.empty() && c.limit_reasons.empty() &&
         c.unrepresented_changed_files.empty() && c.no_fragment_changed_files.empty() && !c.ppr_truncated &&
         c.next_up == 0;
}

std::string write_locate_document(const LocateResult& result) {
  std::string out;
  JsonTextSink sink(out);
  write_members(sink, locate_members(result));
  return out;
}

uint32_t locate_document_tokens(const LocateResult& result) {
  // UINT32_MAX also stands for a document that could not be counted within that cap. "overflow" is
  // not part of the figure.
  return locate_document_tokens_within(result, UINT32_MAX).value_or(UINT32_MAX);
}

void fit_locate_to_budget(LocateResult& result) {
  const uint32_t budget = result.budget_tokens;
  // A budget of zero means no limit.
  if (budget == 0) return;
  for (;;) {
    // A document over its budget by more than all its items weigh loses
    // every item that can go, whatever its exact size: it is measured only
    // up to that point.
    uint64_t all_items = 0;
    for (const LocateItem& item : result.items) all_items += item_tokens(item);
    // With a budget of 1000 and items weighing 300, the cap is 1301. The sum is made in 64 bits so
    // that a large budget cannot wrap around.
    const uint32_t cap = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{budget} + all_items + 1, UINT32_MAX));
    const std::optional<uint32_t> total = locate_document_tokens_within(result, cap);
    if (total && *total <= budget) return;
    // A total of 1250 against 1000 gives an excess of 250. With no total, the excess is one more
    // than all items weigh (301 in the example above), so the inner loop runs until nothing more
    // can go.
    uint64_t excess = total ? *total - budget : uint64_t{cap} - budget;
    size_t removed = 0;
    for (;;) {
      std::optional<size_t> victim;
      // Items without a role go first, starting from the back of the list.
      for (size_t i = result.items.size(); i-- > 0;)
        if (!result.items[i].role) {
          victim = i;
          break;
        }
      if (!victim) {
        // Reached once every remaining item has a role. The last item whose path also occurs
        // earlier goes next, so each path keeps its first item: a, b, a, b shrinks to a, b.
        for (size_t i = result.items.size(); i-- > 0 && !victim;)
          for (size_t j = 0; j < i; ++j)
            if (result.items[j].path == result.items[i].path) {
              victim = i;
              break;
            }
      }
      if (!victim) break;
      const uint32_t size = item_tokens(result.items[*victim]);
      result.items.erase(result.items.begin() + static_cast<std::ptrdiff_t>(*victim));
      ++removed;
      // Item weights are estimates, as each is counted alone. For an excess of 250 and weights
      // 100, 120 and 80, the rest falls to 150, then 30, and the third removal ends the round. The
      // outer loop then measures the real document again.
      if (size >= excess) break;
      excess -= size;
    }
    // Each round either removes an item or returns here, so the outer loop ends.
    if (removed == 0) {
      // Nothing more can go: the document stays over its budget, and says so.
      add_budget_reason(result.coverage);
      return;
    }
    // The counts and the reason are part of the measured text, so they must be updated before the
    // next round measures it.
    result.overflow_count += removed;
    result.summary = summarize_locate_items(result.items);
    result.item_count = result.items.size();
    add_budget_reason(result.coverage);
  }
}

}  // namespace quorvel
