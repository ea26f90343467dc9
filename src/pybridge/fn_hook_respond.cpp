// hook_respond: one coding-agent hook event, answered under the hook's run
// without the interpreter lock. Only a wrong argument raises: every failure
// of the hook itself, a panic included, is silence (None), so that the hook
// never blocks the agent's tool call. Each event appends one line to the
// hook log.
#include <unicode/uchar.h>

#include <chrono>
#include <cstdio>

#include "hook/hook_log.h"
#include "hook/responder.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/errors.h"
#include "resource/run_state.h"
#include "util/text.h"

namespace quorvel::py {
namespace {

// Printable as it stands in a quoted literal: no control, format,
// unassigned, private-use or separator character other than the space.
bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  switch (type) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_UNASSIGNED: case U_PRIVATE_USE_CHAR: case U_SURROGATE:
    case U_SPACE_SEPARATOR: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// The text as a quoted literal: backslash escapes for '"', '\\', NUL, tab,
// carriage return and line feed; "\u{hex}" for other characters that are
// not printable or that extend a grapheme.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (!is_printable(cp) || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out + "\"";
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

PyRef fn_hook_respond(const ParsedArgs& args) {
  const std::string& event = args.str("event");
  const std::string& payload = args.str("stdin_json");
  const bool gate = args.flag("gate");
  bool post = false;
  if (event == "posttooluse") {
    post = true;
  } else if (event != "pretooluse") {
    return raise(PyExc_ValueError, "unknown hook event " + quoted_literal(event) + ": pretooluse or posttooluse");
  }
  std::optional<std::string> answer;
  try {
    answer = without_gil_then_release([&]() -> std::optional<std::string> {
      const auto start = std::chrono::steady_clock::now();
      hook::HookOutcome outcome;
      CurrentRunGuard run(
          RunState::create(ResourceLimits::from_env(hook::kHookBudgetSecs), hook::kHookBudgetSecs));
      hook::HookReply reply = hook::hook_respond_event(post, payload, gate, start, outcome);
      const std::string_view label = reply.answer ? outcome.label.value_or(hook::label::kShown) : reply.label;
      hook::write_hook_log(outcome, post, label, elapsed_ms(start));
      return std::move(reply.answer);
    });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A panic, or no thread for the work: silence.
    answer = std::nullopt;
  }
  if (!answer) return PyRef::borrow(Py_None);
  return py_str(*answer);
}

}  // namespace quorvel::py
