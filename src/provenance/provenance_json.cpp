/*
 * Builds the provenance block as an ordered series of insertions into JSON objects, then puts it
 * into a document under one key. Optional parts that the record lacks are left out altogether, not
 * written as null.
 */
#include "provenance/provenance_json.h"

#include <exception>
#include <string>

namespace quorvel {

// The order of the assignments is the order of insertion, so moving one can change the written
// document. The nested objects are filled first and then moved into the block.
Json provenance_value(const EngineProvenance& record) {
  Json block = Json::object();
  block["schema"] = record.schema;
  Json engine = Json::object();
  engine["name"] = record.engine_name;
  engine["version"] = record.engine_version;
  if (record.engine_build) engine["build"] = *record.engine_build;
  block["engine"] = std::move(engine);
  Json input = Json::object();
  if (record.diff_range) input["diff_range"] = *record.diff_range;
  if (record.base) input["base"] = *record.base;
  if (record.head) input["head"] = *record.head;
  input["working_tree"] = record.working_tree;
  block["input"] = std::move(input);
  block["effective_config_hash"] = record.effective_config_hash;
  // The same value, keys in the same order, as the configuration document
  // the hash is taken over.
  if (record.effective_config) block["effective_config"] = record.effective_config->to_json_value();
  if (record.selection) {
    Json selection = Json::object();
    selection["budget_tokens"] = record.selection->budget_tokens;
    if (record.selection->budget_requested) selection["budget_requested"] = *record.selection->budget_requested;
    selection["tau"] = json_f64(record.selection->tau);
    selection["gate"] = record.selection->gate;
    block["selection"] = std::move(selection);
  }
  if (record.resource_limits) block["resource_limits"] = record.resource_limits->to_json_value();
  return block;
}

// Turns a standard exception into a returned error. The right side of the assignment is evaluated
// first, so a failure while building the block leaves the map without a new key.
Result<void> provenance_json(Json& map, const EngineProvenance& record) {
  try {
    map["provenance"] = provenance_value(record);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return ok_result();
}

}  // namespace quorvel
