/*
 * Reads JSON text into a model and writes models back as compact or indented text. Writing goes
 * through one recursive function, which sends strings and floats to their own formatters. Reading
 * lets the library's event parser drive BoundedBuilder, which keeps one frame per open container
 * and moves each finished value into the frame below it. Nesting over the limit, malformed text
 * and standard exceptions come back as an Error.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/text.h"

namespace quorvel {

std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  // Both zeros compare equal to 0, so the sign bit tells them apart; the digit layout below then
  // deals with non-zero values only.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double. The
  // rest only moves the decimal point and never rounds.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci = [-]d[.ddd]e[+-]xx
  bool neg = sci[0] == '-';
  size_t epos = sci.find('e');
  std::string mant = sci.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int length = static_cast<int>(digits.size());
  // For 1234.5 the text is "1.2345e+03": digits "12345", length 5, kk 4 and k -1, so the second
  // branch splits after four digits. For 100 the digits are "1", kk 3 and k 2, which gives
  // "100.0".
  int kk = exp10 + 1;  // value = 0.digits * 10^kk
  int k = kk - length;  // value = digits * 10^k
  std::string out = neg ? "-" : "";
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // The smallest exponent written out here is -5: 1e-5 has kk -4 and gives "0.00001", while 1e-6
    // has kk -5 and becomes "1e-6" below.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Whether any of the eight bytes at `at` is below 0x20, '"' or '\\': the
// bytes a JSON string escapes (each test sets a byte's high bit exactly when
// that byte matches, bytes of 0x80 and up never matching).
bool needs_escape_in(const char* at) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, at, 8);
  // A subtraction borrows from the next byte only when the byte below it matched, so the yes-or-no
  // answer for the whole word holds. It doesn't tell which byte matched, hence the caller's
  // byte-by-byte step.
  auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Declared at this level because `s` may become a view of it and is read until the end.
  std::string tmp;
  if (!is_valid_utf8(s)) {
    tmp = utf8_lossy(s);
    s = tmp;
  }
  // The bytes between two that need an escape go in as one piece: a
  // document listing a million paths escapes almost none of its bytes.
  out += '"';
  // Start of the bytes not yet copied to `out`. For a"b the quote at 1 flushes "a" and moves this
  // to 2; the append after the loop adds "b".
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none is a control byte, '"' or '\\'.
    while (i + 8 <= s.size() && !needs_escape_in(s.data() + i)) i += 8;
    if (i >= s.size()) break;
    // Unsigned, so that bytes of 0x80 and up, parts of UTF-8 sequences, don't compare as below
    // 0x20 and get escaped.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

namespace {

// A negative `indent` means compact output. `depth` is that of the value itself: its items are
// indented one level more and its closing bracket returns to it. The recursion goes as deep as the
// value is nested.
void append_impl(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    // Kept apart from signed integers, since values above the int64_t maximum would not survive
    // that conversion.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += format_f64(v.get<double>()); break;
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        append_impl(out, item, indent, depth + 1);
      }
      // An empty container gets no line break and stays "[]" even in indented text.
      if (!v.empty()) newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        append_json_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        append_impl(out, it.value(), indent, depth + 1);
      }
      if (!v.empty()) newline(depth);
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

void append_json(std::string& out, const Json& value) { append_impl(out, value, -1, 0); }

std::string dump_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

namespace {

// Builds the parsed value from the parser's events with an explicit stack.
// Object members are gathered in a vector of movable pairs and moved into the
// object once it is complete: the ordered map's own growth copies its members
// (their keys are const, so they cannot move), and each copy of a nested value
// recurses through it and costs its whole size.
class BoundedBuilder {
 public:
  // The callback is held by reference and must outlive the builder.
  BoundedBuilder(size_t max_depth, const JsonRepeatedKey& on_repeated_key)
      : max_depth_(max_depth), on_repeated_key_(on_repeated_key) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }

  // The lookup comes before `k` is moved into the frame. The callback hears of a repeat before its
  // new value has been read, and the stack size it gets includes the object that holds the key.
  bool key(Json::string_t& k) {
    Frame& f = stack_.back();
    f.replaces = f.find(k);
    if (f.replaces != kNone && on_repeated_key_) on_repeated_key_(stack_.size(), k);
    f.key = std::move(k);
    return true;
  }

  bool end_object() {
    // The frame is popped first so that `put` sees the parent as the innermost container, or an
    // empty stack for the root.
    Frame f = pop();
    Json object(Json::value_t::object);
    auto& members = object.get_ref<Json::object_t&>();
    // Reserving avoids the growth copies. The keys are already unique, so emplace_back can append
    // without the map's own search for each key.
    members.reserve(f.members.size());
    for (auto& [k, v] : f.members) members.emplace_back(std::move(k), std::move(v));
    return put(std::move(object));
  }

  bool end_array() {
    Frame f = pop();
    Json array(Json::value_t::array);
    array.get_ref<Json::array_t&>() = std::move(f.items);
    return put(std::move(array));
  }

  bool parse_error(size_t position, const std::string&, const Json::exception&) {
    error_ = "invalid JSON at byte " + std::to_string(position);
    return false;
  }

  Result<Json> finish(bool parsed) {
    // Success needs the parser's consent and every container closed. The depth error is tested
    // next because refusing to open a container also makes the parser report failure.
    if (parsed && stack_.empty()) return std::move(root_);
    if (too_deep_) return Error("JSON nested deeper than " + std::to_string(max_depth_) + " levels");
    return Error(error_.empty() ? std::string("invalid JSON") : error_);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Objects up to this many members look a repeated key up by a scan.
  static constexpr size_t kScanMembers = 16;

  struct Frame {
    bool object = false;
    Json::array_t items;
    std::vector<std::pair<std::string, Json>> members;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;  // key to member, for large objects
    std::string key;                                                 // the key of the next member
    size_t replaces = kNone;  // the member whose key the next member repeats

    // The index is built on the first lookup with more than 16 members, and `put` extends it from
    // then on. Positions stay valid because members are only appended or replaced in place.
    size_t find(const std::string& k) {
      if (!index && members.size() > kScanMembers) {
        index = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < members.size(); ++i) index->emplace(members[i].first, i);
      }
      if (index) {
        auto it = index->find(k);
        return it == index->end() ? kNone : it->second;
      }
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) return i;
      }
      return kNone;
    }
  };
  static_assert(std::is_nothrow_move_constructible_v<Frame>, "the frame stack must grow by moving");

  bool open(bool object) {
    // Tested before the push, so with a limit of 2 the third bracket of "[[[" is refused. A limit
    // of 0 still accepts a scalar, which opens no frame.
    if (stack_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    stack_.emplace_back().object = object;
    return true;
  }

  Frame pop() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return f;
  }

  bool put(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.object) {
      f.items.push_back(std::move(value));
    } else if (f.replaces != kNone) {
      // The member keeps its first position: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      f.members[f.replaces].second = std::move(value);
    } else {
      // Must precede the append, which moves `f.key` away and changes the size that serves as the
      // new member's position.
      if (f.index) f.index->emplace(f.key, f.members.size());
      f.members.emplace_back(std::move(f.key), std::move(value));
    }
    return true;
  }

  size_t max_depth_;
  const JsonRepeatedKey& on_repeated_key_;
  std::vector<Frame> stack_;
  Json root_;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

Result<Json> parse_json(std::string_view text, size_t max_depth, const JsonRepeatedKey& on_repeated_key) {
  // A standard exception thrown by the repeated-key callback ends up as an Error here too.
  try {
    BoundedBuilder builder(max_depth, on_repeated_key);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    return builder.finish(parsed);
  } catch (const std::exception& e) {  // memory exhausted while building
    return Error(std::string("JSON could not be read: ") + e.what());
  }
}

std::string format_plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation can be long: 5e-324 takes 326 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

Json json_f64(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

double round_decimals(double v, int k) {
  // With `k` 2, 0.125 becomes 12.5, rounds to 13 and gives 0.13; -0.125 gives -0.13.
  const double scale = std::pow(10.0, k);
  return std::round(v * scale) / scale;
}

std::string dump_json_pretty(const Json& value) {
  std::string out;
  append_impl(out, value, 2, 0);
  return out;
}

}  // namespace quorvel
