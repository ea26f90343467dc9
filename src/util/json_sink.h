#pragma once
// A document written value by value into a sink, so that one writer of its
// layout serves every form it takes: an insertion-ordered JSON model, compact
// JSON text (the same bytes as dump_json of the model), or objects of the
// Python surface. Large lists then go to their form directly, with no model
// of the whole document in between.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quorvel {

class JsonSink {
 public:
  virtual ~JsonSink() = default;
  // The key of the next value, inside an open object.
  virtual void key(std::string_view k) = 0;
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  // `size` is the number of items to come, when known (a hint).
  virtual void begin_array(size_t size) = 0;
  virtual void end_array() = 0;
  virtual void string(std::string_view v) = 0;
  // A string that is one of a few texts recurring in many values (a class, a
  // kind): a sink may make each such text once and share it.
  virtual void recurring_string(std::string_view v) { string(v); }
  // A string that is, as a rule, item `index` of the list written last (as
  // the paths of the change entries repeat the changed files): a sink may
  // hand out that item again when it holds the same text.
  virtual void listed_string(std::string_view v, size_t /*index*/) { string(v); }
  virtual void unsigned_number(uint64_t v) = 0;
  // A float; null when it is not finite (as json_f64).
  virtual void real(double v) = 0;
  virtual void boolean(bool v) = 0;
  virtual void null() = 0;
  // A part already built as a model.
  virtual void value(const Json& v) = 0;
  // True once the sink wants nothing more (a measure that has seen enough):
  // writers of long lists look at it between items and may stop. The value
  // written is then incomplete.
  virtual bool full() { return false; }
};

// Members with their values.
void put_string(JsonSink& sink, std::string_view key, std::string_view v);
void put_count(JsonSink& sink, std::string_view key, uint64_t v);
void put_real(JsonSink& sink, std::string_view key, double v);
void put_bool(JsonSink& sink, std::string_view key, bool v);
// A list of strings; stops early once the sink is full.
void write_strings(JsonSink& sink, const std::vector<std::string>& items);
void put_strings(JsonSink& sink, std::string_view key, const std::vector<std::string>& items);
// The same of views.
void put_string_views(JsonSink& sink, std::string_view key, const std::vector<std::string_view>& items);

// Builds the JSON model.
class JsonModelSink final : public JsonSink {
 public:
  void key(std::string_view k) override;
  void begin_object() override;
  void end_object() override;
  void begin_array(size_t size) override;
  void end_array() override;
  void string(std::string_view v) override;
  void unsigned_number(uint64_t v) override;
  void real(double v) override;
  void boolean(bool v) override;
  void null() override;
  void value(const Json& v) override;
  Json& result() { return root_; }

 private:
  void put(Json v);
  Json& open(Json v);
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

// Writes compact JSON text, byte for byte as dump_json writes the model.
// `stop`, when given, is asked by full() with the text written so far.
class JsonTextSink final : public JsonSink {
 public:
  explicit JsonTextSink(std::string& out, std::function<bool(const std::string&)> stop = {})
      : out_(out), stop_(std::move(stop)) {}
  void key(std::string_view k) override;
  void begin_object() override;
  void end_object() override;
  void begin_array(size_t size) override;
  void end_array() override;
  void string(std::string_view v) override;
  void unsigned_number(uint64_t v) override;
  void real(double v) override;
  void boolean(bool v) override;
  void null() override;
  void value(const Json& v) override;
  bool full() override;

 private:
  void before_value();
  std::string& out_;
  std::function<bool(const std::string&)> stop_;
  bool stopped_ = false;
  // Per open container: whether an item (or member) was written.
  std::vector<bool> written_;
  bool after_key_ = false;
};

}  // namespace quorvel
