/*
 * Turns an impact report into compact JSON and measures that text in scaled tokens against a
 * budget. Members are appended straight to one string, in the order of the writer calls, so moving
 * a call changes the document. With a budget, the writer asks after each element of the file
 * lists, stale references, definitions and callers whether the text so far is too large, and
 * returns an unfinished text once it is. The size test then ends on the same budget object with
 * the same text, so bytes counted during the writing are not counted again.
 */
#include "impact/report.h"

#include <algorithm>

#include "impact/report_internal.h"
#include "tokenizer/o200k.h"
#include "util/json.h"
#include "util/rounding.h"

namespace quorvel {
namespace {

// Writes the members of one object; a comma goes before every member but the
// first.
class ObjectWriter {
 public:
  // Constructing the writer already emits the brace, so it must be created exactly where the
  // object starts. Nothing closes it automatically: a writer abandoned on a budget stop leaves its
  // object open.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, k);
    out_ += ':';
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out_, v);
  }
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  void count(std::string_view k, uint64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  // Zero is left out, so a reader of the document has to take a missing counter as 0.
  void count_if(std::string_view k, uint64_t v) {
    if (v > 0) count(k, v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void true_only(std::string_view k, bool v) {
    if (v) boolean(k, true);
  }
  void texts(std::string_view k, const std::vector<std::string>& v) {
    key(k);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      append_json_string(out_, v[i]);
    }
    out_ += ']';
  }
  void texts_if(std::string_view k, const std::vector<std::string>& v) {
    if (!v.empty()) texts(k, v);
  }
  void numbers_if(std::string_view k, const std::vector<uint32_t>& v) {
    if (v.empty()) return;
    key(k);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      out_ += std::to_string(v[i]);
    }
    out_ += ']';
  }
  // For values that are not strings or plain integers: call key() first, then append exactly one
  // JSON value here.
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The shared float form, with the sign that the document writes before a
// positive exponent ("2.5e+16"); negative zero is written as zero.
std::string weight_text(double weight) {
  // The comparison also holds for -0.0, so both zeros take the positive literal.
  std::string text = format_f64(weight == 0.0 ? 0.0 : weight);
  const size_t e = text.find('e');
  // A negative exponent already carries its sign: "1e-7" stays as it is.
  if (e != std::string::npos && text[e + 1] != '-') text.insert(e + 1, 1, '+');
  return text;
}

// False when the budget stopped the writing.
template <class T, class F>
bool write_array(ObjectWriter& w, std::string_view k, const std::vector<T>& items, F&& write_item,
                 RenderTokenBudget* budget = nullptr) {
  w.key(k);
  std::string& out = w.out();
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_item(out, items[i]);
    // Asked before the closing bracket, so false means the array is still open and the caller must
    // write nothing more.
    if (budget && budget->over(out)) return false;
  }
  out += ']';
  return true;
}

void write_file_entry(std::string& out, const ImpactFileEntry& e) {
  ObjectWriter w(out);
  w.text("path", e.path);
  w.opt_text("language", e.language);
  w.text("reason", e.reason);
  w.numbers_if("lines", e.lines);
  w.close();
}

void write_caller(std::string& out, const ImpactCaller& c) {
  ObjectWriter w(out);
  w.text("path", c.path);
  w.opt_text("symbol", c.symbol);
  w.text("lines", c.lines);
  w.key("weight");
  out += weight_text(c.weight);
  w.opt_text("tested_by", c.tested_by);
  w.opt_text("tested_via", c.tested_via);
  w.true_only("file_tested", c.file_tested);
  w.opt_text("registered_by", c.registered_by);
  w.text("evidence", c.evidence);
  w.opt_text("reason", c.reason);
  // The default relation is implied by its absence; the other relations are spelled out.
  if (c.relation != "call") w.text("relation", c.relation);
  w.numbers_if("sites", c.sites);
  w.close();
}

void write_definition(std::string& out, const ChangedDefinition& d, RenderTokenBudget* budget) {
  ObjectWriter w(out);
  w.text("path", d.path);
  w.opt_text("symbol", d.symbol);
  w.text("lines", d.lines);
  w.text("kind", d.kind);
  w.count_if("commits", d.commits);
  // The stop needs no return value here: the budget stays stopped, so the array of definitions
  // around this one sees it at its next check and ends too.
  if (!write_array(w, "callers", d.callers, write_caller, budget)) return;
  w.opt_text("unresolved", d.unresolved);
  w.true_only("untested", d.untested);
  w.count_if("compatible_callers", d.compatible_callers);
  write_impact_file_entries(out, "missed_in", d.missed_in);
  w.close();
}

void write_stale(std::string& out, const StaleReference& s) {
  ObjectWriter w(out);
  w.text("path", s.path);
  w.count("line", s.line);
  w.text("target", s.target);
  w.text("kind", s.kind);
  w.close();
}

void write_contract(std::string& out, const ContractChange& c) {
  ObjectWriter w(out);
  w.text("path", c.path);
  w.opt_text("symbol", c.symbol);
  w.text("kind", c.kind);
  w.close();
}

}  // namespace

