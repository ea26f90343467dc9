#include "pybridge/json_to_py.h"

#include <string>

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

}  // namespace quorvel::py
