#pragma once
// JSON models as Python objects: objects become dicts in their key order,
// arrays lists, integers ints, floats floats, null None. A document written
// through a JsonSink becomes the same objects without a model in between.
#include <array>
#include <cstdint>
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
// interpreter lock held). Each key and each recurring string is made once per
// sink, and a listed string that repeats the item of the last list is that
// item again. After a failure (the host's exception set) the rest is ignored
// and result() is null.
class PyObjectSink final : public JsonSink {
 public:
  void key(std::string_view k) override;
  void begin_object() override;
  void end_object() override;
  void begin_array(size_t size) override;
  void end_array() override;
  void string(std::string_view v) override;
  void recurring_string(std::string_view v) override;
  void listed_string(std::string_view v, size_t index) override;
  void unsigned_number(uint64_t v) override;
  void real(double v) override;
  void boolean(bool v) override;
  void null() override;
  void value(const Json& v) override;
  bool full() override { return failed_; }
  PyRef result();
  // How many times a text was looked up in the table of made texts (a miss
  // of the recent texts below).
  size_t text_lookups() const { return text_lookups_; }

 private:
  // Adds a new reference (taken over; null: a failure) or a held one.
  void put_new(PyObject* v);
  void put_held(PyObject* v);
  int add_to_open(PyObject* v);
  void open(PyObject* container);
  // The one string object of a text, made at its first use; null after a
  // failure.
  PyObject* shared_text(std::string_view text);
  PyObject* shared_text_by_bytes(std::string_view text);
  PyRef root_;
  // The open containers and the last closed list, held by the result; the
  // pending key, held by texts_.
  std::vector<PyObject*> open_;
  PyObject* key_ = nullptr;
  PyObject* last_list_ = nullptr;
  std::unordered_map<std::string, PyRef> texts_;
  // The texts asked last: a key or a recurring value written again is found
  // without hashing it in the table (its bytes are compared). Each lies in
  // one of two neighbouring slots picked by its length and end bytes, so
  // that the few texts of a long list's entries (their keys and a class) do
  // not push each other out and send every entry to the table.
  struct RecentText {
    const std::string* text = nullptr;  // its key in texts_
    PyObject* object = nullptr;         // held by texts_
    // Its size and first and last 8 bytes (zero-filled below 8 bytes): a
    // text of at most 16 bytes (a key, as a rule) is told by these alone.
    size_t size = 0;
    uint64_t head = 0, tail = 0;
  };
  std::array<RecentText, 64> recent_{};
  // Short texts by the address they were read from, with a copy of their
  // bytes (an address alone may hold another text by then).
  struct ByAddress {
    static constexpr size_t kMaxSize = 24;
    const char* data = nullptr;
    size_t size = 0;
    char bytes[kMaxSize] = {};
    PyObject* object = nullptr;  // held by texts_
  };
  std::array<ByAddress, 16> by_address_{};
  size_t text_lookups_ = 0;
  bool failed_ = false;
};

// The context document of a result as a dict (see write_context_document).
PyRef context_result_to_py(const ContextResult& result, bool report_total, double total_ms);
// The same from a result that is not read again: its changed files' texts
// go as they are written.
PyRef context_result_to_py(ContextResult&& result, bool report_total, double total_ms);

}  // namespace quorvel::py
