#include "resource/env.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <mutex>

#include "resource/env_internal.h"
#include "util/immortal.h"
#include "util/text.h"

extern char** environ;

namespace quorvel {

EnvSnapshot::EnvSnapshot(const char* const* entries) {
  for (const char* const* e = entries; e && *e; ++e) entries_.emplace_back(*e);
  // entries_ is complete, so the views below stay valid.
  for (const std::string& entry : entries_) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view view(entry);
    values_.try_emplace(view.substr(0, eq), view.substr(eq + 1));  // the first entry wins, as in getenv
  }
}

std::optional<std::string_view> EnvSnapshot::value(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

namespace {

struct SnapshotState {
  std::mutex mutex;
  std::shared_ptr<const EnvSnapshot> current;
  std::vector<const char*> source;  // the entry pointers `current` was copied from
};

SnapshotState& snapshot_state() {
  static Immortal<SnapshotState> state;
  return *state;
}

bool same_entries(const std::vector<const char*>& source, const char* const* live) {
  size_t i = 0;
  for (const char* const* e = live; e && *e; ++e, ++i) {
    if (i >= source.size() || source[i] != *e) return false;
  }
  return i == source.size();
}

}  // namespace

void refresh_environment_snapshot() noexcept {
  try {
    SnapshotState& state = snapshot_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    const char* const* live = environ;
    if (state.current && same_entries(state.source, live)) return;
    std::vector<const char*> source;
    for (const char* const* e = live; e && *e; ++e) source.push_back(*e);
    auto snapshot = std::make_shared<const EnvSnapshot>(live);
    state.current = std::move(snapshot);
    state.source = std::move(source);
  } catch (...) {
    // Out of memory: readers keep the previous snapshot.
  }
}

std::shared_ptr<const EnvSnapshot> environment_snapshot() {
  SnapshotState& state = snapshot_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.current;
}

std::vector<std::string> environment_entries() {
  if (auto snapshot = environment_snapshot()) return snapshot->entries();
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> env_raw(const char* name) {
  if (auto snapshot = environment_snapshot()) {
    auto value = snapshot->value(name);
    if (!value) return std::nullopt;
    return std::string(*value);
  }
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  return std::string(raw);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_raw(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool env_is_set(const char* name) { return env_raw(name).has_value(); }

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

bool iequals_ascii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

size_t skip_digits(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// Whether the whole text is a decimal number: digits with an optional
// fraction ("1.", ".5" and "1.5" all count) and an optional exponent; the
// sign has been removed by the caller.
bool is_decimal_number(std::string_view s) {
  size_t i = skip_digits(s, 0);
  size_t int_digits = i;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    size_t j = skip_digits(s, i + 1);
    frac_digits = j - i - 1;
    i = j;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t j = skip_digits(s, i);
    if (j == i) return false;
    i = j;
  }
  return i == s.size();
}

double parse_c_locale(const std::string& text) {
  // The number has been validated; strtod in the "C" locale gives the
  // correctly rounded value, infinity on overflow and zero on underflow.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale) return strtod_l(text.c_str(), nullptr, c_locale);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

std::optional<double> parse_float_text(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double magnitude;
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (iequals_ascii(body, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_number(body)) {
    magnitude = parse_c_locale(std::string(body));
  } else {
    return std::nullopt;
  }
  return negative ? -magnitude : magnitude;
}

double env_f64(const char* name, double def) {
  auto text = env_text(name);
  if (!text) return def;
  auto value = parse_float_text(*text);
  if (!value || !std::isfinite(*value) || *value < 0.0) return def;
  return *value;
}

double env_unit_fraction(const char* name, double def) { return std::clamp(env_f64(name, def), 0.0, 1.0); }

double env_open_fraction(const char* name, double def) {
  return std::clamp(env_f64(name, def), 0.0001, 0.9999);
}

uint64_t env_usize(const char* name, uint64_t def) {
  auto text = env_text(name);
  if (!text) return def;
  return parse_unsigned_decimal(*text).value_or(def);
}

uint64_t env_usize_nonzero(const char* name, uint64_t def) {
  uint64_t value = env_usize(name, def);
  return value == 0 ? def : value;
}

std::string env_string(const char* name, std::string_view def) {
  auto text = env_text(name);
  return text ? *text : std::string(def);
}

}  // namespace quorvel
