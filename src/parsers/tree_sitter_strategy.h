#pragma once
// Tree-sitter parsing: the first fragmenting parser of the registry, and the
// parsing primitive that every tree-sitter user shares (one parser per grammar
// per thread, a budget of work and one of memory per parse, whole-text
// parses only, each stopped with the calling thread's run).
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "parsers/fragment_parser.h"
#include "parsers/line_list.h"
#include "parsers/parse_caches.h"
#include "parsers/ts_alloc.h"
#include "parsers/ts_walk.h"

namespace quorvel {

// Every parse is cut off once it has taken the steps of work its text's
// budget gives it, whatever the run's own deadline: a pathological file is
// then chunked by the generic parser. The steps are counted where the parse
// asks whether to stop: tree-sitter asks once every 100 parser operations,
// for kParserAskSteps steps, and a guarded scanner once every 64 scanner
// calls and lexer steps and at each column it measures, for one step
// (parsers/scan_guard.h); so weighed, a step takes a few microseconds of CPU
// in every grammar measured. Counted in work that the text and its grammar
// decide, never on a clock, so that a file parses or does not on every
// machine, loaded or idle; only the run's deadline and cancel stop a parse
// for time. A parse may take the floor plus one step per
// kParseBytesPerWorkStep bytes of its text. Of 12,547 real files (624 MB:
// the grammars' parser sources up to 10 MB, TypeScript's libraries and
// bundles, Python's libraries, the C and C++ headers, rustdoc's scripts),
// none of which took 2 s of CPU, those below 100 KB take up to 34,325
// steps, larger ones a median of 15 bytes per step and the densest (tables
// of numbers) 2.1; none takes more than a third of its budget. Scala's
// scanner measures a column at every token: an object of 2,700 one-line
// methods of 40 short numbers each (656 KB) takes 1.6 bytes per step. A
// step takes a median of 1.2 microseconds of CPU, up to 15 (C++ headers);
// the runtime's own work on deep nesting is not counted as steps (91 KB of
// HTML nested 13,000 deep take 35,000 steps and 2.5 s).
inline constexpr uint64_t kParserAskSteps = 16;
inline constexpr uint64_t kParseWorkFloor = 50000;
inline constexpr uint64_t kParseBytesPerWorkStep = 1;

// The work budget bounds a parse's steps, not its memory: some grammars take
// memory that grows with the square of certain inputs (Groovy's on "A<A<A<"
// takes gigabytes for 40 KB), and dense short tokens take over a hundred
// bytes per byte of text (3 MB of "x = 1" lines or of Python f-strings; 67
// for nested Elixir modules), hundreds of MB for one changed file. A parse
// may grow its parser's memory, its tree included, by the floor plus this
// many bytes per byte of text. Of some 9,500 real files (Python's library,
// node_modules, C headers, Go's sources), those below 200 KB take up to
// about 100 bytes per byte (dense tables in C headers; small files more,
// for fixed costs), and larger ones up to 65 (51 at 1 MB). The floor also
// covers deep nesting: 100,000 levels in 200 KB take some 320 bytes per
// byte, 70,000 Elixir blocks in 840 KB some 120.
inline constexpr size_t kParseMemoryPerTextByte = 32;
inline constexpr size_t kParseMemoryFloor = size_t{96} << 20;
// What the C library takes for a parse's blocks, per byte of them that the
// budget counts (tree-sitter's small blocks take some 1.7 times their size
// with their headers and size classes): what a parse reserves under an
// address-space limit before it starts.
inline constexpr size_t kParseTakenPerBudgetByte = 2;
// The parses in flight together (the trees of earlier parses included, until
// deleted) hold no more than this, so that a call parsing large files on
// every core stays within it. A parse that would pass it waits until the
// others make room (polling its run): it never fails for it, so a text that
// fits its own budget parses whatever else is parsed meanwhile. When every
// parse in flight waits, the one waiting longest goes on alone, within its
// own budget.
inline constexpr size_t kParsesInFlightLimit = size_t{512} << 20;
// Under an address-space limit, the parses of all threads together never
// hold more than a quarter of what the rest of the process leaves of it (its
// memory in use, not the address space it keeps mapped but free), and what
// they add never takes the last eighth of the limit that is not yet mapped,
// so that running out is a parse's failure and not that of whatever else the
// process allocates meanwhile (the C library aborts where it cannot
// allocate). Such a failure depends on the process, not on the text.
inline constexpr size_t kParsesShareOfAddressRoom = 4;
inline constexpr size_t kAddressSpaceReserveShare = 8;

struct TreeDeleter {
  void operator()(TSTree* tree) const noexcept { delete_tree(tree); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// Why a parse gave no tree.
enum class ParseFailure : uint8_t {
  None,         // it gave one
  NoParser,     // no grammar, or one whose ABI is outside 13-15
  Stopped,      // tree-sitter gave up
  OverWork,     // it needed more steps of work than its text's budget
  RunStopped,   // the calling thread's run was cancelled or reached its
                // deadline: nothing is known of the text
  OverBudget,   // it needed more memory than its text's budget, or a
                // grammar's scanner more state or nesting than it is given
  OutOfMemory,  // the process had no memory left for it, or too little
                // left to grant the text's budget
};

struct ParseAttempt {
  TreePtr tree;
  ParseFailure failure = ParseFailure::None;
  // For OverBudget: a grammar's scanner, not the parse's memory, passed its
  // bound.
  bool scanner_bound = false;
  // The steps of work the parse took (to where it stopped, if it did).
  uint64_t work = 0;
};

// Parses `text` as a whole (never incrementally) with the calling thread's
// parser for `key`, created and bound to `grammar` on first use. No tree when
// the grammar's ABI is outside 13-15, the parse needed more steps than
// `work_limit` (none: the text's budget), the calling thread's run was cancelled, expired
// or reached its deadline (the run records why, as a poll does), tree-sitter
// produced none, or memory ran out (the budget's or the process's, or a
// scanner went past its bound: see parsers/scan_guard.h). The parser is
// reset after a stopped parse; after a memory failure it is discarded with
// everything it held. A caller with less than kParseStackBytes of stack free
// parses on a stack mapped for it, on the same thread.
ParseAttempt try_parse_with_cached_parser(std::string_view key, const TSLanguage* grammar, std::string_view text,
                                          std::optional<uint64_t> work_limit = std::nullopt);
// The tree of `try_parse_with_cached_parser`.
TreePtr parse_with_cached_parser(std::string_view key, const TSLanguage* grammar, std::string_view text);

// The outcome of a parse of `content` (its error rows, Failed, or
// OutOfMemory), stored in the outcome cache unless the process ran out of
// memory or the run stopped the parse: those say nothing lasting about the
// text, which may parse later.
ParseOutcome record_parse_outcome(std::string_view content, const ParseAttempt& attempt);

// A reader of the trees the strategy parses in one language: called on the
// parsing thread with the tree and its text before the tree is walked, and
// must not keep the tree. The layers above the parsers register what they
// read from every parse (the Kotlin facts fill their memo so, and binding
// seldom parses a Kotlin file again). Registered while the program loads; a
// later reader of a language replaces the earlier.
using ParsedTreeReader = void (*)(const TSTree* tree, std::string_view source);
void register_parsed_tree_reader(std::string_view language, ParsedTreeReader reader);

class TreeSitterStrategy final : public Parser {
 public:
  // Whether the file has a language row (content sniffing first); whether a
  // grammar exists plays no part.
  bool can_parse(std::string_view path, std::string_view content) const override;
  // Walk fragments, then gap chunks, then (html, vue, svelte) the fragments
  // of embedded script and style blocks. Empty without a row, a grammar or a
  // tree.
  std::vector<Fragment> parse(const SharedText& path, std::string_view content) const override;
  std::vector<Fragment> parse_noting_budget(const SharedText& path, std::string_view content,
                                            bool& over_budget) const override;
};

}  // namespace quorvel
