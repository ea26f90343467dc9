/*
 * Finds the fragments that call or reference one definition and collects them as candidate
 * records, next to a tally of turned-down graph neighbours by reason. The steps run in a fixed
 * order over one shared result: reverse edges of the fragment graph, a scan by name through the
 * files, removal of what lies in the change, then pytest fixture users and the Kotlin and Go call
 * lines, whose records come too late for that removal. The graph, name, Kotlin and Go loops ask
 * the index whether to stop and simply return, so a stopped run leaves a partial result.
 */
#include "impact/callers.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "facts/jvm/jvm_sources.h"
#include "git/git_text.h"
#include "impact/call_binding.h"
#include "impact/changed.h"
#include "impact/classify.h"
#include "impact/line_rules.h"
#include "kotlin_bindings/kotlin_calls.h"
#include "kotlin_bindings/kotlin_types.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

namespace cr = caller_reason;

// substr clamps the length, so a text shorter than the prefix compares unequal rather than being
// read past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A reason is carried over for a Maybe grade only. The sites are the lines the match found;
// grade_call_lines replaces them with its own.
CandidateRecord bound_record(const Fragment* f, double weight, const CallSiteMatch& match) {
  CandidateRecord r;
  r.fragment = f;
  r.weight = weight;
  r.has_binding = true;
  r.grade = match.grade;
  if (match.grade == BindingGrade::Maybe && match.reason) r.reason = std::string(*match.reason);
  r.relation = match_relation(match);
  r.sites = match.lines;
  return r;
}

// The outcome of a classification as a record, or the rejection word.
std::optional<CandidateRecord> record_of(const ReferenceOutcome& outcome, const Fragment* f, double weight) {
  if (outcome.kind == ReferenceOutcome::Kind::Bound) return bound_record(f, weight, outcome.match);
  // Matched by name without a binding: has_binding, grade and sites keep their defaults, which
  // build_caller_entries later reports as name evidence.
  if (outcome.kind == ReferenceOutcome::Kind::Candidate) {
    CandidateRecord r;
    r.fragment = f;
    r.weight = weight;
    return r;
  }
  return std::nullopt;
}

// The narrowest non-signature fragment of the node's file that starts on its
// first line and reaches its last; the node itself otherwise.
FragmentId widest_start_match(const ImpactIndex& index, const FragmentId& node) {
  const Fragment* best = nullptr;
  for (const Fragment* f : index.fragments_of(index.rel(node.path_str()))) {
    if (is_signature_kind(f->kind) || f->start_line() != node.start_line || f->end_line() < node.end_line) continue;
    if (!best || fragment_span(*f) < fragment_span(*best)) best = f;
  }
  return best ? best->id : node;
}

// Walks the definition's row of the reverse adjacency, so each target is a node with an edge to
// it. A neighbour ends up either as a record or as one count under the first reason that turns it
// down. `seen` tells name_candidates what was judged here, and `inside` tells find_callers what to
// remove.
void graph_neighbours(ImpactIndex& index, const Fragment& def, bool ambiguous, const ClassificationContext& ctx,
                      CallerSearch& out, FragmentIdSet& seen, FragmentIdSet& inside) {
  const FragmentGraph& graph = index.state.scored.graph;
  if (!graph.adjacency) return;
  const CsrAdjacency& reverse = graph.adjacency->reverse;
  auto row = reverse.node_index().find(def.id);
  if (row == reverse.node_index().end()) return;
  const std::string_view name = def.label ? label_base_name(*def.label) : std::string_view();
  const bool binding_model = ctx.binding_model;
  auto targets = reverse.row_targets(row->second);
  auto weights = reverse.row_weights(row->second);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (index.should_stop_at(i + 1)) return;
    const FragmentId& node = reverse.nodes()[targets[i]];
    const double weight = weights[i];
    const FragmentId id = widest_start_match(index, node);
    // Both ids are marked, whatever the verdict below: the name scan meets fragments by their own
    // id and would otherwise judge again one that was rejected here.
    seen.insert(node);
    seen.insert(id);
    // Only noted at this point. The fragment still goes through the tests, and find_callers
    // removes and counts it if it became a record.
    if (fragment_in_change(index, id)) inside.insert(id);
    auto reject = [&](std::string_view why) { ++out.rejections[std::string(why)]; };
    if (ambiguous) {
      reject(cr::kAmbiguousName);
      continue;
    }
    // Inside the definition's own lines (a recursive call); a caller further
    // down the same file is a caller like any other.
    if (id.path_str() == def.path() && id.start_line >= def.start_line() && id.end_line <= def.end_line()) {
      reject(cr::kOwnBody);
      continue;
    }
    const Fragment* f = index.fragment(id);
    if (binding_model && f && binding_model_applies(index.rel(*f), ctx.def_rel) && f->kind != FragmentKind::Excerpt &&
        !is_import_block(*f->content)) {
      CallSiteMatch match = resolve_call_site_binding(index, *f, def, name);
      // Only a firm binding settles the matter. A weaker or absent match falls through to the edge
      // tests and the classification below.
      if (match.grade == BindingGrade::Binds) {
        out.records.push_back(bound_record(f, weight, match));
        continue;
      }
    }
    if (edge_category_between(graph, id, def.id) != EdgeCategory::Semantic) {
      reject(cr::kNotSemantic);
      continue;
    }
    // The edge towards the definition must be strictly heavier than the one back, with a missing
    // edge counting as 0: 0.4 against none passes, 0.4 against 0.4 does not. The lookup uses the
    // widened id, not the node's.
    if (edge_weight_between(graph, id, def.id).value_or(0.0) <= edge_weight_between(graph, def.id, id).value_or(0.0)) {
      reject(cr::kNotForward);
      continue;
    }
    // Tested this late so that an unknown fragment is still counted under an ownership or edge
    // reason when one applies; classify_reference needs the fragment itself.
    if (!f) {
      reject(cr::kUnknownFragment);
      continue;
    }
    ReferenceOutcome outcome = classify_reference(index, ctx, *f);
    if (std::optional<CandidateRecord> r = record_of(outcome, f, weight))
      out.records.push_back(std::move(*r));
    else
      reject(outcome.reason);
  }
}

