#include "parsers/tree_sitter_strategy.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include "languages/languages.h"
#include "parsers/embedded.h"
#include "parsers/extract.h"
#include "parsers/fragment_make.h"
#include "parsers/grammars.h"
#include "parsers/line_cover.h"
#include "parsers/line_list.h"
#include "parsers/parse_caches.h"
#include "parsers/scan_guard.h"
#include "parsers/tree_sitter_strategy_internal.h"
#include "resource/run_state.h"
#include "util/address_space.h"
#include "util/deep_stack.h"
#include "util/immortal.h"
#include "util/stop_poll.h"
#include "util/thread_owned.h"

namespace quorvel {
namespace {

// A thread's parser for one grammar key, with the arena that holds its
// memory (ts_alloc.h).
class CachedParser {
 public:
  // A parser bound to `grammar` when `bound()`; throws TreeSitterMemoryError
  // when memory runs out on the way, having reclaimed what was allocated.
  explicit CachedParser(const TSLanguage* grammar) : arena_(new_parse_arena()) {
    ParseArenaScope scope(arena_);
    try {
      parser_ = ts_parser_new();
      bound_ = ts_parser_set_language(parser_, grammar);
      keep_idle_blocks_in(arena_);
    } catch (...) {
      // Half-built: its blocks go with the arena.
      release_parse_arena(arena_);
      throw;
    }
  }
  CachedParser(const CachedParser&) = delete;
  CachedParser& operator=(const CachedParser&) = delete;
  ~CachedParser() {
    if (parser_ != nullptr) {
      ParseArenaScope scope(arena_);
      try {
        ts_parser_delete(parser_);
      } catch (const std::bad_alloc&) {
        // Left half-deleted: the arena reclaims the rest.
      }
    }
    forget_idle_blocks_of(arena_);
    release_parse_arena(arena_);
  }

  TSParser* get() const { return parser_; }
  ParseArena* arena() const { return arena_; }
  bool bound() const { return bound_; }
  // Forgets the parser without letting tree-sitter touch it again: its state
  // is whatever a thrown allocation left. The arena frees its blocks once no
  // tree of this parser is left either.
  void abandon() { parser_ = nullptr; }

