/*
 * Sends JSON values either into a Json model or straight into text, through the same sink calls.
 * Inside an object a caller gives a key and then its one value; each begin needs its matching end.
 * The model sink follows pointers to its open containers, while the text sink keeps one flag per
 * open container to place commas. The `put_` helpers pair key and value, so they belong inside an
 * open object.
 */
#include "util/json_sink.h"

#include <cmath>

namespace quorvel {

void put_string(JsonSink& sink, std::string_view key, std::string_view v) {
  sink.key(key);
  sink.string(v);
}

void put_count(JsonSink& sink, std::string_view key, uint64_t v) {
  sink.key(key);
  sink.unsigned_number(v);
}

void put_real(JsonSink& sink, std::string_view key, double v) {
  sink.key(key);
  sink.real(v);
}

void put_bool(JsonSink& sink, std::string_view key, bool v) {
  sink.key(key);
  sink.boolean(v);
}

namespace {

template <class Texts>
void write_texts(JsonSink& sink, const Texts& items) {
  // The size announced is that of the whole list, even if the loop stops early. The array is still
  // closed then, so the output stays well-formed but holds fewer items.
  sink.begin_array(items.size());
  for (const auto& s : items) {
    if (sink.full()) break;
    sink.string(s);
  }
  sink.end_array();
}

}  // namespace

void put_strings(JsonSink& sink, std::string_view key, const std::vector<std::string>& items) {
  sink.key(key);
  write_strings(sink, items);
}

void put_string_views(JsonSink& sink, std::string_view key, const std::vector<std::string_view>& items) {
  sink.key(key);
  write_texts(sink, items);
}

void write_strings(JsonSink& sink, const std::vector<std::string>& items) { write_texts(sink, items); }

// The model: values go into the innermost open container, under the pending
// key inside an object (a repeated key replaces the earlier value in place).

void JsonModelSink::put(Json v) { open(std::move(v)); }

// Returns the value's place in the tree, which `begin_object` and `begin_array` keep as a pointer.
// It stays valid while that container is open, because new values go only into the innermost one
// and no ancestor's storage grows meanwhile.
Json& JsonModelSink::open(Json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return root_;
  }
  Json& parent = *open_.back();
  if (parent.is_array()) {
    parent.push_back(std::move(v));
    return parent.back();
  }
  Json& slot = parent[key_];
  slot = std::move(v);
  return slot;
}

// One pending key is enough: a nested container is stored under it before the keys inside
// overwrite it.
void JsonModelSink::key(std::string_view k) { key_.assign(k); }
void JsonModelSink::begin_object() { open_.push_back(&open(Json::object())); }
void JsonModelSink::end_object() { open_.pop_back(); }
void JsonModelSink::begin_array(size_t size) {
  Json& a = open(Json::array());
  // Reserves in the array already placed in the tree, not in a temporary that would still be
  // moved.
  a.get_ref<Json::array_t&>().reserve(size);
  open_.push_back(&a);
}
void JsonModelSink::end_array() { open_.pop_back(); }
void JsonModelSink::string(std::string_view v) { put(Json(std::string(v))); }
void JsonModelSink::unsigned_number(uint64_t v) { put(Json(v)); }
void JsonModelSink::real(double v) { put(json_f64(v)); }
void JsonModelSink::boolean(bool v) { put(Json(v)); }
void JsonModelSink::null() { put(Json(nullptr)); }
void JsonModelSink::value(const Json& v) { put(v); }

// The text: a comma before every item or member but the first of its
// container.

void JsonTextSink::before_value() {
  // `key` has already written the comma for this member, so its value adds none. In [1,{"a":2}]
  // the comma before the brace comes from the array's flag, and the 2 takes this path.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (written_.empty()) return;
  if (written_.back()) out_ += ',';
  written_.back() = true;
}

void JsonTextSink::key(std::string_view k) {
  // Needs an open object, since the flag stack must not be empty here.
  if (written_.back()) out_ += ',';
  written_.back() = true;
  append_json_string(out_, k);
  out_ += ':';
  after_key_ = true;
}

void JsonTextSink::begin_object() {
  // Runs before the push, so the comma is decided by the parent's flag and not by the new
  // container's.
  before_value();
  out_ += '{';
  written_.push_back(false);
}

void JsonTextSink::end_object() {
  written_.pop_back();
  out_ += '}';
}

void JsonTextSink::begin_array(size_t) {
  before_value();
  out_ += '[';
  written_.push_back(false);
}

void JsonTextSink::end_array() {
  written_.pop_back();
  out_ += ']';
}

void JsonTextSink::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

void JsonTextSink::unsigned_number(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void JsonTextSink::real(double v) {
  before_value();
  out_ += std::isfinite(v) ? format_f64(v) : std::string("null");
}

void JsonTextSink::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonTextSink::null() {
  before_value();
  out_ += "null";
}

void JsonTextSink::value(const Json& v) {
  before_value();
  append_json(out_, v);
}

bool JsonTextSink::full() {
  // Once the stop function has said yes, the answer sticks and it isn't asked again. Without one
  // the sink never reports full. Writing isn't blocked: callers must check this and stop
  // themselves.
  if (!stopped_ && stop_) stopped_ = stop_(out_);
  return stopped_;
}

}  // namespace quorvel