// Changed, untracked and deleted file lists do not count, nor do layout-only or lineless changes.
// The document's "empty" member comes from the report's own field, which this function neither
// reads nor sets.
bool impact_report_is_empty(const ImpactReport& r) {
  return r.changed.empty() && r.contracts.empty() && r.stale_references.empty() && r.limits.empty() &&
         r.unanalysed_files.empty() && r.lockfile_changes.empty() && r.stale_references_omitted == 0 &&
         r.truncated == 0 && r.contracts_omitted == 0 && r.withheld_changes == 0 && r.ignored_changes.empty();
}

// Written after other members of its object (so it begins with a comma).
void write_impact_file_entries(std::string& out, std::string_view key, const std::vector<ImpactFileEntry>& entries) {
  if (entries.empty()) return;
  out += ',';
  append_json_string(out, key);
  out += ":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    write_file_entry(out, entries[i]);
  }
  out += ']';
}

std::string write_impact_json(const ImpactReport& r, RenderTokenBudget* budget) {
  std::string out;
  ObjectWriter w(out);
  w.text("schema", kImpactSchema);
  w.text("name", r.name);
  w.opt_text("range", r.range);
  w.opt_text("index_tree", r.index_tree);
  w.opt_text("symbol", r.symbol);
  // The file lists may be a million long: a measure stops inside them.
  if (!write_array(w, "changed_files", r.changed_files, append_json_string, budget)) return out;
  // Unlike "changed_files" and "changed", which appear even as empty arrays, this list is dropped
  // when it has no entries.
  if (!r.untracked_files.empty() && !write_array(w, "untracked_files", r.untracked_files, append_json_string, budget))
    return out;
  if (!r.deleted_files.empty() && !write_array(w, "deleted_files", r.deleted_files, append_json_string, budget))
    return out;
  if (!r.stale_references.empty() && !write_array(w, "stale_references", r.stale_references, write_stale, budget))
    return out;
  w.count_if("stale_references_omitted", r.stale_references_omitted);
  w.count_if("commit_count", r.commit_count);
  const auto definition = [&](std::string& o, const ChangedDefinition& d) {
    // Counted before the writing, so a stop inside the third definition reports three begun, the
    // unfinished one included.
    if (budget) budget->begin_item();
    write_definition(o, d, budget);
  };
  if (!write_array(w, "changed", r.changed, definition, budget) || (budget && budget->stopped())) return out;
  // From here on the budget is not asked again: the remainder is written in full and its tokens
  // are counted by the final exceeds call.
  if (!r.contracts.empty()) write_array(w, "contracts", r.contracts, write_contract);
  w.boolean("empty", r.empty);
  w.count_if("truncated", r.truncated);
  w.count_if("changed_files_omitted", r.changed_files_omitted);
  w.count_if("untracked_files_omitted", r.untracked_files_omitted);
  w.count_if("contracts_omitted", r.contracts_omitted);
  if (!r.limits.empty()) {
    std::vector<std::string> names;
    for (LimitReason reason : r.limits) names.emplace_back(limit_reason_text(reason));
    w.texts("limits", names);
  }
  w.boolean("tests_known", r.tests_known);
  w.count_if("untested_definitions", r.untested_definitions);
  w.texts_if("untested_unlisted", r.untested_unlisted);
  w.texts_if("untested_called_in_diff", r.untested_called_in_diff);
  w.texts_if("layout_only", r.layout_only);
  w.texts_if("lockfile_changes", r.lockfile_changes);
  w.texts_if("ignored_changes", r.ignored_changes);
  w.count_if("layout_only_omitted", r.layout_only_omitted);
  w.count_if("withheld_files", r.withheld_files);
  w.count_if("withheld_by_ignore_rules", r.withheld_by_ignore_rules);
  w.count_if("withheld_by_secret_policy", r.withheld_by_secret_policy);
  w.count_if("withheld_unchecked", r.withheld_unchecked);
  write_impact_file_entries(out, "unanalysed_files", r.unanalysed_files);
  write_impact_file_entries(out, "lineless_changes", r.lineless_changes);
  w.count_if("unanalysed_files_omitted", r.unanalysed_files_omitted);
  w.close();
  return out;
}

