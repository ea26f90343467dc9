#pragma once
// Tree-sitter parsing: the first fragmenting parser of the registry, and the
// parsing primitive that every tree-sitter user shares (one parser per grammar
// per thread, a fixed 2-second limit per parse, whole-text parses only).
#include <tree_sitter/api.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "parsers/mod.h"
#include "parsers/ts_walk.h"

namespace quorvel {

// Every parse is cut off this long after it starts, whatever the run's own
// deadline: a pathological file is then chunked by the generic parser.
inline constexpr std::chrono::seconds kParseTimeLimit{2};

struct TreeDeleter {
  void operator()(TSTree* tree) const noexcept { ts_tree_delete(tree); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// What besides the per-parse time limit stops a parse. Fragmentation parses
// only against the time limit, so a changed file is still parsed after the
// run's deadline and a parse outcome cached by content never depends on a
// run; language facts read for name binding stop with the run as well.
enum class ParseStop { TimeLimit, TimeLimitOrRun };

// Parses `text` as a whole (never incrementally) with the calling thread's
// parser for `key`, created and bound to `grammar` on first use. None when the
// grammar's ABI is outside 13-15, the parse ran past the time limit (or, with
// TimeLimitOrRun, the calling thread's run was cancelled, expired or reached
// its deadline) or tree-sitter produced no tree. The parser is reset after a
// failed parse.
TreePtr parse_with_cached_parser(std::string_view key, const TSLanguage* grammar, std::string_view text,
                                 ParseStop stop = ParseStop::TimeLimit);

// Clean, or Errors with the first (at most three) distinct lines on which an
// ERROR or MISSING node starts.
ParseOutcome syntax_error_rows(const TSTree* tree);

// Records the outcome of parsing `content` in the process-wide outcome cache.
void store_parse_outcome(std::string_view content, ParseOutcome outcome);

// The chunks of the lines that no walk fragment covers: runs of uncovered
// lines, cut near every 20 lines at a blank line when longer than 30 lines,
// trimmed of blank lines; kind Chunk, no label.
std::vector<Fragment> gap_chunks(const SharedStr& path, const LineList& lines,
                                 std::span<const std::pair<uint32_t, uint32_t>> covered);

class TreeSitterStrategy final : public Parser {
 public:
  // Whether the file has a language row (content sniffing first); whether a
  // grammar exists plays no part.
  bool can_parse(std::string_view path, std::string_view content) const override;
  // Walk fragments, then gap chunks, then (html, vue, svelte) the fragments
  // of embedded script and style blocks. Empty without a row, a grammar or a
  // tree.
  std::vector<Fragment> parse(const SharedStr& path, std::string_view content) const override;
};

}  // namespace quorvel
