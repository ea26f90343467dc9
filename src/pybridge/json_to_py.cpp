#include "pybridge/json_to_py.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "pybridge/errors.h"
#include "render/context_json.h"
#include "util/fetch_ahead.h"
#include "util/text.h"

namespace quorvel::py {

namespace {

PyRef text(const std::string& s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace

PyRef json_value_to_py(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: return PyRef::borrow(Py_None);
    case Json::value_t::boolean: return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_unsigned: return PyRef::steal(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
    case Json::value_t::number_integer: return PyRef::steal(PyLong_FromLongLong(value.get<int64_t>()));
    case Json::value_t::number_float: return PyRef::steal(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string: return text(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
      if (!list) return {};
      Py_ssize_t i = 0;
      for (const Json& item : value) {
        PyRef converted = json_value_to_py(item);
        if (!converted) return {};
        PyList_SET_ITEM(list.get(), i++, converted.release());
      }
      return list;
    }
    case Json::value_t::object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return {};
      for (auto it = value.begin(); it != value.end(); ++it) {
        PyRef key = text(it.key());
        if (!key) return {};
        PyRef converted = json_value_to_py(it.value());
        if (!converted || PyDict_SetItem(dict.get(), key.get(), converted.get()) != 0) return {};
      }
      return dict;
    }
  }
  return PyRef::borrow(Py_None);
}

// Each value goes into the innermost open list or dict (under the pending
// key), or becomes the result when nothing is open. The sink runs with the
// interpreter lock held: its references are dropped directly, never through
// the pending-release pool (a thread-local read per object of a million).
void PyObjectSink::put_new(PyObject* v) {
  if (failed_) {
    Py_XDECREF(v);
    return;
  }
  if (!v) {
    failed_ = true;
    return;
  }
  if (open_.empty()) {
    root_ = PyRef::steal(v);
    return;
  }
  const int status = add_to_open(v);
  Py_DECREF(v);
  if (status != 0) failed_ = true;
}

void PyObjectSink::put_held(PyObject* v) {
  if (failed_) return;
  if (open_.empty()) {
    root_ = PyRef::borrow(v);
    return;
  }
  if (add_to_open(v) != 0) failed_ = true;
}

int PyObjectSink::add_to_open(PyObject* v) {
  PyObject* parent = open_.back();
  return PyList_Check(parent) ? PyList_Append(parent, v) : PyDict_SetItem(parent, key_, v);
}

// A container opened is held by its parent (or is the result) until the
// sink goes: the open list keeps plain pointers.
void PyObjectSink::open(PyObject* container) {
  if (failed_) {
    Py_XDECREF(container);
    return;
  }
  if (!container) {
    failed_ = true;
    return;
  }
  put_new(container);
  if (!failed_) open_.push_back(container);
}

namespace {

// Up to 8 bytes of a text from `at`, as one number (the first byte lowest).
// Fewer than 8 are gathered in a register: copied to memory byte by byte and
// read back as one word, they stalled every key of a million entries.
uint64_t bytes_at(std::string_view t, size_t at) {
  const size_t n = std::min<size_t>(8, t.size() - at);
  uint64_t v = 0;
  if (n == 8) {
    std::memcpy(&v, t.data() + at, 8);
    return v;
  }
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(t[at + i])} << (8 * i);
  return v;
}

}  // namespace

PyObject* PyObjectSink::shared_text(std::string_view t) {
  // A short text written again from the same place (a key or a class name
  // from a literal) is found by its address and its bytes.
  ByAddress* by_address = nullptr;
  if (t.size() <= ByAddress::kMaxSize) {
    const auto address = reinterpret_cast<uintptr_t>(t.data());
    by_address = &by_address_[((address >> 2) ^ (address >> 9) ^ t.size()) % by_address_.size()];
    if (by_address->object && by_address->data == t.data() && by_address->size == t.size() &&
        std::memcmp(by_address->bytes, t.data(), t.size()) == 0)
      return by_address->object;
  }
  PyObject* object = shared_text_by_bytes(t);
  if (by_address && object) {
    by_address->data = t.data();
    by_address->size = t.size();
    std::memcpy(by_address->bytes, t.data(), t.size());
    by_address->object = object;
  }
  return object;
}

PyObject* PyObjectSink::shared_text_by_bytes(std::string_view t) {
  // The slot pair comes from the text's length and its first and last
  // bytes: a text met again, from the same literal or from a copy held by
  // each item (a fragment's kind), is found by comparing its bytes.
  const uint64_t head = t.empty() ? 0 : bytes_at(t, 0);
  const uint64_t tail = t.empty() ? 0 : bytes_at(t, t.size() - std::min<size_t>(8, t.size()));
  uint64_t mixed = t.size() * 0x9E3779B97F4A7C15ull;
  if (!t.empty()) mixed = (mixed ^ head ^ (tail << 1)) * 0x9E3779B97F4A7C15ull;
  const size_t first = static_cast<size_t>(mixed >> 58) & ~size_t{1};  // an even slot of the 64
  for (size_t i = first; i < first + 2; ++i) {
    const RecentText& slot = recent_[i];
    if (slot.object && slot.size == t.size() && slot.head == head && slot.tail == tail &&
        (t.size() <= 16 || *slot.text == t))
      return slot.object;
  }
  ++text_lookups_;
  auto [it, fresh] = texts_.try_emplace(std::string(t));
  if (fresh) it->second = text(it->first);
  if (!it->second) {
    texts_.erase(it);
    failed_ = true;
    return nullptr;
  }
  // The newest text takes the first slot of its pair, the one it held moves
  // to the second.
  recent_[first + 1] = recent_[first];
  recent_[first] = {&it->first, it->second.get(), t.size(), head, tail};
  return recent_[first].object;
}

void PyObjectSink::key(std::string_view k) {
  if (failed_) return;
  // Held by the table of made texts while the sink lives.
  if (PyObject* made = shared_text(k)) key_ = made;
}

void PyObjectSink::recurring_string(std::string_view v) {
  if (failed_) return;
  if (PyObject* made = shared_text(v)) put_held(made);
}

void PyObjectSink::listed_string(std::string_view v, size_t index) {
  if (failed_) return;
  PyObject* list = last_list_;
  // The items are read in turn, each lying apart from the one before.
  if (list && index + kFetchAhead < static_cast<size_t>(PyList_GET_SIZE(list)))
    __builtin_prefetch(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(index + kFetchAhead)));
  if (list && index < static_cast<size_t>(PyList_GET_SIZE(list))) {
    PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(index));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (!utf8) PyErr_Clear();
    // A path that is not UTF-8 is its bytes up to here: the item is its
    // text, made with the same replacements.
    if (utf8 && (std::string_view(utf8, static_cast<size_t>(size)) == v ||
                 (!is_valid_utf8(v) && std::string_view(utf8, static_cast<size_t>(size)) == utf8_lossy(v)))) {
      put_held(item);
      return;
    }
  }
  string(v);
}

