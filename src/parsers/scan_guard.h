#pragma once
// Stop guard for the grammars' external scanners. tree-sitter consults a
// parse's progress callback only between parser steps, and in error recovery
// it calls the external scanner once for every byte it skips, so a scanner
// that reads to the end of the text from each position (Swift's on a run of
// "#") takes quadratic time inside a single step. Every grammar with an
// external scanner is registered as a copy whose scan function is wrapped:
// while a parse is under a stop check, a scanner called after the check has
// fired returns at once, and one already running sees the input end (its
// lexer's lookahead reads 0 and eof true), so the parse gets back to its
// progress callback, which ends it. The check is made at the first scanner
// call of a parse and then once per 64 scanner calls and lexer steps.
//
// The copies also keep scanners within what the runtime gives them, for
// every grammar alike; a scanner past one of these bounds ends the parse with
// TreeSitterMemoryError (cause ScannerBound), so the text counts as unparsed
// as when memory runs out:
// - a state is serialized into a room of the thread's own and reaches the
//   runtime only when it fits the runtime's 1,024-byte buffer, and is not
//   one the scanner gave up on (an empty state after writing, or one shorter
//   than any it keeps); a scanner
//   deserializes from that room too, never from a state it did not write;
// - under a stop check, a scanner that recurses uses at most
//   kScannerStackBytes of stack below its scan call (the parse must run with
//   that much and some more free: kParseStackBytes);
// - a scanner that calls abort() (cmake/grammar_alloc.h) throws instead.
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Stack a scanner may use below its scan call. OCaml's nested comments take
// about 50 bytes per level, so about 5,000 levels parse.
inline constexpr size_t kScannerStackBytes = size_t{256} << 10;
// Free stack a parse runs with: the scanners' bound, and room for the
// runtime and the engine's frames above it.
inline constexpr size_t kParseStackBytes = kScannerStackBytes + (size_t{256} << 10);

// `language` itself when it has no external scanner; otherwise its copy with
// the guarded scan function, one copy per distinct language for the process
// (the first call for a language decides its copy). `least_state_bytes`:
// the fewest bytes the scanner writes for any state it keeps, so that a
// shorter state is one it gave up on.
const TSLanguage* with_scan_guard(const TSLanguage* language, unsigned least_state_bytes = 0);

// The stop check of the parse running on this thread: `stop(payload)` true
// once the parse is to end. While an instance lives, guarded scanners on this
// thread consult it; scopes nest and each restores the previous check.
class ScanStopScope {
 public:
  using StopFn = bool (*)(const void* payload);
  ScanStopScope(StopFn stop, const void* payload) noexcept;
  ~ScanStopScope();
  ScanStopScope(const ScanStopScope&) = delete;
  ScanStopScope& operator=(const ScanStopScope&) = delete;

  // Whether a scanner was cut short or skipped under this scope: a tree
  // built after that is not the text's tree.
  bool tripped() const noexcept;

 private:
  struct Saved {
    StopFn stop;
    const void* payload;
    bool tripped;
    uint64_t steps;
  } saved_;
};

}  // namespace quorvel
