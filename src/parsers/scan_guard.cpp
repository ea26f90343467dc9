#include "parsers/scan_guard.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

// The runtime's own definitions of TSLanguage (every ABI's layout is a prefix
// of it) and TSLexer.
#include "parser.h"
#include "parsers/scan_guard_internal.h"

namespace quorvel {
namespace {

using ScanFn = bool (*)(void*, TSLexer*, const bool*);

// The stop check is a clock read (and a look at the run), which costs more
// than a scanner call or a lexer step: it runs at the first scanner call
// under a scope and then once per kCheckPeriod scanner calls and advances
// together. Once it has fired, every later call sees it at once.
constexpr unsigned kCheckPeriod = 64;

struct StopCheck {
  ScanStopScope::StopFn stop = nullptr;
  const void* payload = nullptr;
  bool tripped = false;  // a scanner was stopped under this check
  unsigned countdown = 1;  // calls and advances left before the next check
};
thread_local StopCheck tls_stop;

// Whether the parse is to stop, with the check made now when `always`, else
// when it is due.
bool stop_now(bool always) {
  StopCheck& check = tls_stop;
  if (check.stop == nullptr) return false;
  if (check.tripped) return true;
  if (!always && --check.countdown != 0) return false;
  check.countdown = kCheckPeriod;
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
  bool stopped = false;
  unsigned countdown = 1;

  static GuardedLexer* of(const TSLexer* lexer) {
    return const_cast<GuardedLexer*>(reinterpret_cast<const GuardedLexer*>(lexer));
  }
  bool check() {
    if (!stopped && stop_now(true)) {
      stopped = true;
      self.lookahead = 0;
    }
    return stopped;
  }

  static void advance(TSLexer* lexer, bool skip) {
    GuardedLexer* g = of(lexer);
    if (g->stopped) return;
    if (--g->countdown == 0) {
      g->countdown = kCheckPeriod;
      if (g->check()) return;
    }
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
  if (stop_now(false)) return false;
  GuardedLexer g{};
  g.self = TSLexer{lexer->lookahead,         lexer->result_symbol, GuardedLexer::advance,
                   GuardedLexer::mark_end,   GuardedLexer::get_column, GuardedLexer::is_at_included_range_start,
                   GuardedLexer::eof,        GuardedLexer::log};
  g.inner = lexer;
  g.countdown = tls_stop.countdown;
  const bool found = scan(payload, &g.self, valid_symbols);
  tls_stop.countdown = g.countdown;
  lexer->result_symbol = g.self.result_symbol;
  // A token cut short by the stop is no token; the parse ends anyway.
  return found && !g.stopped;
}

// One trampoline per guarded language: the scan function pointer carries no
// context, so each copy gets its own entry point that finds its original.
constexpr size_t kMaxGuardedScanners = 64;
std::array<ScanFn, kMaxGuardedScanners> original_scans{};

template <size_t I>
bool scan_trampoline(void* payload, TSLexer* lexer, const bool* valid_symbols) {
  return guarded_scan(original_scans[I], payload, lexer, valid_symbols);
}

template <size_t... I>
constexpr std::array<ScanFn, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {&scan_trampoline<I>...};
}
constexpr std::array<ScanFn, kMaxGuardedScanners> trampolines =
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

const TSLanguage* with_scan_guard(const TSLanguage* language) {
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
  original_scans[c.used] = language->external_scanner.scan;
  copy.external_scanner.scan = trampolines[c.used];
  ++c.used;
  c.by_original.emplace(language, &copy);
  return &copy;
}

bool has_scan_guard(const TSLanguage* language) {
  if (language == nullptr || language->external_scanner.scan == nullptr) return false;
  for (ScanFn trampoline : trampolines)
    if (language->external_scanner.scan == trampoline) return true;
  return false;
}

ScanStopScope::ScanStopScope(StopFn stop, const void* payload) noexcept
    : saved_{tls_stop.stop, tls_stop.payload, tls_stop.tripped, tls_stop.countdown} {
  tls_stop = StopCheck{stop, payload, false, 1};
}

ScanStopScope::~ScanStopScope() {
  tls_stop = StopCheck{saved_.stop, saved_.payload, saved_.tripped, saved_.countdown};
}

bool ScanStopScope::tripped() const noexcept { return tls_stop.tripped; }

}  // namespace quorvel
