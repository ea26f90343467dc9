/*
 * Matches a Python call's arguments to a static parameter table and converts them into variants
 * that are later read by name. Both entry points bring their calling convention to the same form,
 * positional items plus borrowed name and value pairs, and hand it to one core routine. That
 * routine places the arguments, reports missing ones, then converts or fills in defaults in table
 * order. Failures there leave a Python exception set and return false, while a reader that asks
 * for the wrong name or form throws a C++ exception. The code calls the Python C API throughout,
 * so the thread must hold the interpreter.
 */
#include "pybridge/args.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "pybridge/classes.h"

namespace quorvel::py {
namespace {

using Value = ParsedArgs::Value;

// Gives an empty string when the attribute is missing, is not a str or cannot be encoded as UTF-8.
// It clears the error in those cases, so it must not be called while an exception is pending that
// has to survive.
std::string attr_text(PyObject* obj, const char* attr) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(obj, attr));
  if (!value || !PyUnicode_Check(value.get())) {
    PyErr_Clear();
    return {};
  }
  const char* text = PyUnicode_AsUTF8(value.get());
  if (!text) {
    PyErr_Clear();
    return {};
  }
  // Copied into the returned string before the reference is released, as the buffer belongs to the
  // Python object.
  return text;
}

// Always returns false, so that a converter can set the error and leave in one statement.
bool fail_not_instance(PyObject* obj, const char* expected) {
  std::string type = type_name_of(obj);
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type.c_str(), expected);
  return false;
}

// Adds "while processing '<parameter>'" to the pending exception, where the
// host has notes (3.11+); the exception itself is kept as it is.
void add_parameter_note(const char* parameter) {
#if PY_VERSION_HEX >= 0x030C0000
  // Takes the exception out of the thread state, because the method call below must not run with
  // one pending.
  PyObject* exc = PyErr_GetRaisedException();
#else
  // Older hosts hold the error as three parts. Normalising makes exc a real instance, on which a
  // method can be called.
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  if (tb && exc) PyException_SetTraceback(exc, tb);
#endif
  if (exc) {
    PyObject* result = PyObject_CallMethod(exc, "add_note", "s", (std::string("while processing '") + parameter + "'").c_str());
    if (result) {
      Py_DECREF(result);
    } else {
      // A host without add_note raises AttributeError here; it is dropped so that the first
      // exception can be put back.
      PyErr_Clear();
    }
  }
#if PY_VERSION_HEX >= 0x030C0000
  // Hands ownership back to the thread state, so exc needs no release here.
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(type, exc, tb);
#endif
}