uint32_t impact_text_token_count(std::string_view text) {
  uint32_t n = 0;
  if (Result<uint32_t> counted = count_o200k_tokens(text)) {
    n = *counted;
  } else if (!text.empty()) {
    // Three bytes give 0 and are raised to 1; ten bytes give 2. The cap comes before the
    // narrowing, so a huge text cannot wrap to a small count.
    n = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(text.size() / 4, 1), UINT32_MAX));
  }
  return scale_token_count(n);
}

uint32_t impact_json_token_count(const ImpactReport& report) {
  return impact_text_token_count(write_impact_json(report));
}

namespace {

// Only called once the tokenizer has loaded, which it then stays.
uint32_t raw_token_count(std::string_view text) {
  Result<uint32_t> n = count_o200k_tokens(text);
  return n ? *n : 0;
}

}  // namespace

RenderTokenBudget::RenderTokenBudget(uint32_t budget) : budget_(budget), exact_(static_cast<bool>(count_o200k_tokens(""))) {
  // The scaled count never falls as the raw count grows (the factor is at
  // least 1), so the largest raw count that fits is found by halving.
  uint64_t fits = 0, over = uint64_t{UINT32_MAX} + 1;
  // Raw counts up to `fits` are within the budget and `over` is beyond it or beyond 32 bits; each
  // round halves the gap until they are neighbours. The bounds are 64-bit because `over` starts at
  // 2^32, while `mid` stays below that and can be narrowed.
  while (over - fits > 1) {
    const uint64_t mid = fits + (over - fits) / 2;
    (scale_token_count(static_cast<uint32_t>(mid)) <= budget ? fits : over) = mid;
  }
  raw_limit_ = static_cast<uint32_t>(fits);
}

// Expects the same string on each call, only ever appended to, because counted_ is an offset into
// it. Without a tokenizer it never stops the writing, which leaves the decision to exceeds.
bool RenderTokenBudget::over(const std::string& written) {
  if (stopped_ || !exact_) return stopped_;
  // Searches backwards for the last cut point after the counted part. The end of the text itself
  // is not taken, since bytes still to come may join its last token. With 10 bytes counted, 20
  // written and a cut point at 17, the loop ends at 18, the decrement gives 17, and bytes 10 to 16
  // are counted.
  size_t cut = written.size();
  while (cut > counted_ + 1 && !is_o200k_cut_point(written, cut - 1)) --cut;
  // No new cut point yet: the tail stays uncounted and is looked at again on the next call.
  if (cut <= counted_ + 1) return false;
  --cut;
  tokens_ += raw_token_count(std::string_view(written).substr(counted_, cut - counted_));
  counted_ = cut;
  // Strictly greater, so a text that uses exactly the limit still fits.
  stopped_ = tokens_ > raw_limit_;
  return stopped_;
}

// Adds only the tail behind the last counted cut point, so the text must be the one passed to
// over. The fallback estimate works on the whole text instead, which is complete because over
// never stopped it.
bool RenderTokenBudget::exceeds(const std::string& text) {
  if (stopped_) return true;
  if (!exact_) return impact_text_token_count(text) > budget_;
  tokens_ += raw_token_count(std::string_view(text).substr(counted_));
  counted_ = text.size();
  return std::min<uint64_t>(tokens_, UINT32_MAX) > raw_limit_;
}

bool impact_json_exceeds(const ImpactReport& report, uint32_t budget) {
  size_t read = 0;
  return impact_json_exceeds_reading(report, budget, read);
}

bool impact_json_exceeds_reading(const ImpactReport& report, uint32_t budget, size_t& definitions_read) {
  RenderTokenBudget measure(budget);
  const std::string text = write_impact_json(report, &measure);
  // A stop inside the file lists or stale references gives 0, as no definition had begun by then.
  definitions_read = measure.stopped() ? measure.items_begun() : SIZE_MAX;
  return measure.exceeds(text);
}

double round_caller_weight(double weight) {
  double rounded = round_places(weight, 3);
  // A small negative such as -0.0004 can round to -0.0, which equals 0.0 and is returned as
  // positive zero.
  return rounded == 0.0 ? 0.0 : rounded;
}

std::string line_span_text(uint32_t start, uint32_t end) { return std::to_string(start) + "-" + std::to_string(end); }

}  // namespace quorvel