 private:
  ParseArena* arena_;
  TSParser* parser_ = nullptr;
  bool bound_ = false;
};

using CachedParsers = std::unordered_map<std::string, std::unique_ptr<CachedParser>>;

// One parser per grammar key, owned by the thread and freed when it ends.
CachedParsers& thread_parsers() {
  thread_local CachedParsers* parsers = nullptr;
  return thread_owned(parsers);
}

bool abi_supported(const TSLanguage* grammar) {
  const uint32_t abi = ts_language_abi_version(grammar);
  return abi >= TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION && abi <= TREE_SITTER_LANGUAGE_VERSION;
}

// The parser of `key` on this thread, bound to `grammar`; null when the
// grammar cannot be loaded. Throws TreeSitterMemoryError when memory runs out.
CachedParser* cached_parser(const std::string& key, const TSLanguage* grammar) {
  CachedParsers& parsers = thread_parsers();
  auto it = parsers.find(key);
  if (it != parsers.end()) {
    CachedParser& cached = *it->second;
    // A caller naming the same key with another grammar rebinds the parser
    // rather than parsing with the wrong tables.
    if (ts_parser_language(cached.get()) != grammar) {
      ParseArenaScope scope(cached.arena());
      if (!ts_parser_set_language(cached.get(), grammar)) return nullptr;
    }
    return &cached;
  }
  if (!abi_supported(grammar)) return nullptr;
  auto parser = std::make_unique<CachedParser>(grammar);
  if (!parser->bound()) return nullptr;
  return parsers.emplace(key, std::move(parser)).first->second.get();
}

// Drops this thread's parser of `key` after its parse ran out of memory.
void discard_parser(const std::string& key) {
  CachedParsers& parsers = thread_parsers();
  auto it = parsers.find(key);
  if (it == parsers.end()) return;
  it->second->abandon();
  parsers.erase(it);
}

struct ReadPayload {
  std::string_view text;
};

// The rest of the text from `byte_index`; an empty chunk past the end. No copy.
const char* read_text_chunk(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const std::string_view text = static_cast<const ReadPayload*>(payload)->text;
  if (byte_index >= text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text.size() - byte_index);
  return text.data() + byte_index;
}

bool parse_should_stop(const void* payload) { return static_cast<const ParseStopCheck*>(payload)->should_stop(); }

bool scanner_should_stop(const void* payload) {
  return static_cast<const ParseStopCheck*>(payload)->scanner_should_stop();
}

bool parse_run_stops(const void* payload) { return static_cast<const ParseStopCheck*>(payload)->run_stops_parse(); }

bool parse_limit_reached(TSParseState* state) { return parse_should_stop(state->payload); }

size_t less(size_t a, size_t b) { return a > b ? a - b : 0; }

// The address space of each heap of the C library's thread arenas, reserved
// whole when the heap is made (twice its largest mmap threshold).
constexpr size_t kMallocHeapReserve = size_t{64} << 20;

// Of the C library's statistics as `malloc_info` writes them, the bytes it
// keeps mapped for reuse: its free chunks (the totals after the heaps), and
// the part of each thread arena's heap reservations that its heaps do not
// use.
size_t reusable_in_malloc_info(std::string_view info) {
  // The number of the first size="N" on `line`; 0 without one.
  auto size_on = [](std::string_view line) {
    const size_t at = line.find("size=\"");
    size_t value = 0;
    if (at == std::string_view::npos) return value;
    for (size_t i = at + 6; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      value = value * 10 + static_cast<size_t>(line[i] - '0');
    return value;
  };
  size_t reusable = 0;
  bool in_heap = false;
  size_t heap_used = 0, subheaps = 0;
  while (!info.empty()) {
    const size_t end = info.find('\n');
    const std::string_view line = info.substr(0, end);
    info.remove_prefix(end == std::string_view::npos ? info.size() : end + 1);
    if (line.starts_with("<heap ")) {
      in_heap = true;
      heap_used = subheaps = 0;
    } else if (line.starts_with("</heap>")) {
      in_heap = false;
      reusable += less(subheaps * kMallocHeapReserve, heap_used);
    } else if (in_heap && line.starts_with("<aspace type=\"total\"")) {
      heap_used = size_on(line);
    } else if (in_heap && line.starts_with("<aspace type=\"subheaps\"")) {
      subheaps = size_on(line);
    } else if (!in_heap && (line.starts_with("<total type=\"fast\"") || line.starts_with("<total type=\"rest\""))) {
      reusable += size_on(line);
    }
  }
  return reusable;
}

}  // namespace

size_t malloc_reusable_bytes() {
#if defined(__GLIBC__)
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return 0;
  const bool written = ::malloc_info(0, out) == 0;
  const bool closed = std::fclose(out) == 0;
  const size_t reusable = written && closed && text ? reusable_in_malloc_info({text, size}) : 0;
  std::free(text);
  return reusable;
#else
  return 0;
#endif
}

namespace {

// The registered tree readers by language name; a few at most.
struct TreeReaders {
  std::mutex mutex;
  std::vector<std::pair<std::string, ParsedTreeReader>> readers;
};

TreeReaders& tree_readers() {
  static Immortal<TreeReaders> readers;
  return *readers;
}

ParsedTreeReader parsed_tree_reader(std::string_view language) {
  TreeReaders& table = tree_readers();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const auto& [name, reader] : table.readers)
    if (name == language) return reader;
  return nullptr;
}

}  // namespace

namespace {

// Asks between clock reads of the run's deadline: the parser and the guarded
// scanners ask every hundred or so steps, and a clock read on each ask cost
// about 2% of the parse; eight asks apart is still far below a millisecond.
constexpr uint64_t kChecksPerClockRead = kStopPeriods.parse_asks;

}  // namespace

ParseStopCheck::ParseStopCheck(uint64_t work_limit, RunPtr run) : work_limit_(work_limit), run_(std::move(run)) {}

bool ParseStopCheck::run_stops() const {
  if (!run_stop_requested(*run_)) return false;
  stopped_by_run_ = true;
  return true;
}

bool ParseStopCheck::run_stops_parse() const { return stopped_by_run_ || (run_ && run_stops()); }

bool ParseStopCheck::ask(uint64_t steps) const {
  if (stopped_by_run_ || out_of_work()) return true;
  if (run_ && (run_->is_cancelled() || run_->is_expired()) && run_stops()) return true;
  work_done_ = steps > UINT64_MAX - work_done_ ? UINT64_MAX : work_done_ + steps;
  if (out_of_work()) return true;
  if (!step_due(asks_++, kChecksPerClockRead)) return false;
  return run_ && run_stops();
}

namespace {

std::atomic<size_t> in_flight_limit_override{0};
std::atomic<uint64_t> parses_started{0};

// What the parses of all threads may hold before one of them fails: no
// bound without an address-space limit. Under one, it is measured from the
// memory the rest of the process uses: what it maps less what the parses
// hold and less what the C library keeps mapped for its reuse (free chunks,
// and the unused part of the heaps it reserved for threads, those of threads
// long joined included, which it hands to later threads). That reusable part
// grows with what the process did before (threads that came and went, memory
// freed), not with what it holds; counted as used, or left out of what the
// process can still obtain, it would make the files parsed depend on the
// process's past. The bound is the lower of
// - a share of what the rest of the process leaves of the limit;
// - what the parses hold plus what the process can still obtain (the
//   address space not yet mapped and the C library's reusable memory), less
//   a reserve kept for the rest of the process.
// `closely`: with the C library's reusable memory measured (a walk of its
// free lists); without, a lower bound taken cheaply.
size_t address_room_parse_limit(bool closely) {
  const std::optional<AddressSpace> space = address_space();
  if (!space) return kNoMemoryLimit;
  const size_t parses = all_arenas_live_bytes();
  const size_t reusable = closely ? malloc_reusable_bytes() : 0;
  const size_t rest = less(space->mapped, parses + reusable);
  const size_t share = less(space->limit, rest) / kParsesShareOfAddressRoom;
  const size_t obtainable = less(space->limit, space->mapped) + reusable;
  return std::min(share, parses + less(obtainable, space->limit / kAddressSpaceReserveShare));
}

size_t closely_measured_parse_limit() { return address_room_parse_limit(true); }

}  // namespace

size_t parses_in_flight_limit() {
  const size_t limit = in_flight_limit_override.load(std::memory_order_relaxed);
  return limit != 0 ? limit : kParsesInFlightLimit;
}

ParsesInFlightLimitOverride::ParsesInFlightLimitOverride(size_t limit)
    : saved_(in_flight_limit_override.exchange(limit, std::memory_order_relaxed)) {}

ParsesInFlightLimitOverride::~ParsesInFlightLimitOverride() {
  in_flight_limit_override.store(saved_, std::memory_order_relaxed);
}

uint64_t parse_starts() noexcept { return parses_started.load(std::memory_order_relaxed); }

size_t shared_parse_memory_limit() { return std::min(parses_in_flight_limit(), closely_measured_parse_limit()); }

uint64_t parse_work_budget(size_t text_bytes) {
  return kParseWorkFloor + static_cast<uint64_t>(text_bytes) / kParseBytesPerWorkStep;
}

size_t parse_memory_budget(size_t text_bytes) {
  if (text_bytes > (kNoMemoryLimit - kParseMemoryFloor) / kParseMemoryPerTextByte) return kNoMemoryLimit;
  return kParseMemoryFloor + text_bytes * kParseMemoryPerTextByte;
}

size_t parse_memory_reservation(size_t text_bytes) {
  const size_t budget = parse_memory_budget(text_bytes);
  return budget > kNoMemoryLimit / kParseTakenPerBudgetByte ? kNoMemoryLimit - 1 : budget * kParseTakenPerBudgetByte;
}

namespace {

// What a parse of `text_bytes` shares with the others in flight: it starts
// once the room its budget may take is set aside (when the process has an
// address-space limit), and past the in-flight bound it waits for room
// (asking `progress` whether its run stops it) rather than failing.
SharedParseRoom parse_room(const ParseStopCheck& progress, size_t text_bytes) {
  SharedParseRoom room;
  room.in_flight_limit = parses_in_flight_limit();
  room.fail_limit = address_room_parse_limit(false);
  room.measure_fail_limit = closely_measured_parse_limit;
  room.should_stop = parse_run_stops;
  room.stop_payload = &progress;
  room.reservation = parse_memory_reservation(text_bytes);
  return room;
}

// No tree: the run stopped the parse, its work budget did, or tree-sitter
// gave up.
ParseAttempt stopped_attempt(const ParseStopCheck& progress) {
  ParseFailure failure = ParseFailure::Stopped;
  if (progress.stopped_by_run()) {
    failure = ParseFailure::RunStopped;
  } else if (progress.out_of_work()) {
    failure = ParseFailure::OverWork;
  }
  return {nullptr, failure, false, progress.work_done()};
}

// The parse of `try_parse_with_cached_parser` on the calling thread, which
// has kParseStackBytes of stack free; `run` is the caller's run, if any. It
// runs once, admitted with the room its budget may take: no parse is begun
// again for room.
ParseAttempt parse_on_this_thread(std::string_view key, const TSLanguage* grammar, std::string_view text, RunPtr run,
                                  uint64_t work_limit) {
  const std::string key_text(key);
  ParseStopCheck progress(work_limit, std::move(run));
  parses_started.fetch_add(1, std::memory_order_relaxed);
  try {
    CachedParser* cached = cached_parser(key_text, grammar);
    if (cached == nullptr) return {nullptr, ParseFailure::NoParser};

    ReadPayload read_payload{text};
    TSInput input{};
    input.payload = &read_payload;
    input.read = read_text_chunk;
    input.encoding = TSInputEncodingUTF8;
    TSParseOptions options{};
    options.payload = &progress;
    options.progress_callback = parse_limit_reached;

    TSTree* tree = nullptr;
    {
      ParseArenaScope memory(cached->arena(), parse_memory_budget(text.size()), parse_room(progress, text.size()));
      if (!memory.admitted()) return stopped_attempt(progress);
      ScanStopScope scanners(scanner_should_stop, &progress);
      try {
        tree = ts_parser_parse_with_options(cached->get(), nullptr, input, options);
      } catch (const std::bad_alloc&) {
        // Freed before the scope ends: a parse admitted once this one is out
        // of flight finds the room it held.
        discard_parser(key_text);
        throw;
      }
      // A cancelled parse leaves state behind for resumption; start clean next time.
      if (tree == nullptr) ts_parser_reset(cached->get());
      // The parse may finish before its progress callback runs again after
      // a scanner was stopped; that tree lacks the scanner's tokens.
      if (tree != nullptr && scanners.tripped()) {
        ParseArenaScope outside(nullptr);
        ts_tree_delete(tree);
        tree = nullptr;
      }
    }
    if (tree == nullptr) return stopped_attempt(progress);
    retain_parse_arena_for_tree(cached->arena());
    return {TreePtr(tree), ParseFailure::None, false, progress.work_done()};
  } catch (const std::bad_alloc& error) {
    // Tree-sitter was left half-way through changing the parser's state.
    discard_parser(key_text);
    // A scanner past its bound fails on the text as surely as a budget does.
    const auto* memory = dynamic_cast<const TreeSitterMemoryError*>(&error);
    if (memory && memory->cause() == TreeSitterMemoryError::Cause::Stopped) return stopped_attempt(progress);
    const bool scanner = memory && memory->cause() == TreeSitterMemoryError::Cause::ScannerBound;
    const bool over_budget = scanner || (memory && memory->cause() == TreeSitterMemoryError::Cause::TextBudget);
    return {nullptr, over_budget ? ParseFailure::OverBudget : ParseFailure::OutOfMemory, scanner, progress.work_done()};
  }
}

}  // namespace

ParseAttempt try_parse_with_cached_parser(std::string_view key, const TSLanguage* grammar, std::string_view text,
                                          std::optional<uint64_t> work_limit) {
  if (grammar == nullptr) return {nullptr, ParseFailure::NoParser};
  // Byte offsets are 32-bit in tree-sitter.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return {nullptr, ParseFailure::Stopped};
  RunPtr run = current_run();
  // A caller on a small stack (a worker's, say) parses on a stack mapped for it.
  ParseAttempt attempt;
  const bool ran = run_with_free_stack(kParseStackBytes, [&] {
    attempt = parse_on_this_thread(key, grammar, text, std::move(run), work_limit.value_or(parse_work_budget(text.size())));
  });
  // No thread to parse on: the process is short of resources, not the text.
  if (!ran) return {nullptr, ParseFailure::OutOfMemory};
  return attempt;
}

TreePtr parse_with_cached_parser(std::string_view key, const TSLanguage* grammar, std::string_view text) {
  return try_parse_with_cached_parser(key, grammar, text).tree;
}

ParseOutcome syntax_error_rows(const TSTree* tree) {
  const TSNode root = ts_tree_root_node(tree);
  if (!ts_node_has_error(root)) return ParseOutcome::clean();
  std::vector<uint32_t> lines;
  preorder_walk(root, [&](TSNode node, uint32_t) {
    if (ts_node_is_error(node) || ts_node_is_missing(node)) {
      lines.push_back(ts_node_start_point(node).row + 1);
      return false;
    }
    return ts_node_has_error(node);
  });
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  if (lines.size() > 3) lines.resize(3);
  // A tree that reports an error always holds an ERROR or MISSING node; an
  // empty list would break the one-to-three rule, so fall back to the root.
  if (lines.empty()) lines.push_back(ts_node_start_point(root).row + 1);
  return ParseOutcome::errors(std::move(lines));
}

void store_parse_outcome(std::string_view content, ParseOutcome outcome) {
  parse_outcome_cache().put(content_hash(content), std::move(outcome));
}

ParseOutcome record_parse_outcome(std::string_view content, const ParseAttempt& attempt) {
  ParseOutcome outcome = ParseOutcome::failed();
  if (attempt.tree) {
    outcome = syntax_error_rows(attempt.tree.get());
  } else if (attempt.failure == ParseFailure::OverBudget || attempt.failure == ParseFailure::OutOfMemory) {
    outcome = ParseOutcome::out_of_memory();
  }
  if (attempt.failure != ParseFailure::OutOfMemory && attempt.failure != ParseFailure::RunStopped)
    store_parse_outcome(content, outcome);
  return outcome;
}

void register_parsed_tree_reader(std::string_view language, ParsedTreeReader reader) {
  TreeReaders& table = tree_readers();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& [name, kept] : table.readers) {
    if (name == language) {
      kept = reader;
      return;
    }
  }
  table.readers.emplace_back(std::string(language), reader);
}