// Copies by length, so embedded NUL characters are kept. Text that cannot be encoded as UTF-8,
// such as a lone surrogate, fails with the host's own exception left pending.
bool convert_str(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return fail_not_instance(obj, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool convert_bool(PyObject* obj, bool& out) {
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  // The numpy scalar is recognised by its type's name and module, which needs no import of numpy.
  // Both spellings are accepted since numpy versions differ in the name. Other truthy objects,
  // such as the integer 1, are refused.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  std::string name = attr_text(type, "__name__");
  if ((name == "bool_" || name == "bool") && attr_text(type, "__module__") == "numpy") {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return fail_not_instance(obj, "bool");
}

bool convert_str_list(PyObject* obj, std::vector<std::string>& out) {
  // A str is itself a sequence of one-character strs, so without this test "abc" would become the
  // list "a", "b", "c".
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted where a sequence of str is expected");
    return false;
  }
  if (!PySequence_Check(obj)) return fail_not_instance(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  // The reported length is the object's word; grow as items really arrive.
  out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(n, 4096)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A sequence that shrinks during the loop fails here with the exception its item lookup
    // raises. Items already appended stay in the output, which the caller discards on failure.
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return false;
    std::string text;
    if (!convert_str(item.get(), text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

// Accepts an int or an object with __index__; a float such as 3.0 is refused with TypeError
// instead of being cut to an integer.
bool convert_index(PyObject* obj, PyRef& index) {
  index = PyRef::steal(PyNumber_Index(obj));
  return static_cast<bool>(index);
}

// Stores each value as the variant alternative that the readers of ParsedArgs fetch for that
// conversion, so the two must be changed together. None becomes monostate for the optional forms
// before the switch; for the others it goes through the normal conversion.
bool convert(const Param& param, PyObject* obj, Value& out) {
  const bool optional = param.conv == Conv::OptStr || param.conv == Conv::OptFloat ||
                        param.conv == Conv::OptCount32 || param.conv == Conv::OptInt64 ||
                        param.conv == Conv::OptStrList;
  if (optional && obj == Py_None) {
    out = std::monostate{};
    return true;
  }
  switch (param.conv) {
    case Conv::Str:
    case Conv::OptStr: {
      std::string text;
      if (!convert_str(obj, text)) return false;
      out = std::move(text);
      return true;
    }
    case Conv::Float:
    case Conv::OptFloat: {
      double v = PyFloat_AsDouble(obj);
      // -1.0 is both a valid result and the error marker, so only a pending exception tells them
      // apart. The integer converters below follow the same pattern.
      if (v == -1.0 && PyErr_Occurred()) return false;
      out = v;
      return true;
    }
    case Conv::Count64: {
      PyRef index;
      if (!convert_index(obj, index)) return false;
      unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
      // The largest value, 18446744073709551615, equals the error marker and is still accepted
      // when no exception is pending.
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
      out = static_cast<uint64_t>(v);
      return true;
    }
    case Conv::OptCount32: {
      PyRef index;
      if (!convert_index(obj, index)) return false;
      long v = PyLong_AsLong(index.get());
      if (v == -1 && PyErr_Occurred()) return false;
      // A real -1 passes the test above and is caught here, as is 4294967296. The value is stored
      // as 64 bits because the variant has no 32-bit alternative; opt_count32 narrows it again.
      if (v < 0 || static_cast<unsigned long>(v) > 4294967295UL) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
      }
      out = static_cast<uint64_t>(v);
      return true;
    }
    case Conv::OptInt64: {
      PyRef index;
      if (!convert_index(obj, index)) return false;
      long long v = PyLong_AsLongLong(index.get());
      if (v == -1 && PyErr_Occurred()) return false;
      out = static_cast<int64_t>(v);
      return true;
    }
    case Conv::Bool: {
      bool v = false;
      if (!convert_bool(obj, v)) return false;
      out = v;
      return true;
    }
    case Conv::StrList:
    case Conv::OptStrList: {
      std::vector<std::string> items;
      if (!convert_str_list(obj, items)) return false;
      out = std::move(items);
      return true;
    }
    case Conv::Instance: {
      PyObject* type = class_type(param.cls);
      if (!type) return false;
      // Compares the type itself, so an instance of a subclass is refused as well.
      if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != type) return fail_not_instance(obj, class_name(param.cls));
      // The engine makes every instance with its value; one without (which
      // only a changed class could make) never reaches a body.
      if (param.cls != PyClass::CancelToken && !native_value(obj, param.cls)) {
        raise_no_native_value(param.cls);
        return false;
      }
      // Stored without taking a reference, so the caller's arguments must stay alive as long as
      // this pointer is used.
      out = obj;
      return true;
    }
    case Conv::Object:
      out = obj;
      return true;
  }
  return false;
}

// Defaults skip convert, so the kind in the table must fit the parameter's conversion; otherwise
// the reader's std::get throws. Required yields monostate like None, but parse_core reports a
// missing leading required parameter before it gets here.
Value default_value(const Default& def) {
  switch (def.kind) {
    case Default::Kind::Float:
      return def.real;
    case Default::Kind::Count:
      return def.count;
    case Default::Kind::Bool:
      return def.flag;
    case Default::Kind::Str:
      return std::string(def.text);
    case Default::Kind::EmptyList:
      return std::vector<std::string>{};
    case Default::Kind::Required:
    case Default::Kind::None:
      break;
  }
  return std::monostate{};
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'"
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

using Keywords = std::vector<std::pair<PyObject*, PyObject*>>;  // (name, value), borrowed

// Works in a fixed order: too many positionals, keyword placement, missing parameters, then
// conversion. A call with several mistakes therefore reports the earliest kind, and no value is
// converted until the shape of the call is right.
bool parse_core(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, const Keywords& keywords,
                ParsedArgs::Value* values_out, size_t count) {
  const size_t n = spec.params.size();
  // Counts the leading run of required parameters, so the table must list them before those with
  // defaults. The missing check below looks at this run only.
  const size_t required =
      static_cast<size_t>(std::find_if(spec.params.begin(), spec.params.end(),
                                       [](const Param& p) { return p.def.kind != Default::Kind::Required; }) -
                          spec.params.begin());
  if (static_cast<size_t>(nargs) > n) {
    const char* verb = nargs == 1 ? "was" : "were";
    // The range form is for functions with defaults: three arguments to one required and one
    // optional parameter give "takes from 1 to 2 positional arguments but 3 were given".
    if (required == n) {
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given", spec.name, n, nargs,
                   verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given", spec.name,
                   required, n, nargs, verb);
    }
    return false;
  }
  // A null slot means not given. An explicit None is a real object, so it goes through conversion
  // and does not select the default.
  std::vector<PyObject*> given(n, nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i) given[static_cast<size_t>(i)] = args[i];
  for (const auto& [name, value] : keywords) {
    size_t index = n;
    for (size_t i = 0; i < n; ++i) {
      int cmp = PyUnicode_CompareWithASCIIString(name, spec.params[i].name);
      // -1 also means that the name sorts before the parameter, so it is an error only when an
      // exception is pending.
      if (cmp == -1 && PyErr_Occurred()) return false;
      if (cmp == 0) {
        index = i;
        break;
      }
    }
    if (index == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, name);
      return false;
    }
    // Reached when a keyword names a slot already filled by position, as in f(1, a=2) where a
    // comes first.
    if (given[index]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", spec.name, name);
      return false;
    }
    given[index] = value;
  }
  std::vector<const char*> missing;
  for (size_t i = 0; i < required; ++i) {
    if (!given[i]) missing.push_back(spec.params[i].name);
  }
  if (!missing.empty()) {
    std::string names = name_list(missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", spec.name, missing.size(),
                 missing.size() == 1 ? "" : "s", names.c_str());
    return false;
  }
  for (size_t i = 0; i < n && i < count; ++i) {
    const Param& param = spec.params[i];
    if (!given[i]) {
      values_out[i] = default_value(param.def);
      continue;
    }
    // convert has already set the exception; the note only adds which parameter it came from, and
    // later parameters are not tried.
    if (!convert(param, given[i], values_out[i])) {
      add_parameter_note(param.name);
      return false;
    }
  }
  return true;
}

}  // namespace

// Prefers __name__ because tp_name can carry the module as a prefix; tp_name is the fallback when
// the attribute gives no text.
std::string type_name_of(PyObject* obj) {
  std::string name = attr_text(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  return name.empty() ? std::string(Py_TYPE(obj)->tp_name) : name;
}

// Keyword i takes its value from kwvalues[i], so the pointer must already be past the positional
// arguments.
bool parse_args(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject* const* kwvalues, ParsedArgs& out) {
  Keywords keywords;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    keywords.reserve(static_cast<size_t>(nkw));
    for (Py_ssize_t i = 0; i < nkw; ++i) keywords.emplace_back(PyTuple_GET_ITEM(kwnames, i), kwvalues[i]);
  }
  // Only the address is kept, so the spec must outlive the parsed arguments. Resetting every value
  // clears what an earlier parse left; after a false return some may be converted and others not.
  out.spec_ = &spec;
  out.values_.assign(spec.params.size(), std::monostate{});
  return parse_core(spec, args, nargs, keywords, out.values_.data(), out.values_.size());
}

bool parse_args_tuple(const FunctionSpec& spec, PyObject* args, PyObject* kwargs, ParsedArgs& out) {
  Keywords keywords;
  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next needs its position to start at 0 and lends its references, which stay valid
    // while the dictionary holds the entries.
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
  }
  out.spec_ = &spec;
  out.values_.assign(spec.params.size(), std::monostate{});
  // A null tuple counts as no positional arguments, and the null item pointer is then not read.
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  PyObject* const* items = args ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  return parse_core(spec, items, nargs, keywords, out.values_.data(), out.values_.size());
}

// Accepts either of two conversions; readers with one form pass it twice. A wrong form leaves the
// loop and ends in the same exception as an unknown name or an object that was never parsed.
const ParsedArgs::Value& ParsedArgs::at(std::string_view name, Conv a, Conv b) const {
  if (spec_) {
    for (size_t i = 0; i < spec_->params.size(); ++i) {
      const Param& p = spec_->params[i];
      if (name == p.name) {
        if (p.conv != a && p.conv != b) break;
        return values_[i];
      }
    }
  }
  throw std::logic_error("quorvel: argument '" + std::string(name) + "' read in a form it does not have");
}

// The reference points into this object's values and ends with it or with the next parse into it.
const std::string& ParsedArgs::str(std::string_view name) const {
  return std::get<std::string>(at(name, Conv::Str, Conv::Str));
}

// Empty both when the caller passed None and when an omitted parameter defaults to none. The other
// optional readers use the same test.
std::optional<std::string> ParsedArgs::opt_str(std::string_view name) const {
  const Value& v = at(name, Conv::OptStr, Conv::OptStr);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

double ParsedArgs::real(std::string_view name) const { return std::get<double>(at(name, Conv::Float, Conv::Float)); }

std::optional<double> ParsedArgs::opt_real(std::string_view name) const {
  const Value& v = at(name, Conv::OptFloat, Conv::OptFloat);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<double>(v);
}

uint64_t ParsedArgs::count(std::string_view name) const {
  return std::get<uint64_t>(at(name, Conv::Count64, Conv::Count64));
}

std::optional<uint32_t> ParsedArgs::opt_count32(std::string_view name) const {
  const Value& v = at(name, Conv::OptCount32, Conv::OptCount32);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  // Loses nothing for a converted argument, as convert has refused values above 4294967295.
  return static_cast<uint32_t>(std::get<uint64_t>(v));
}

std::optional<int64_t> ParsedArgs::opt_int64(std::string_view name) const {
  const Value& v = at(name, Conv::OptInt64, Conv::OptInt64);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<int64_t>(v);
}

bool ParsedArgs::flag(std::string_view name) const { return std::get<bool>(at(name, Conv::Bool, Conv::Bool)); }

const std::vector<std::string>& ParsedArgs::str_list(std::string_view name) const {
  return std::get<std::vector<std::string>>(at(name, Conv::StrList, Conv::StrList));
}

std::optional<std::vector<std::string>> ParsedArgs::opt_str_list(std::string_view name) const {
  const Value& v = at(name, Conv::OptStrList, Conv::OptStrList);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::vector<std::string>>(v);
}

// Serves both object conversions and adds no reference. A parameter left at a none default holds
// no pointer, so std::get throws, whereas an explicit None for an Object parameter comes back as
// Py_None.
PyObject* ParsedArgs::object(std::string_view name) const {
  return std::get<PyObject*>(at(name, Conv::Instance, Conv::Object));
}

}  // namespace quorvel::py
