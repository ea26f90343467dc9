#include "parsers/scan_guard.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

// The runtime's own definitions of TSLanguage (every ABI's layout is a prefix
// of it) and TSLexer.
#include "parser.h"
#include "parsers/scan_guard_internal.h"
#include "parsers/ts_alloc.h"
#include "util/stop_poll.h"
#include "util/thread_owned.h"

namespace quorvel {
namespace {

using ScanFn = bool (*)(void*, TSLexer*, const bool*);
using SerializeFn = unsigned (*)(void*, char*);
using DeserializeFn = void (*)(void*, const char*, unsigned);

[[noreturn]] void scanner_past_bound() {
  throw TreeSitterMemoryError(TreeSitterMemoryError::Cause::ScannerBound);
}

// The stack address of the calling frame.
inline uintptr_t stack_position() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// The stop check counts a step of the parse's work and looks at the run
// (now and then with a clock read), which costs more than a scanner call or
// a lexer step: it runs at the first scanner call under a scope and then
// once per kCheckPeriod scanner calls and advances together, so that a
// step is that many of them. Once it has fired, every later call sees it
// at once.
constexpr unsigned kCheckPeriod = kStopPeriods.tries;

struct StopCheck {
  ScanStopScope::StopFn stop = nullptr;
  const void* payload = nullptr;
  bool tripped = false;  // a scanner was stopped under this check
  uint64_t steps = 0;  // calls and advances counted: the first one checks
};
thread_local StopCheck tls_stop;

// Whether the parse is to stop, with the check made now when `always`, else
// when it is due.
bool should_stop(bool always) {
  StopCheck& check = tls_stop;
  if (check.stop == nullptr) return false;
  if (check.tripped) return true;
  if (!always && !step_due(check.steps++, kCheckPeriod)) return false;
  if (!check.stop(check.payload)) return false;
  check.tripped = true;
  return true;
}

// The lexer a guarded scanner sees: it forwards to the parse's lexer until
// the stop check fires, then reads as the end of the input.
// It counts its advances towards the thread's next check itself and hands
// the count back when the scanner returns.
struct GuardedLexer {
  TSLexer self;  // first member: the scanner's TSLexer* points here
  TSLexer* inner;
  uintptr_t scan_entry;  // the stack position where the scan began
  bool stopped = false;
  uint64_t steps = 0;

  static GuardedLexer* of(const TSLexer* lexer) {
    return const_cast<GuardedLexer*>(reinterpret_cast<const GuardedLexer*>(lexer));
  }
  bool check() {
    if (!stopped && should_stop(true)) {
      stopped = true;
      self.lookahead = 0;
    }
    return stopped;
  }

  // A scanner that recurses (OCaml's, once per nested comment) reads text
  // on its way down: past the stack bound the parse ends here.
  void check_stack() const {
    if (scan_entry - stack_position() > kScannerStackBytes) scanner_past_bound();
  }