bool TreeSitterStrategy::can_parse(std::string_view path, std::string_view content) const {
  return language_spec_for_file(path, content) != nullptr;
}

std::vector<Fragment> TreeSitterStrategy::parse(const SharedText& path, std::string_view content) const {
  bool over_budget = false;
  return parse_noting_budget(path, content, over_budget);
}

std::vector<Fragment> TreeSitterStrategy::parse_noting_budget(const SharedText& path, std::string_view content,
                                                              bool& over_budget) const {
  const LanguageSpec* spec = language_spec_for_file(*path, content);
  if (spec == nullptr) return {};
  const TSLanguage* grammar = grammar_for_name(spec->name);
  if (grammar == nullptr) return {};
  ParseAttempt attempt = try_parse_with_cached_parser(spec->name, grammar, content);
  record_parse_outcome(content, attempt);
  if ((attempt.failure == ParseFailure::OverBudget && !attempt.scanner_bound) ||
      attempt.failure == ParseFailure::OverWork || attempt.failure == ParseFailure::OutOfMemory)
    over_budget = true;
  if (!attempt.tree) return {};
  // Ends after the tree is deleted.
  const TreeReadScope reading;
  TreePtr tree = std::move(attempt.tree);
  if (ParsedTreeReader reader = parsed_tree_reader(spec->name)) reader(tree.get(), content);

  const TSNode root = ts_tree_root_node(tree.get());
  WalkContext ctx(content, path, *spec);
  walk_fragments(ctx, root, 0);

  std::vector<Fragment> fragments = std::move(ctx.fragments);
  std::vector<Fragment> gaps = gap_chunks(path, ctx.lines, ctx.covered);
  fragments.insert(fragments.end(), std::make_move_iterator(gaps.begin()), std::make_move_iterator(gaps.end()));
  if (spec->name == "html" || spec->name == "svelte") embedded_blocks(root, content, path, fragments, 0);
  return fragments;
}

}  // namespace quorvel
