#include "impact/caller_entries.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "git/git_text.h"
#include "impact/classify.h"
#include "impact/line_rules.h"
#include "impact/test_links.h"
#include "util/order.h"

namespace quorvel {
namespace {

struct CallerFragment {
  const Fragment* fragment = nullptr;
  const CandidateRecord* binding = nullptr;  // the last record with a binding
  double weight = 0.0;
};

bool file_has_tests(ImpactIndex& index, const std::string& caller_rel) {
  if (index.test_map.count(caller_rel)) return true;
  std::set<std::string> test_files;
  for (const Fragment* t : index.test_fragments)
    if (test_files.insert(index.rel(*t)).second && caller_references_module(index, index.rel(*t), caller_rel))
      return true;
  return false;
}

// A local variable caller stands for the definition that holds it.
const Fragment* caller_fragment(const ImpactIndex& index, const Fragment* f) {
  if (f->kind != FragmentKind::Variable) return f;
  const Fragment* owner = nullptr;
  for (const Fragment* g : index.fragments_of(index.rel(*f))) {
    if (!g->label || !is_definition_kind(g->kind) || same_fragment(*g, *f) || !holds_lines(*g, *f)) continue;
    if (!owner || fragment_span(*g) < fragment_span(*owner)) owner = g;
  }
  return owner ? owner : f;
}

}  // namespace

void attach_caller_tests(ImpactIndex& index, ImpactCaller& entry, const Fragment* fragment, bool registrations) {
  if (fragment) {
    if (std::optional<TestLink> link = find_test_links(index, *fragment)) {
      entry.tested_by = link->tested_by;
      entry.tested_via = link->tested_via;
      return;
    }
    if (registrations)
      if (std::optional<std::string> registered = framework_registration(index, *fragment)) {
        entry.registered_by = *registered;
        return;
      }
  }
  entry.file_tested = file_has_tests(index, entry.path);
}

std::vector<ImpactCaller> build_caller_entries(ImpactIndex& index, const std::vector<CandidateRecord>& records) {
  // One caller per fragment.
  std::vector<CallerFragment> callers;
  for (const CandidateRecord& r : records) {
    const Fragment* fragment = caller_fragment(index, r.fragment);
    auto it = std::find_if(callers.begin(), callers.end(),
                           [&](const CallerFragment& c) { return c.fragment->id == fragment->id; });
    if (it == callers.end()) {
      callers.push_back({fragment, nullptr, r.weight});
      it = std::prev(callers.end());
    }
    if (r.has_binding) it->binding = &r;
    if (total_order_cmp(r.weight, it->weight) > 0) it->weight = r.weight;
  }
  // An unlabelled fragment matched by name only gives way to a labelled
  // caller of the same file.
  std::erase_if(callers, [&](const CallerFragment& c) {
    if (c.fragment->label || c.binding) return false;
    return std::any_of(records.begin(), records.end(), [&](const CandidateRecord& r) {
      return r.fragment->label && r.fragment->path() == c.fragment->path();
    });
  });
  std::stable_sort(callers.begin(), callers.end(),
                   [](const CallerFragment& a, const CallerFragment& b) { return a.fragment->id < b.fragment->id; });
  std::vector<CallerFragment> innermost;
  for (const CallerFragment& c : callers) {
    bool holds_another = std::any_of(callers.begin(), callers.end(), [&](const CallerFragment& o) {
      return &o != &c && !(o.fragment->id == c.fragment->id) && o.fragment->path() == c.fragment->path() &&
             holds_lines(*c.fragment, *o.fragment);
    });
    if (!holds_another) innermost.push_back(c);
  }

  std::vector<ImpactCaller> entries;
  for (const CallerFragment& c : innermost) {
    const Fragment& f = *c.fragment;
    ImpactCaller e;
    e.path = index.rel(f);
    e.symbol = f.label;
    e.lines = line_span_text(f.start_line(), f.end_line());
    e.weight = round_caller_weight(c.weight);
    if (c.binding) {
      e.evidence = std::string(c.binding->grade == kGradeBinds ? kEvidenceResolved : kEvidenceCandidate);
      if (c.binding->grade == kGradeMaybe) e.reason = c.binding->reason;
      e.relation = std::string(kRelationWords[std::min<uint8_t>(c.binding->relation, 2)]);
      e.sites = c.binding->sites;
    } else {
      e.evidence = std::string(kEvidenceName);
    }
    attach_caller_tests(index, e, &f, true);
    entries.push_back(std::move(e));
  }
  entries = merge_caller_records(std::move(entries));
  sort_callers(entries);
  return entries;
}

std::optional<std::pair<uint32_t, uint32_t>> parse_line_span(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<uint32_t> start = parse_line_number(text.substr(0, dash));
  std::optional<uint32_t> end = parse_line_number(text.substr(dash + 1));
  if (!start || !end) return std::nullopt;
  return std::make_pair(*start, *end);
}

std::vector<ImpactCaller> merge_caller_records(std::vector<ImpactCaller> records) {
  std::vector<ImpactCaller> out;
  for (ImpactCaller& r : records) {
    if (r.sites.empty()) {
      const std::string_view lines = r.lines;
      if (std::optional<uint32_t> site = parse_line_number(lines.substr(0, lines.find('-')))) r.sites = {*site};
    }
    auto base = [](const std::optional<std::string>& s) { return label_base_name(*s); };
    auto it = std::find_if(out.begin(), out.end(), [&](const ImpactCaller& m) {
      if (m.path != r.path || m.evidence != r.evidence || m.symbol.has_value() != r.symbol.has_value()) return false;
      return !m.symbol || base(m.symbol) == base(r.symbol);
    });
    if (it == out.end()) {
      out.push_back(std::move(r));
      continue;
    }
    ImpactCaller& m = *it;
    auto ms = parse_line_span(m.lines), rs = parse_line_span(r.lines);
    if (ms && rs) m.lines = line_span_text(std::min(ms->first, rs->first), std::max(ms->second, rs->second));
    if (m.symbol) m.symbol = std::string(base(m.symbol));
    if (std::isnan(m.weight) || r.weight > m.weight) m.weight = r.weight;
    m.sites.insert(m.sites.end(), r.sites.begin(), r.sites.end());
    std::sort(m.sites.begin(), m.sites.end());
    m.sites.erase(std::unique(m.sites.begin(), m.sites.end()), m.sites.end());
    if (r.relation == "call") m.relation = "call";
    if (!m.tested_by) {
      m.tested_by = r.tested_by;
      m.tested_via = r.tested_via;
      m.file_tested = m.tested_by ? false : (m.file_tested || r.file_tested);
    } else {
      m.file_tested = false;
    }
  }
  return out;
}

void sort_callers(std::vector<ImpactCaller>& callers) {
  std::stable_sort(callers.begin(), callers.end(), [](const ImpactCaller& a, const ImpactCaller& b) {
    if (int c = total_order_cmp(a.weight, b.weight); c != 0) return c > 0;
    if (a.path != b.path) return a.path < b.path;
    return a.lines < b.lines;
  });
}

}  // namespace quorvel