  static void advance(TSLexer* lexer, bool skip) {
    GuardedLexer* g = of(lexer);
    if (g->stopped) return;
    g->check_stack();
    if (step_due(g->steps++, kCheckPeriod) && g->check()) return;
    g->inner->advance(g->inner, skip);
    g->self.lookahead = g->inner->lookahead;
  }
  static void mark_end(TSLexer* lexer) {
    GuardedLexer* g = of(lexer);
    if (!g->stopped) g->inner->mark_end(g->inner);
  }
  // The runtime measures the column by reading the line again from its
  // start, so this is checked every time.
  static uint32_t get_column(TSLexer* lexer) {
    GuardedLexer* g = of(lexer);
    g->check_stack();
    if (g->check()) return 0;
    const uint32_t column = g->inner->get_column(g->inner);
    g->self.lookahead = g->inner->lookahead;
    return column;
  }
  static bool is_at_included_range_start(const TSLexer* lexer) {
    const GuardedLexer* g = of(lexer);
    return !g->stopped && g->inner->is_at_included_range_start(g->inner);
  }
  static bool eof(const TSLexer* lexer) {
    const GuardedLexer* g = of(lexer);
    return g->stopped || g->inner->eof(g->inner);
  }
  // The parsers run without a logger, so the runtime's log does nothing.
  static void log(const TSLexer*, const char*, ...) {}
};
static_assert(offsetof(GuardedLexer, self) == 0);

bool guarded_scan(ScanFn scan, void* payload, TSLexer* lexer, const bool* valid_symbols) {
  if (tls_stop.stop == nullptr) return scan(payload, lexer, valid_symbols);
  if (should_stop(false)) return false;
  GuardedLexer g{};
  g.self = TSLexer{lexer->lookahead,         lexer->result_symbol, GuardedLexer::advance,
                   GuardedLexer::mark_end,   GuardedLexer::get_column, GuardedLexer::is_at_included_range_start,
                   GuardedLexer::eof,        GuardedLexer::log};
  g.inner = lexer;
  g.scan_entry = stack_position();
  g.steps = tls_stop.steps;
  const bool found = scan(payload, &g.self, valid_symbols);
  tls_stop.steps = g.steps;
  lexer->result_symbol = g.self.result_symbol;
  // A token cut short by the stop is no token; the parse ends anyway.
  return found && !g.stopped;
}

// The thread's room for a scanner's state. A scanner serializes into it
// rather than into the runtime's buffer, which some write past (YAML's
// indentation stack by 2 bytes, Python's indents by 1); a state longer than
// the runtime keeps ends the parse instead of reaching it. A scanner
// deserializes from it too, so that one whose encoding disagrees with itself
// (Ruby's heredoc words longer than their length byte can count) reads on
// into zeros of the room rather than past the runtime's copy: at most 256
// entries of 260 bytes. Outside these calls the room holds zeros.
constexpr size_t kStateRoom = size_t{128} << 10;
// How far any grammar's serialize writes, whatever length it returns: none
// writes more than a few bytes past the runtime's buffer. (One that wrote
// further would leave bytes in the room that a later state's deserialize
// may read: still within the room.)
constexpr size_t kSerializeReach = TREE_SITTER_SERIALIZATION_BUFFER_SIZE + 64;
static_assert(kStateRoom > kSerializeReach);

struct StateRoom {
  char bytes[kStateRoom];
};

char* state_room() {
  thread_local StateRoom* room = nullptr;
  return thread_owned(room).bytes;
}

// Whether the first kSerializeReach bytes of the room hold anything.
bool room_written(const char* room) {
  static constexpr char kZeros[kSerializeReach] = {};
  return std::memcmp(room, kZeros, kSerializeReach) != 0;
}

unsigned guarded_serialize(SerializeFn serialize, unsigned least_state_bytes, void* payload, char* buffer) {
  char* room = state_room();
  const unsigned length = serialize(payload, room);
  // A scanner that wrote a state and then reports none (Ruby's, Bash's,
  // HCL's, Haskell's) gave up on a state that would not fit: its next scan
  // would start from an empty state in the middle of the text. So did one
  // that reports less than any state of its takes (Ruby's literal stack,
  // C#'s interpolations, Scala's indents and HCL's contexts give up before
  // writing).
  const bool fits = length <= TREE_SITTER_SERIALIZATION_BUFFER_SIZE && length >= least_state_bytes &&
                    (length > 0 || !room_written(room));
  if (fits) std::memcpy(buffer, room, length);
  std::memset(room, 0, std::min(kStateRoom, std::max<size_t>(length, kSerializeReach)));
  if (!fits) scanner_past_bound();
  return length;
}

void guarded_deserialize(DeserializeFn deserialize, void* payload, const char* state, unsigned length) {
  // The runtime keeps only states that serialize handed it.
  if (length > TREE_SITTER_SERIALIZATION_BUFFER_SIZE) scanner_past_bound();
  char* room = state_room();
  if (length > 0) std::memcpy(room, state, length);
  // Zeros again however the scanner leaves (it may throw out of memory).
  struct Rezero {
    char* room;
    unsigned length;
    ~Rezero() { std::memset(room, 0, length); }
  } rezero{room, length};
  deserialize(payload, room, length);
}

// One set of trampolines per guarded language: the scanner's function
// pointers carry no context, so each copy gets its own entry points that
// find its originals.
constexpr size_t kMaxGuardedScanners = 64;
struct OriginalScanner {
  ScanFn scan;
  SerializeFn serialize;
  DeserializeFn deserialize;
  unsigned least_state_bytes;
};
std::array<OriginalScanner, kMaxGuardedScanners> originals{};

template <size_t I>
bool scan_trampoline(void* payload, TSLexer* lexer, const bool* valid_symbols) {
  return guarded_scan(originals[I].scan, payload, lexer, valid_symbols);
}
template <size_t I>
unsigned serialize_trampoline(void* payload, char* buffer) {
  return guarded_serialize(originals[I].serialize, originals[I].least_state_bytes, payload, buffer);
}
template <size_t I>
void deserialize_trampoline(void* payload, const char* state, unsigned length) {
  guarded_deserialize(originals[I].deserialize, payload, state, length);
}

struct Trampolines {
  ScanFn scan;
  SerializeFn serialize;
  DeserializeFn deserialize;
};

template <size_t... I>
constexpr std::array<Trampolines, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {Trampolines{&scan_trampoline<I>, &serialize_trampoline<I>, &deserialize_trampoline<I>}...};
}
constexpr std::array<Trampolines, kMaxGuardedScanners> trampolines =
    make_trampolines(std::make_index_sequence<kMaxGuardedScanners>{});

// The bytes of the TSLanguage layout that a grammar of this ABI defines;
// newer fields are left zero, and the runtime reads them only for newer ABIs.
size_t layout_size(uint32_t abi) {
  if (abi >= 15) return sizeof(TSLanguage);
  if (abi == 14) return offsetof(TSLanguage, name);
  return offsetof(TSLanguage, primary_state_ids);
}

struct Copies {
  std::mutex mutex;
  std::unordered_map<const TSLanguage*, const TSLanguage*> by_original;
  std::deque<TSLanguage> storage;  // stable addresses, for the process's life
  size_t used = 0;
};

Copies& copies() {
  static Copies* instance = new Copies();  // never destroyed: the copies outlive every parser
  return *instance;
}

}  // namespace