// Looks for references that have no edge to the definition, hence the weight of 0. ctx.label must
// hold a value, which find_callers checks on the definition first. Fragments that fail are dropped
// without a count in the rejections.
void name_candidates(ImpactIndex& index, const ClassificationContext& ctx, CallerSearch& out,
                     const FragmentIdSet& seen, FragmentIdSet& inside) {
  const FragmentGraph& graph = index.state.scored.graph;
  const std::string name = to_lower(label_base_name(*ctx.label));
  // One counter runs over files and fragments alike, so the stop check sees a steadily rising
  // step.
  size_t step = 0;
  for (const std::string_view file : index.file_order) {
    // A file's identifiers hold every fragment's: most files are passed over
    // whole, each a step of its own (a change of many files looks up the
    // name in every one of them for every changed definition).
    if (index.should_stop_at(++step)) return;
    if (!index.identifiers_of(file).count(name)) continue;
    for (const Fragment* f : index.fragments_of(file)) {
      if (index.should_stop_at(++step)) return;
      if (!graph.node_index().count(f->id) || seen.count(f->id)) continue;
      if (!f->identifiers || !f->identifiers->count(name)) continue;
      ReferenceOutcome outcome = classify_reference(index, ctx, *f);
      std::optional<CandidateRecord> r = record_of(outcome, f, 0.0);
      if (!r) continue;
      // The record is still added, so that find_callers can remove it and count it as inside the
      // change.
      if (fragment_in_change(index, f->id)) inside.insert(f->id);
      out.records.push_back(std::move(*r));
    }
  }
}

// Grades the fragments that hold the call lines of one file. Every changed
// definition of a name asks again about the same lines, so the lines' holders
// come from the file's line table, made once.
void grade_call_lines(ImpactIndex& index, const Fragment& def, std::string_view name, const std::string& file,
                      std::vector<uint32_t> lines, CallerSearch& out) {
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  const std::vector<const Fragment*>& holders = index.line_holders(file);
  std::vector<std::pair<const Fragment*, std::vector<uint32_t>>> by_fragment;
  std::unordered_map<const Fragment*, size_t> slot;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (index.should_stop_at(i + 1)) return;
    const uint32_t line = lines[i];
    // The table is indexed by line number; a line past its end, or one with a null entry, belongs
    // to no fragment.
    const Fragment* f = line < holders.size() ? holders[line] : nullptr;
    if (!f || (f->path() == def.path() && holds_lines(def, *f))) continue;
    // Checked here because find_callers has already done its removal of changed fragments when
    // this runs.
    if (fragment_in_change(index, f->id)) continue;
    // `slot` only finds the position; the records follow by_fragment, so their order is that of
    // the first call lines and not of a hash table keyed by pointers.
    auto [it, fresh] = slot.emplace(f, by_fragment.size());
    if (fresh)
      by_fragment.push_back({f, {line}});
    else
      by_fragment[it->second].second.push_back(line);
  }
  for (size_t i = 0; i < by_fragment.size(); ++i) {
    if (index.should_stop_at(i + 1)) return;
    auto& [f, f_lines] = by_fragment[i];
    CallSiteMatch match = resolve_call_site_binding(index, *f, def, name);
    if (!match.matched()) continue;
    // A fragment that graph_neighbours also recorded gets a second record here.
    // build_caller_entries folds the two into one caller with the greater weight and the later
    // binding.
    CandidateRecord r = bound_record(f, 0.0, match);
    r.sites = std::move(f_lines);
    out.records.push_back(std::move(r));
  }
}

