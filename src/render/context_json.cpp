/*
 * Turns a ContextResult into one JSON object, written as a stream of calls on a JsonSink. The long
 * lists, such as the changed files, changes and fragments, go straight to the sink, while the
 * small sections are first built as a Json model and then replayed into the still open object. The
 * order of the calls is the order of the keys. The const, the releasing and the model entry points
 * share one template, so they write the same members. An exception derived from std::exception is
 * turned into an Error on the way out.
 */
#include "render/context_json.h"

#include <cmath>
#include <exception>
#include <type_traits>

#include "provenance/provenance_json.h"
#include "util/fetch_ahead.h"
#include "util/json_sink.h"

namespace quorvel {

namespace {

Json string_array(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

// Keeps the order of the reasons and any duplicates.
Json reason_array(const std::vector<LimitReason>& reasons) {
  Json a = Json::array();
  for (LimitReason r : reasons) a.push_back(std::string(limit_reason_text(r)));
  return a;
}

// Timings win over the caller's total: when they are there, `report_total` and `total_ms` are
// ignored. Without them, a reported total of 12.34 gives {"total_ms": 12.3}. The "latency" key is
// added in every case, if need be with an empty object.
void latency_json(Json& doc, const ContextResult& result, bool report_total, double total_ms) {
  Json latency = Json::object();
  if (const auto& t = result.timings) {
    put_ms(latency, "pre_phase_ms", t->pre_phase_ms);
    put_ms(latency, "parse_changed_ms", t->parse_changed_ms);
    put_ms(latency, "universe_walk_ms", t->universe_walk_ms);
    put_ms(latency, "discovery_ms", t->discovery_ms);
    put_ms(latency, "parse_discovered_ms", t->parse_discovered_ms);
    put_tokenization_ms(latency, t->tokenization_ms);
    put_graph_build_ms(latency, t->graph_build_ms);
    put_scoring_selection_ms(latency, t->scoring_selection_ms);
    put_total_ms(latency, t->total_ms);
    put_scoring_ms(latency, t->scoring_ms);
    put_selection_ms(latency, t->selection_ms);
    latency["candidate_count"] = t->candidate_count;
    latency["edge_count"] = t->edge_count;
    latency["greedy_iters"] = t->greedy_iters;
    latency["edges_before_cap"] = t->edges_before_cap;
    latency["edges_dropped_by_cap"] = t->edges_dropped_by_cap;
    latency["nodes_capped"] = t->nodes_capped;
    latency["max_out_edges_per_node"] = t->max_out_edges_per_node;
    latency["ppr_truncated"] = t->ppr_truncated;
    latency["ppr_forward_pushes"] = t->ppr_forward_pushes;
    latency["ppr_backward_pushes"] = t->ppr_backward_pushes;
    // Goes in unrounded, since put_ms would cut it to one decimal.
    latency["stopping_certificate"] = json_f64(t->stopping_certificate);
    latency["peak_rss_bytes"] = t->peak_rss_bytes;
    emission_counts_json(latency, t->edge_emissions_by_category);
  } else if (report_total) {
    put_total_ms(latency, total_ms);
  }
  doc["latency"] = std::move(latency);
}

}  // namespace

void put_ms(Json& map, std::string_view key, double ms) {
  // Rounds first, then converts: 12.25 becomes 12.3, and 0.04 becomes 0.
  map[std::string(key)] = json_f64(round_decimals(ms, 1));
}

// The fragments, each an object.
static void write_fragments(JsonSink& sink, const std::vector<ContextItem>& items) {
  sink.key("fragments");
  // The size is announced before the elements, so the loop must write one object for each item and
  // skip none.
  sink.begin_array(items.size());
  for (const ContextItem& item : items) {
    sink.begin_object();
    put_string(sink, "path", item.path);
    put_string(sink, "lines", item.lines);
    if (item.role) {
      sink.key("role");
      sink.recurring_string(*item.role);
    }
    sink.key("kind");
    sink.recurring_string(item.kind);
    if (item.symbol) put_string(sink, "symbol", *item.symbol);
    // Tests the pointer, not the length: a text that is present but empty is still written, and
    // only a null one leaves the key out.
    if (item.content) put_string(sink, "content", *item.content);
    sink.end_object();
  }
  sink.end_array();
}

void limited_files_json(Json& map, const std::vector<LimitedFile>& files) {
  Json list = Json::array();
  for (const auto& [path, reason] : files) {
    Json o = Json::object();
    o["path"] = path;
    o["reason"] = std::string(limit_reason_text(reason));
    list.push_back(std::move(o));
  }
  map["limited_files"] = std::move(list);
}

// "status" and "resources" are written every time, while each list appears only when it has
// entries, so a reader must take a missing list as empty.
void coverage_json(Json& map, const Coverage& coverage) {
  Json o = Json::object();
  o["status"] = coverage.status;
  if (!coverage.limit_reasons.empty()) o["limit_reasons"] = reason_array(coverage.limit_reasons);
  if (!coverage.capped.empty()) o["capped"] = reason_array(coverage.capped);
  // Given `o` rather than `map`, so the list lands inside the coverage object.
  if (!coverage.limited_files.empty()) limited_files_json(o, coverage.limited_files);
  Json resources = Json::object();
  resources["source_bytes"] = coverage.resources.source_bytes;
  resources["parsed_files"] = coverage.resources.parsed_files;
  resources["candidate_files"] = coverage.resources.candidate_files;
  resources["edge_contributions"] = coverage.resources.edge_contributions;
  resources["final_edges"] = coverage.resources.final_edges;
  o["resources"] = std::move(resources);
  if (!coverage.lossy_files.empty()) o["lossy_files"] = string_array(coverage.lossy_files);
  map["coverage"] = std::move(o);
}

// write_document calls this only when there is a report, so its documents leave the key out
// instead of showing null.
void redactions_json(Json& map, const std::optional<RedactionReport>& report) {
  if (!report) {
    map["redactions"] = nullptr;
    return;
  }
  Json o = Json::object();
  o["count"] = report->count;
  o["categories"] = string_array(report->categories);
  map["redactions"] = std::move(o);
}

void emission_counts_json(Json& map, const std::vector<EdgeEmission>& emissions) {
  Json o = Json::object();
  for (const EdgeEmission& e : emissions) {
    Json counts = Json::object();
    counts["deduped"] = e.deduped;
    counts["raw"] = e.raw;
    // Keyed by category, so a repeated category does not add up: raw counts of 5 and then 3 would
    // leave 3.
    o[e.category] = std::move(counts);
  }
  map["edge_emissions_by_category"] = std::move(o);
}

// Writes the array alone; the caller must have written its key first.
void write_renamed_files(JsonSink& sink, const std::vector<std::pair<std::string, std::string>>& renamed) {
  sink.begin_array(renamed.size());
  for (const auto& [from, to] : renamed) {
    sink.begin_object();
    put_string(sink, "from", from);
    put_string(sink, "to", to);
    sink.end_object();
  }
  sink.end_array();
}

namespace {

// The members of a section built as a model, in its order.
void put_members(JsonSink& sink, const Json& section) {
  // Opens and closes no object, so the members join the one the caller has open.
  for (auto it = section.begin(); it != section.end(); ++it) {
    sink.key(it.key());
    sink.value(it.value());
  }
}

}  // namespace

namespace {

// The document of a result; of a result not read again (`Doc` not const),
// each changed file's texts are let go of as soon as they are written,
// while they are in the cache: the result of a million changed files then
// frees no text after the walk.
template <class Doc>
Result<void> write_document(JsonSink& sink, Doc& result, bool report_total, double total_ms) {
  // `Doc` is deduced from the argument, as const ContextResult or plain ContextResult. The swaps
  // below sit behind `if constexpr` because they would not compile on a const result.
  constexpr bool releasing = !std::is_const_v<Doc>;
  try {
    sink.begin_object();
    put_string(sink, "schema", result.schema);
    put_string(sink, "name", result.name);
    put_string(sink, "type", result.type);
    if (result.commit_message) put_string(sink, "commit_message", *result.commit_message);
    if (!result.commit_messages.empty()) put_strings(sink, "commit_messages", result.commit_messages);
    // Zero means not reported. build_context_result keeps the count only when it exceeds the
    // messages listed: 12 commits with 10 messages give 12, but 10 with 10 give 0 and no key.
    if (result.commit_count != 0) put_count(sink, "commit_count", result.commit_count);
    if (!result.changed_files.empty()) {
      if constexpr (releasing) {
        sink.key("changed_files");
        sink.begin_array(result.changed_files.size());
        for (size_t i = 0; i < result.changed_files.size(); ++i) {
          // Leaving early keeps the texts from i on, and end_array still runs, so the begin and
          // end calls stay paired.
          if (sink.full()) break;
          fetch_text_ahead(result.changed_files, i);
          std::string& file = result.changed_files[i];
          sink.string(file);
          // Swapping with a temporary gives the buffer back at once, where clear() could keep it.
          // It must follow the write, and the vector keeps its length.
          std::string().swap(file);
        }
        sink.end_array();
      } else {
        put_strings(sink, "changed_files", result.changed_files);
      }
    }
    if (!result.changes.empty()) {
      sink.key("changes");
      sink.begin_array(result.changes.size());
      // Each entry's path is, as a rule, the changed file listed just before
      // at its index; its class one of a few texts.
      for (size_t i = 0; i < result.changes.size(); ++i) {
        if constexpr (releasing) fetch_text_ahead(result.changes, i, [](const ChangeEntry& e) -> const std::string& { return e.path; });
        auto& c = result.changes[i];
        sink.begin_object();
        sink.key("path");
        // In the releasing form changed_files[i] is already empty here, so the text has to come
        // from the entry itself.
        sink.listed_string(c.path, i);
        if constexpr (releasing) std::string().swap(c.path);
        sink.key("class");
        sink.recurring_string(change_class_text(c.change_class));
        put_bool(sink, "represented", c.represented);
        // Written only when true, unlike "represented", so a missing key means false.
        if (c.no_fragments) put_bool(sink, "no_fragments", true);
        if (!c.no_lines.empty()) {
          sink.key("no_lines");
          sink.recurring_string(c.no_lines);
        }
        sink.end_object();
      }
      sink.end_array();
    }
    if (!result.untracked_files.empty()) put_strings(sink, "untracked_files", result.untracked_files);
    if (!result.deleted_files.empty()) put_strings(sink, "deleted_files", result.deleted_files);
    if (!result.renamed_files.empty()) {
      sink.key("renamed_files");
      write_renamed_files(sink, result.renamed_files);
    }
    if (!result.lockfile_changes.empty()) put_strings(sink, "lockfile_changes", result.lockfile_changes);
    if (!result.ignored_changes.empty()) put_strings(sink, "ignored_changes", result.ignored_changes);
    if (result.policy_excluded_count != 0) put_count(sink, "policy_excluded_count", result.policy_excluded_count);
    if (result.unchecked_count != 0) put_count(sink, "ignore_unchecked_count", result.unchecked_count);
    // Written even when zero, and taken from the stored count rather than the list;
    // build_context_result sets the two equal.
    put_count(sink, "fragment_count", result.fragment_count);
    write_fragments(sink, result.fragments);
    // The small sections are built as models.
    Json sections = Json::object();
    // On this early return the fragments are already in the sink and the outer object is still
    // open, so the caller must discard the output.
    if (result.provenance)
      if (auto ok = provenance_json(sections, *result.provenance); !ok) return ok.error();
    if (result.coverage) coverage_json(sections, *result.coverage);
    if (result.redactions) redactions_json(sections, result.redactions);
    latency_json(sections, result, report_total, total_ms);
    put_members(sink, sections);
    sink.end_object();
    return ok_result();
  } catch (const std::exception& e) {
    // The sink may hold half a document here, and in the releasing form the texts already written
    // are gone, so the same result cannot simply be written again.
    return Error(e.what());
  }
}

}  // namespace

Result<void> write_context_document(JsonSink& sink, const ContextResult& result, bool report_total, double total_ms) {
  return write_document(sink, result, report_total, total_ms);
}

Result<void> write_context_document_releasing(JsonSink& sink, ContextResult& result, bool report_total,
                                              double total_ms) {
  return write_document(sink, result, report_total, total_ms);
}

Result<Json> context_result_json(const ContextResult& result, bool report_total, double total_ms) {
  JsonModelSink sink;
  if (auto ok = write_context_document(sink, result, report_total, total_ms); !ok) return ok.error();
  // Moves the model out of the local sink, which ends with this call.
  return std::move(sink.result());
}

}  // namespace quorvel