const TSLanguage* with_scan_guard(const TSLanguage* language, unsigned least_state_bytes) {
  if (language == nullptr || language->external_scanner.scan == nullptr) return language;
  Copies& c = copies();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.by_original.find(language);
  if (it != c.by_original.end()) return it->second;
  // More grammars than trampolines: parse unguarded rather than fail.
  if (c.used == kMaxGuardedScanners) return language;
  TSLanguage& copy = c.storage.emplace_back();
  std::memset(&copy, 0, sizeof copy);
  std::memcpy(&copy, language, layout_size(language->abi_version));
  const auto& scanner = language->external_scanner;
  originals[c.used] = OriginalScanner{scanner.scan, scanner.serialize, scanner.deserialize, least_state_bytes};
  copy.external_scanner.scan = trampolines[c.used].scan;
  copy.external_scanner.serialize = trampolines[c.used].serialize;
  copy.external_scanner.deserialize = trampolines[c.used].deserialize;
  ++c.used;
  c.by_original.emplace(language, &copy);
  return &copy;
}

bool has_scan_guard(const TSLanguage* language) {
  if (language == nullptr || language->external_scanner.scan == nullptr) return false;
  for (const Trampolines& trampoline : trampolines)
    if (language->external_scanner.scan == trampoline.scan) return true;
  return false;
}

ScanStopScope::ScanStopScope(StopFn stop, const void* payload) noexcept
    : saved_{tls_stop.stop, tls_stop.payload, tls_stop.tripped, tls_stop.steps} {
  tls_stop = StopCheck{stop, payload, false, 0};
}

ScanStopScope::~ScanStopScope() {
  tls_stop = StopCheck{saved_.stop, saved_.payload, saved_.tripped, saved_.steps};
}

bool ScanStopScope::tripped() const noexcept { return tls_stop.tripped; }

}  // namespace quorvel

// The grammars' sources call this for abort() (cmake/grammar_alloc.h): a
// scanner that gives up (Kotlin's past 1,023 nested strings) ends the parse
// as a scanner past its bound instead of the process.
extern "C" void quorvel_grammar_abort(void) { quorvel::scanner_past_bound(); }