// Treats the overrides of an abstract Kotlin function as dependants of it, since they must follow
// its declaration though they never call it. A function outside a type has no overrides and
// returns at once.
void kotlin_implementations(ImpactIndex& index, const KotlinTarget& d, const std::string& def_rel, CallerSearch& out) {
  if (d.kind != "fun" || !d.is_abstract || d.scopes.empty()) return;
  // The last scope is the type itself and those before it enclose it: {Outer, Inner} gives Inner
  // within {Outer}.
  const KotlinTypeRef owner{def_rel, d.scopes.back(), std::vector<std::string>(d.scopes.begin(), d.scopes.end() - 1)};
  // Starts with the fragments already recorded, so a caller is not added again as an
  // implementation; the insert below does the same for a fragment met twice.
  FragmentIdSet taken;
  for (const CandidateRecord& r : out.records) taken.insert(r.fragment->id);
  size_t step = 0;
  for (const std::string_view file : index.file_order) {
    if (index.should_stop_at(++step)) return;
    if (!is_kotlin_path(file)) continue;
    std::optional<KotlinFactsPtr> facts = kotlin_file_facts(index.kotlin, file);
    if (!facts || !*facts) continue;
    for (const KotlinDeclaration& o : (*facts)->declarations) {
      // The cheap comparisons come first, so that the subtype question is asked only for overrides
      // with the same name and kind.
      if (!o.is_override || o.scopes.empty() || o.name != d.name || o.kind != d.kind) continue;
      const KotlinTypeRef own{std::string(file), o.scopes.back(), std::vector<std::string>(o.scopes.begin(), o.scopes.end() - 1)};
      if (own == owner || !kotlin_is_subtype(index.kotlin, own, owner)) continue;
      for (const Fragment* f : index.fragments_of(file)) {
        if (f->label != o.name || f->start_line() > o.start_line || f->end_line() < o.start_line) continue;
        if (!index.symbol_road && fragment_touches_diff(index, f->id)) continue;
        if (!taken.insert(f->id).second) continue;
        CandidateRecord r;
        r.fragment = f;
        r.has_binding = true;
        r.grade = BindingGrade::Binds;
        r.relation = 2;
        r.sites = {o.start_line};
        out.records.push_back(std::move(r));
      }
    }
  }
}

void kotlin_and_go_calls(ImpactIndex& index, const Fragment& def, const ClassificationContext& ctx,
                         CallerSearch& out) {
  if (!def.label) return;
  const std::string_view name = label_base_name(*def.label);
  if (is_kotlin_path(ctx.def_rel)) {
    std::optional<KotlinTarget> d = kotlin_definition(index, def);
    if (!d) return;
    size_t step = 0;
    for (const std::string_view file : index.file_order) {
      if (index.should_stop_at(++step)) return;
      if (!is_kotlin_path(file)) continue;
      std::optional<KotlinFactsPtr> facts = kotlin_file_facts(index.kotlin, file);
      if (!facts || !*facts) continue;
      // Worked out for each file, because the names depend on that file's imports.
      const std::vector<std::string> names = kotlin_call_names((*facts)->imports, *d);
      std::vector<uint32_t> lines;
      for (const KotlinReference& r : (*facts)->references)
        if (std::find(names.begin(), names.end(), r.name) != names.end()) lines.push_back(r.line);
      grade_call_lines(index, def, name, std::string(file), std::move(lines), out);
    }
    // Runs after the call lines so that its set of taken fragments includes their records.
    kotlin_implementations(index, *d, ctx.def_rel, out);
    return;
  }
  if (!extension_is(ctx.def_rel, {"go"})) return;
  std::optional<GoDefinitionRef> d = go_definition(index, def);
  if (!d) return;
  size_t step = 0;
  for (const std::string_view file : index.file_order) {
    if (index.should_stop_at(++step)) return;
    if (!extension_is(file, {"go"})) continue;
    std::optional<GoFactsPtr> facts = go_file_facts(index.go, file);
    // Only whether there is a result matters here: a file without one is passed over before its
    // references are read.
    if (!facts || !*facts || !go_package_qualifiers(index.go, file, **facts, d->target)) continue;
    std::vector<uint32_t> lines;
    for (const GoReference& r : (*facts)->references)
      if (r.name == d->target.name) lines.push_back(r.line);
    grade_call_lines(index, def, name, std::string(file), std::move(lines), out);
  }
}

}  // namespace