void PyObjectSink::begin_object() { open(PyDict_New()); }
void PyObjectSink::begin_array(size_t) { open(PyList_New(0)); }

void PyObjectSink::end_object() {
  if (!failed_) open_.pop_back();
}

void PyObjectSink::end_array() {
  if (failed_) return;
  // Held by its parent, which the result holds: it outlives the sink's use.
  last_list_ = open_.back();
  open_.pop_back();
}

void PyObjectSink::string(std::string_view v) {
  if (!failed_) put_new(py_str(v).release());
}

void PyObjectSink::unsigned_number(uint64_t v) {
  if (!failed_) put_new(PyLong_FromUnsignedLongLong(v));
}

void PyObjectSink::real(double v) {
  if (failed_) return;
  if (std::isfinite(v))
    put_new(PyFloat_FromDouble(v));
  else
    put_held(Py_None);
}

void PyObjectSink::boolean(bool v) { put_held(v ? Py_True : Py_False); }
void PyObjectSink::null() { put_held(Py_None); }

void PyObjectSink::value(const Json& v) {
  if (!failed_) put_new(json_value_to_py(v).release());
}

PyRef PyObjectSink::result() {
  if (failed_) return {};
  return std::move(root_);
}

namespace {

template <class Write>
PyRef context_document_to_py(Write write) {
  // The collector would walk the young dicts again and again while a million
  // of them are made; none of them can form a cycle.
  const int collecting = PyGC_Disable();
  struct Restore {
    int was;
    ~Restore() {
      if (was) PyGC_Enable();
    }
  } restore{collecting};
  PyObjectSink sink;
  if (auto ok = write(sink); !ok) return json_error_to_py_exception(ok.error().message());
  return sink.result();
}

}  // namespace

PyRef context_result_to_py(const ContextResult& result, bool report_total, double total_ms) {
  return context_document_to_py(
      [&](PyObjectSink& sink) { return write_context_document(sink, result, report_total, total_ms); });
}

PyRef context_result_to_py(ContextResult&& result, bool report_total, double total_ms) {
  return context_document_to_py(
      [&](PyObjectSink& sink) { return write_context_document_releasing(sink, result, report_total, total_ms); });
}

}  // namespace quorvel::py
