#pragma once
// JSON models as Python objects: objects become dicts in their key order,
// arrays lists, integers ints, floats floats, null None. A document written
// through a JsonSink becomes the same objects without a model in between.
#include <string>
#include <unordered_map>
#include <vector>

#include "pybridge/py_ref.h"
#include "render/context_result.h"
#include "util/json.h"
#include "util/json_sink.h"

namespace quorvel::py {

// Null PyRef with the host's exception set on failure.
PyRef json_value_to_py(const Json& value);

// Builds the Python objects of the values written into it (with the
// interpreter lock held). Each key is made once per sink. After a failure
// (the host's exception set) the rest is ignored and result() is null.
class PyObjectSink final : public JsonSink {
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
  bool full() override { return failed_; }
  PyRef result();

 private:
  void put(PyRef v);
  void open(PyRef container);
  PyRef root_;
  std::vector<PyRef> open_;
  PyRef key_;
  std::unordered_map<std::string, PyRef> keys_;
  bool failed_ = false;
};

// The context document of a result as a dict (see write_context_document).
PyRef context_result_to_py(const ContextResult& result, bool report_total, double total_ms);

}  // namespace quorvel::py
