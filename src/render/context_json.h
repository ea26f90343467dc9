#pragma once
// The context document as an insertion-ordered JSON model: the document's own
// entries, its sections (fragments, coverage, redactions, edge emissions) and
// the rounded millisecond values of its "latency" object.
#include <optional>
#include <string_view>
#include <vector>

#include "render/context_result.h"
#include "resource/run_state.h"
#include "sanitize/sanitize.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvel {

// Section writers: each adds one entry to `map`.
void coverage_json(Json& map, const Coverage& coverage);
void limited_files_json(Json& map, const std::vector<LimitedFile>& files);
// "redactions": null without a report.
void redactions_json(Json& map, const std::optional<RedactionReport>& report);
void emission_counts_json(Json& map, const std::vector<EdgeEmission>& emissions);

// A duration in milliseconds rounded to one decimal (halves away from zero),
// null when not finite.
void put_ms(Json& map, std::string_view key, double ms);
inline void put_tokenization_ms(Json& map, double v) { put_ms(map, "tokenization_ms", v); }
inline void put_graph_build_ms(Json& map, double v) { put_ms(map, "graph_build_ms", v); }
inline void put_scoring_selection_ms(Json& map, double v) { put_ms(map, "scoring_selection_ms", v); }
inline void put_total_ms(Json& map, double v) { put_ms(map, "total_ms", v); }
inline void put_scoring_ms(Json& map, double v) { put_ms(map, "scoring_ms", v); }
inline void put_selection_ms(Json& map, double v) { put_ms(map, "selection_ms", v); }

class JsonSink;

// The renames as a list of {"from", "to"} objects.
void write_renamed_files(JsonSink& sink, const std::vector<std::pair<std::string, std::string>>& renamed);

// The whole document, written into `sink` (one object). Without timings, "latency" holds the caller's total
// when `report_total` is set and is empty otherwise.
Result<void> write_context_document(JsonSink& sink, const ContextResult& result, bool report_total, double total_ms);
// The same for a caller that drops the result after it: each changed file's
// texts in it are let go of once written (they are then empty).
Result<void> write_context_document_releasing(JsonSink& sink, ContextResult& result, bool report_total,
                                              double total_ms);
// The same as a JSON model.
Result<Json> context_result_json(const ContextResult& result, bool report_total, double total_ms);

}  // namespace quorvel
