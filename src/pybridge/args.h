#pragma once
// The argument parser of every function and method: a static description of
// the parameters (name, conversion, default), from which the host's positional
// and keyword arguments are matched, checked and converted into ParsedArgs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pybridge/py_ref.h"

namespace quorvel::py {

enum class PyClass : uint8_t;

enum class Conv : uint8_t {
  Str,            // str -> UTF-8 text
  OptStr,         // None or str
  Float,          // the host's float conversion
  OptFloat,       // None or float
  Count64,        // index conversion to an unsigned 64-bit integer
  OptCount32,     // None or 0 .. 4294967295
  OptInt64,       // None or a signed 64-bit integer
  Bool,           // True/False or numpy's bool
  StrList,        // a sequence (not a str) of str
  OptStrList,     // None or a list of str
  Instance,       // an instance of exactly the parameter's class (borrowed)
  Object,         // any object (borrowed)
};

struct Default {
  enum class Kind : uint8_t { Required, None, Float, Count, Bool, Str, EmptyList };
  Kind kind = Kind::Required;
  double real = 0;
  uint64_t count = 0;
  bool flag = false;
  const char* text = nullptr;
};

constexpr Default required() { return {}; }
constexpr Default none() { return {Default::Kind::None}; }
constexpr Default real(double v) { return {Default::Kind::Float, v}; }
constexpr Default count(uint64_t v) { return {Default::Kind::Count, 0, v}; }
constexpr Default flag(bool v) { return {Default::Kind::Bool, 0, 0, v}; }
constexpr Default text(const char* v) { return {Default::Kind::Str, 0, 0, false, v}; }
constexpr Default empty_list() { return {Default::Kind::EmptyList}; }

struct Param {
  const char* name;
  Conv conv;
  Default def;
  PyClass cls{};  // for Conv::Instance
};

// One function's (or method's) parameters; `name` is what argument errors
// show before "()": "count_tokens", or "CancelToken.scope" for a method.
struct FunctionSpec {
  const char* name;
  std::span<const Param> params;
};

// The converted arguments, one value per parameter (defaults filled in).
// Readers name the parameter; asking for a parameter the function does not
// have, or in the wrong form, is a programming error and throws.
class ParsedArgs {
 public:
  using Value = std::variant<std::monostate, std::string, double, uint64_t, int64_t, bool,
                             std::vector<std::string>, PyObject*>;

  const std::string& str(std::string_view name) const;
  std::optional<std::string> opt_str(std::string_view name) const;
  double real(std::string_view name) const;
  std::optional<double> opt_real(std::string_view name) const;
  uint64_t count(std::string_view name) const;
  std::optional<uint32_t> opt_count32(std::string_view name) const;
  std::optional<int64_t> opt_int64(std::string_view name) const;
  bool flag(std::string_view name) const;
  const std::vector<std::string>& str_list(std::string_view name) const;
  std::optional<std::vector<std::string>> opt_str_list(std::string_view name) const;
  // Borrowed for the duration of the call.
  PyObject* object(std::string_view name) const;

 private:
  friend bool parse_args(const FunctionSpec&, PyObject* const*, Py_ssize_t, PyObject*, PyObject* const*,
                         ParsedArgs&);
  friend bool parse_args_tuple(const FunctionSpec&, PyObject*, PyObject*, ParsedArgs&);
  const Value& at(std::string_view name, Conv a, Conv b) const;

  const FunctionSpec* spec_ = nullptr;
  std::vector<Value> values_;
};

// Matches and converts the arguments. `kwnames` is a tuple of keyword names
// (or null) whose values follow the positional ones in `kwvalues`, as in the
// fast-call convention. False with an exception set on any argument error.
bool parse_args(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject* const* kwvalues, ParsedArgs& out);

// The same for the tuple-and-dictionary convention.
bool parse_args_tuple(const FunctionSpec& spec, PyObject* args, PyObject* kwargs, ParsedArgs& out);

// The bare type name of an object, for messages ("int", "NoneType").
std::string type_name_of(PyObject* obj);

}  // namespace quorvel::py
