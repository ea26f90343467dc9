#include "locate/locate_document.h"

#include <algorithm>
#include <unordered_set>

#include "interval/interval_common.h"
#include "locate/locate_document_internal.h"
#include "provenance/provenance_json.h"
#include "render/context_json.h"

namespace quorvel {

namespace {

Json strings(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

Json reasons(const std::vector<LimitReason>& list) {
  Json a = Json::array();
  for (LimitReason r : list) a.push_back(std::string(limit_reason_text(r)));
  return a;
}

Json item_json(const LocateItem& item) {
  Json o = Json::object();
  o["path"] = item.path;
  o["lines"] = item.lines;
  o["kind"] = item.kind;
  if (item.symbol) o["symbol"] = *item.symbol;
  if (item.role) o["role"] = *item.role;
  if (item.group) o["group"] = *item.group;
  o["score"] = json_f64(item.score);
  o["tokens"] = item.tokens;
  Json list = Json::array();
  for (const LocateReason& r : item.reasons) {
    Json reason = Json::object();
    switch (r.type) {
      case LocateReason::Type::Changed: reason["type"] = "changed"; break;
      case LocateReason::Type::Edge:
        reason["type"] = "edge";
        reason["category"] = r.category;
        reason["from"] = r.from;
        reason["mass"] = json_f64(r.mass);
        break;
      case LocateReason::Type::Proximity:
        reason["type"] = "proximity";
        reason["seed_hops"] = r.seed_hops;
        break;
      case LocateReason::Type::PostPass: reason["type"] = "post_pass"; break;
    }
    list.push_back(std::move(reason));
  }
  o["reasons"] = std::move(list);
  return o;
}

Json coverage_json(const LocateCoverage& c) {
  Json o = Json::object();
  if (!c.unparsed_files.empty()) o["unparsed_files"] = strings(c.unparsed_files);
  if (!c.zero_edge_files.empty()) o["zero_edge_files"] = strings(c.zero_edge_files);
  if (c.ppr_truncated) o["ppr_truncated"] = true;
  if (c.next_up != 0) o["next_up"] = c.next_up;
  if (!c.limit_reasons.empty()) o["limit_reasons"] = reasons(c.limit_reasons);
  if (!c.capped.empty()) o["capped"] = reasons(c.capped);
  if (!c.limited_files.empty()) limited_files_json(o, c.limited_files);
  if (!c.unrepresented_changed_files.empty()) o["unrepresented_changed_files"] = strings(c.unrepresented_changed_files);
  if (!c.no_fragment_changed_files.empty()) o["no_fragment_changed_files"] = strings(c.no_fragment_changed_files);
  o["confidence"] = json_f64(c.confidence);
  return o;
}

uint32_t text_tokens(const std::string& text) { return safe_token_count(text); }

void add_budget_reason(LocateCoverage& coverage) {
  if (std::find(coverage.limit_reasons.begin(), coverage.limit_reasons.end(), LimitReason::SelectionBudgetExceeded) !=
      coverage.limit_reasons.end())
    return;
  coverage.limit_reasons.push_back(LimitReason::SelectionBudgetExceeded);
  std::sort(coverage.limit_reasons.begin(), coverage.limit_reasons.end());
}

}  // namespace

// Appends one item object.
static void write_locate_item(const LocateItem& item, std::string& out) { append_json(out, item_json(item)); }

bool locate_coverage_is_empty(const LocateCoverage& c) {
  return c.unparsed_files.empty() && c.zero_edge_files.empty() && c.limit_reasons.empty() &&
         c.unrepresented_changed_files.empty() && c.no_fragment_changed_files.empty() && !c.ppr_truncated &&
         c.next_up == 0;
}

// The document as a JSON model (what the writer serialises).
static Json locate_document_json(const LocateResult& r) {
  Json doc = Json::object();
  doc["schema"] = r.schema;
  doc["name"] = r.name;
  if (r.commit_message) doc["commit_message"] = *r.commit_message;
  if (!r.commit_messages.empty()) doc["commit_messages"] = strings(r.commit_messages);
  if (r.commit_count != 0) doc["commit_count"] = r.commit_count;
  if (!r.changed_files.empty()) doc["changed_files"] = strings(r.changed_files);
  if (!r.deleted_files.empty()) doc["deleted_files"] = strings(r.deleted_files);
  if (!r.renamed_files.empty()) {
    Json a = Json::array();
    for (const auto& [from, to] : r.renamed_files) a.push_back(Json{{"from", from}, {"to", to}});
    doc["renamed_files"] = std::move(a);
  }
  if (!r.lockfile_changes.empty()) doc["lockfile_changes"] = strings(r.lockfile_changes);
  if (!r.ignored_changes.empty()) doc["ignored_changes"] = strings(r.ignored_changes);
  if (r.policy_excluded_count != 0) doc["policy_excluded_count"] = r.policy_excluded_count;
  if (r.unchecked_count != 0) doc["ignore_unchecked_count"] = r.unchecked_count;
  doc["budget_tokens"] = r.budget_tokens;
  doc["summary"] = Json{{"files", r.summary.files},
                        {"changed", r.summary.changed},
                        {"context", r.summary.context},
                        {"tests", r.summary.tests}};
  doc["item_count"] = r.item_count;
  Json items = Json::array();
  for (const LocateItem& item : r.items) items.push_back(item_json(item));
  doc["items"] = std::move(items);
  if (!locate_coverage_is_empty(r.coverage)) doc["coverage"] = coverage_json(r.coverage);
  if (r.provenance) doc["provenance"] = provenance_value(*r.provenance);
  if (!r.overflow.empty()) {
    Json a = Json::array();
    for (const OverflowEntry& e : r.overflow) {
      Json o = Json::object();
      o["path"] = e.path;
      o["lines"] = e.lines;
      o["score"] = json_f64(e.score);
      o["tokens"] = e.tokens;
      o["why"] = e.why;
      a.push_back(std::move(o));
    }
    doc["overflow"] = std::move(a);
  }
  if (r.overflow_count != 0) doc["overflow_count"] = r.overflow_count;
  if (r.redactions) redactions_json(doc, r.redactions);
  return doc;
}

std::string write_locate_document(const LocateResult& result) { return dump_json(locate_document_json(result)); }

uint32_t locate_document_tokens(const LocateResult& result) {
  Json doc = locate_document_json(result);
  if (doc.contains("overflow")) {
    // The measured object loses "overflow" the way a swap-removal does: the
    // last entry takes its place.
    Json measured = Json::object();
    std::vector<std::string> order;
    for (auto it = doc.begin(); it != doc.end(); ++it) order.push_back(it.key());
    const std::string last = order.back();
    for (const std::string& key : order) {
      if (key == "overflow") {
        if (last != "overflow") measured[last] = doc[last];
      } else if (key != last || last == "overflow") {
        measured[key] = doc[key];
      }
    }
    doc = std::move(measured);
  }
  return text_tokens(dump_json(doc));
}

void fit_locate_to_budget(LocateResult& result) {
  const uint32_t budget = result.budget_tokens;
  if (budget == 0) return;
  for (;;) {
    const uint32_t total = locate_document_tokens(result);
    if (total <= budget) return;
    uint64_t excess = total - budget;
    size_t removed = 0;
    for (;;) {
      std::optional<size_t> victim;
      for (size_t i = result.items.size(); i-- > 0;)
        if (!result.items[i].role) {
          victim = i;
          break;
        }
      if (!victim) {
        for (size_t i = result.items.size(); i-- > 0 && !victim;)
          for (size_t j = 0; j < i; ++j)
            if (result.items[j].path == result.items[i].path) {
              victim = i;
              break;
            }
      }
      if (!victim) break;
      std::string text;
      write_locate_item(result.items[*victim], text);
      const uint32_t size = text_tokens(text);
      result.items.erase(result.items.begin() + static_cast<std::ptrdiff_t>(*victim));
      ++removed;
      if (size >= excess) break;
      excess -= size;
    }
    if (removed == 0) {
      // Nothing more can go: the document stays over its budget, and says so.
      add_budget_reason(result.coverage);
      return;
    }
    result.overflow_count += removed;
    result.summary = summarize_locate_items(result.items);
    result.item_count = result.items.size();
    add_budget_reason(result.coverage);
  }
}

}  // namespace quorvel