// Whether the definition's leading decorators make it a pytest fixture.
static bool is_pytest_fixture(std::string_view content) {
  // Reads only the unbroken run of lines that start with '@' after their indentation. Comparing by
  // prefix lets arguments follow, as in `@pytest.fixture(scope="module")`.
  for (std::string_view raw : split_lines(content)) {
    std::string_view line = trim_leading_whitespace(raw);
    if (line.substr(0, 1) != "@") break;
    std::string_view rest = line.substr(line.find_first_not_of('@') == std::string_view::npos
                                            ? line.size()
                                            : line.find_first_not_of('@'));
    if (starts_with(rest, "pytest.fixture") || starts_with(rest, "fixture")) return true;
  }
  return false;
}

// The fragments of the definition's own file (and of the conftest.py files
// under `directory`) whose function header takes the fixture as a
// parameter, with the header's line.
static std::vector<std::pair<const Fragment*, uint32_t>> fixture_parameter_users(const ImpactIndex& index,
                                                                          const Fragment& definition,
                                                                          std::optional<std::string_view> directory,
                                                                          const FragmentIdSet& taken,
                                                                          std::string_view label) {
  std::vector<std::pair<const Fragment*, uint32_t>> users;
  const std::string_view def_rel = index.rel(definition);
  const std::string_view fixture = label_base_name(label);
  for (const std::string_view file : index.file_order) {
    bool selected = file == def_rel;
    // An empty directory takes in every conftest.py. Otherwise the '/' must follow directly:
    // "tests" selects "tests/conftest.py" but not "tests_old/conftest.py", where that position
    // holds '_'.
    if (!selected && directory && file_name_at_last_slash(file) == "conftest.py")
      selected = directory->empty() || (file.size() > directory->size() && file.compare(0, directory->size(), *directory) == 0 &&
                                        file[directory->size()] == '/');
    if (!selected) continue;
    for (const Fragment* f : index.fragments_of(file)) {
      if (same_fragment(*f, definition) || taken.count(f->id)) continue;
      const std::vector<std::string_view> lines = split_lines(*f->content);
      size_t header = lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = trim_leading_whitespace(lines[i]);
        if (starts_with(t, "def ") || starts_with(t, "async def ")) {
          header = i;
          break;
        }
      }
      if (header == lines.size()) continue;
      std::string window;
      // Joins the header with up to five lines after it, so that parameters spread over several
      // lines are found; without a closing parenthesis in that window the fragment is skipped.
      for (size_t i = header; i < std::min(lines.size(), header + 6); ++i) {
        if (i > header) window += ' ';
        window += lines[i];
      }
      const size_t open = window.find('(');
      if (open == std::string::npos) continue;
      const size_t close = window.find(')', open + 1);
      if (close == std::string::npos) continue;
      for (std::string_view piece : split_every(std::string_view(window).substr(open + 1, close - open - 1), ',')) {
        std::string_view p = trim_whitespace(piece);
        // Cuts off the annotation and the default: `db: Session = None` leaves `db`.
        p = trim_whitespace(p.substr(0, p.find_first_of("=:")));
        if (p == fixture) {
          users.emplace_back(f, f->start_line() + static_cast<uint32_t>(header));
          break;
        }
      }
    }
  }
  return users;
}

// Kotlin and Go definitions skip the name scan because kotlin_and_go_calls finds their callers
// from parsed references; an ambiguous name skips it because a match by name could mean another
// definition.
CallerSearch find_callers(ImpactIndex& index, const Fragment& def, bool ambiguous) {
  CallerSearch out;
  const ClassificationContext ctx = make_classification_context(index, def);
  FragmentIdSet seen, inside;
  graph_neighbours(index, def, ambiguous, ctx, out, seen, inside);
  if (def.label && !ambiguous && !is_kotlin_path(ctx.def_rel) && !extension_is(ctx.def_rel, {"go"}))
    name_candidates(index, ctx, out, seen, inside);

  const size_t before = out.records.size();
  std::erase_if(out.records, [&](const CandidateRecord& r) { return inside.count(r.fragment->id) > 0; });
  if (out.records.size() < before) out.rejections[std::string(cr::kInsideTheDiff)] = before - out.records.size();

  if (def.label && ctx.def_rel.ends_with(".py") && is_pytest_fixture(*def.content)) {
    // Built after the removal above, so it holds only the records that were kept. A fixture is
    // used by naming it as a parameter, so the header line stands in as the site.
    FragmentIdSet taken;
    for (const CandidateRecord& r : out.records) taken.insert(r.fragment->id);
    for (auto [f, line] : fixture_parameter_users(index, def, parent_at_last_slash(ctx.def_rel), taken, *def.label)) {
      CandidateRecord r;
      r.fragment = f;
      r.has_binding = true;
      r.grade = BindingGrade::Binds;
      r.sites = {line};
      r.parameter = true;
      out.records.push_back(std::move(r));
    }
  }
  kotlin_and_go_calls(index, def, ctx, out);
  return out;
}

}  // namespace quorvel
