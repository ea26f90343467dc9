#include "render/context_json.h"

#include <cmath>
#include <exception>

#include "provenance/provenance_json.h"

namespace quorvel {

namespace {

Json string_array(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

Json reason_array(const std::vector<LimitReason>& reasons) {
  Json a = Json::array();
  for (LimitReason r : reasons) a.push_back(std::string(limit_reason_text(r)));
  return a;
}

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
  map[std::string(key)] = json_f64(round_decimals(ms, 1));
}

// Section writers: each adds one entry to `map`.
static void fragments_json(Json& map, const std::vector<ContextItem>& items) {
  Json list = Json::array();
  for (const ContextItem& item : items) {
    Json o = Json::object();
    o["path"] = item.path;
    o["lines"] = item.lines;
    if (item.role) o["role"] = *item.role;
    o["kind"] = item.kind;
    if (item.symbol) o["symbol"] = *item.symbol;
    if (item.content) o["content"] = *item.content;
    list.push_back(std::move(o));
  }
  map["fragments"] = std::move(list);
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

void coverage_json(Json& map, const Coverage& coverage) {
  Json o = Json::object();
  o["status"] = coverage.status;
  if (!coverage.limit_reasons.empty()) o["limit_reasons"] = reason_array(coverage.limit_reasons);
  if (!coverage.capped.empty()) o["capped"] = reason_array(coverage.capped);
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
    o[e.category] = std::move(counts);
  }
  map["edge_emissions_by_category"] = std::move(o);
}

Result<Json> context_result_json(const ContextResult& result, bool report_total, double total_ms) {
  try {
    Json doc = Json::object();
    doc["schema"] = result.schema;
    doc["name"] = result.name;
    doc["type"] = result.type;
    if (result.commit_message) doc["commit_message"] = *result.commit_message;
    if (!result.commit_messages.empty()) doc["commit_messages"] = string_array(result.commit_messages);
    if (result.commit_count != 0) doc["commit_count"] = result.commit_count;
    if (!result.changed_files.empty()) doc["changed_files"] = string_array(result.changed_files);
    if (!result.changes.empty()) {
      Json changes = Json::array();
      for (const ChangeEntry& c : result.changes) {
        Json o = Json::object();
        o["path"] = c.path;
        o["class"] = std::string(change_class_text(c.change_class));
        o["represented"] = c.represented;
        if (c.no_fragments) o["no_fragments"] = true;
        changes.push_back(std::move(o));
      }
      doc["changes"] = std::move(changes);
    }
    if (!result.deleted_files.empty()) doc["deleted_files"] = string_array(result.deleted_files);
    if (!result.renamed_files.empty()) {
      Json renames = Json::array();
      for (const auto& [from, to] : result.renamed_files) {
        Json o = Json::object();
        o["from"] = from;
        o["to"] = to;
        renames.push_back(std::move(o));
      }
      doc["renamed_files"] = std::move(renames);
    }
    if (!result.lockfile_changes.empty()) doc["lockfile_changes"] = string_array(result.lockfile_changes);
    if (!result.ignored_changes.empty()) doc["ignored_changes"] = string_array(result.ignored_changes);
    if (result.policy_excluded_count != 0) doc["policy_excluded_count"] = result.policy_excluded_count;
    if (result.unchecked_count != 0) doc["ignore_unchecked_count"] = result.unchecked_count;
    doc["fragment_count"] = result.fragment_count;
    fragments_json(doc, result.fragments);
    if (result.provenance)
      if (auto ok = provenance_json(doc, *result.provenance); !ok) return ok.error();
    if (result.coverage) coverage_json(doc, *result.coverage);
    if (result.redactions) redactions_json(doc, result.redactions);
    latency_json(doc, result, report_total, total_ms);
    return doc;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace quorvel
