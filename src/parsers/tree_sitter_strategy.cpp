#include "parsers/tree_sitter_strategy.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "facts/kotlin/kotlin_facts.h"
#include "fragmentation/extract.h"
#include "languages/languages.h"
#include "parsers/embedded.h"
#include "parsers/grammars.h"
#include "resource/run_state.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

struct ParserDeleter {
  void operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;

// One parser per grammar key, owned by the thread and freed when it ends.
std::unordered_map<std::string, ParserPtr>& thread_parsers() {
  thread_local std::unordered_map<std::string, ParserPtr> parsers;
  return parsers;
}

bool abi_supported(const TSLanguage* grammar) {
  const uint32_t abi = ts_language_abi_version(grammar);
  return abi >= TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION && abi <= TREE_SITTER_LANGUAGE_VERSION;
}

// The parser of `key` on this thread, bound to `grammar`; null when the
// grammar cannot be loaded.
TSParser* cached_parser(std::string_view key, const TSLanguage* grammar) {
  auto& parsers = thread_parsers();
  auto it = parsers.find(std::string(key));
  if (it != parsers.end()) {
    TSParser* parser = it->second.get();
    // A caller naming the same key with another grammar rebinds the parser
    // rather than parsing with the wrong tables.
    if (ts_parser_language(parser) != grammar && !ts_parser_set_language(parser, grammar)) return nullptr;
    return parser;
  }
  if (!abi_supported(grammar)) return nullptr;
  ParserPtr parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), grammar)) return nullptr;
  TSParser* raw = parser.get();
  parsers.emplace(std::string(key), std::move(parser));
  return raw;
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

struct ProgressPayload {
  Clock::time_point deadline;  // the per-parse limit, or the run's deadline when sooner
  RunPtr run;                  // the calling thread's run, whose cancellation stops the parse
};

// Stops the parse once its deadline has passed or its run is cancelled or
// expired.
bool parse_deadline_passed(TSParseState* state) {
  const auto* progress = static_cast<const ProgressPayload*>(state->payload);
  if (progress->run && (progress->run->is_cancelled() || progress->run->is_expired())) return true;
  return Clock::now() >= progress->deadline;
}

}  // namespace

TreePtr parse_with_cached_parser(std::string_view key, const TSLanguage* grammar, std::string_view text,
                                 ParseStop stop) {
  if (grammar == nullptr) return nullptr;
  // Byte offsets are 32-bit in tree-sitter.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return nullptr;
  TSParser* parser = cached_parser(key, grammar);
  if (parser == nullptr) return nullptr;

  ReadPayload read_payload{text};
  ProgressPayload progress{Clock::now() + kParseTimeLimit,
                           stop == ParseStop::TimeLimitOrRun ? current_run() : RunPtr()};
  if (progress.run && progress.run->deadline()) progress.deadline = std::min(progress.deadline, *progress.run->deadline());
  TSInput input{};
  input.payload = &read_payload;
  input.read = read_text_chunk;
  input.encoding = TSInputEncodingUTF8;
  TSParseOptions options{};
  options.payload = &progress;
  options.progress_callback = parse_deadline_passed;

  TSTree* tree = ts_parser_parse_with_options(parser, nullptr, input, options);
  if (tree == nullptr) {
    // A cancelled parse leaves state behind for resumption; start clean next time.
    ts_parser_reset(parser);
    return nullptr;
  }
  return TreePtr(tree);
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

std::vector<Fragment> gap_chunks(const SharedStr& path, const LineList& lines,
                                 std::span<const std::pair<uint32_t, uint32_t>> covered) {
  const FragmentationSettings& settings = fragmentation_settings();
  const uint32_t n = static_cast<uint32_t>(lines.size());
  // Nested fragments cover the same lines many times over: count range
  // starts and ends, then sum, instead of marking every line of every range.
  std::vector<int64_t> depth_change(static_cast<size_t>(n) + 2, 0);
  for (const auto& [start, end] : covered) {
    const uint32_t a = std::max<uint32_t>(start, 1), b = std::min(end, n);
    if (a > b) continue;
    ++depth_change[a];
    --depth_change[b + 1];
  }
  std::vector<bool> is_covered(static_cast<size_t>(n) + 1, false);
  int64_t depth = 0;
  for (uint32_t line = 1; line <= n; ++line) {
    depth += depth_change[line];
    is_covered[line] = depth > 0;
  }
  // Lines past the end of the list count as blank.
  auto blank = [&](uint32_t line) { return line == 0 || line > n || is_blank(lines[line - 1]); };

  std::vector<Fragment> chunks;
  auto emit = [&](uint32_t s, uint32_t e) {
    while (s <= e && blank(s)) ++s;
    while (e >= s && blank(e)) --e;
    if (s > e || e - s + 1 < settings.min_fragment_lines) return;
    auto text = line_range_text(lines, s, e);
    if (!text) return;
    chunks.push_back(make_fragment(path, s, e, std::move(*text), FragmentKind::Chunk));
  };
  auto cut_run = [&](uint32_t s, uint32_t e) {
    if (e - s + 1 <= settings.large_fragment_lines) {
      emit(s, e);
      return;
    }
    const uint32_t c = std::max<uint32_t>(settings.chunk_lines, 1);
    const uint32_t h = std::max<uint32_t>(c / 2, 1);
    while (s <= e) {
      const uint32_t t = std::min(s + c - 1, e);
      uint32_t p = t;
      if (s + c - 1 < e) {
        const uint32_t lo = std::max(h > t ? 0 : t - h, s);
        const uint32_t hi = std::min(t + h, e);
        for (uint32_t line = hi + 1; line-- > lo;) {
          if (line <= n && line >= 1 && is_blank(lines[line - 1])) {
            p = line;
            break;
          }
        }
      }
      if (e - p < settings.min_fragment_lines) p = e;
      emit(s, p);
      s = p + 1;
    }
  };

  uint32_t run_start = 0;
  for (uint32_t line = 1; line <= n; ++line) {
    if (!is_covered[line]) {
      if (run_start == 0) run_start = line;
    } else if (run_start != 0) {
      cut_run(run_start, line - 1);
      run_start = 0;
    }
  }
  if (run_start != 0) cut_run(run_start, n);
  return chunks;
}

bool TreeSitterStrategy::can_parse(std::string_view path, std::string_view content) const {
  return language_spec_for_file(path, content) != nullptr;
}

std::vector<Fragment> TreeSitterStrategy::parse(const SharedStr& path, std::string_view content) const {
  const LanguageSpec* spec = language_spec_for_file(*path, content);
  if (spec == nullptr) return {};
  const TSLanguage* grammar = grammar_for_name(spec->name);
  if (grammar == nullptr) return {};
  TreePtr tree = parse_with_cached_parser(spec->name, grammar, content);
  if (!tree) {
    store_parse_outcome(content, ParseOutcome::failed());
    return {};
  }
  store_parse_outcome(content, syntax_error_rows(tree.get()));
  // Fills the process-wide memo for the binding layer; the facts are not used here.
  if (spec->name == "kotlin") (void)kotlin_facts_from_tree(tree.get(), content);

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
