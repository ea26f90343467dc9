// The memory that real files take to parse, against the per-parse budget.
//
//   quorvel_bench_parse_memory LIST
//       parses every file of LIST (one path per line) that has a language
//       row and a grammar, and prints one line per file: the text's bytes,
//       the most live bytes its parse held (sampled at every progress
//       callback and at the end, the finished tree included), that peak per
//       byte of text, the budget, whether the engine's own parse of the file
//       gave a tree and the tree-sitter strategy's fragment count, then a
//       summary of the highest ratios.
//
// Build with -DQUORVEL_BUILD_BENCH=ON and `--target quorvel_bench_parse_memory`.
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "languages/languages.h"
#include "parsers/grammars.h"
#include "parsers/tree_sitter_strategy.h"
#include "parsers/tree_sitter_strategy_internal.h"
#include "parsers/ts_alloc.h"

namespace {

using namespace quorvel;

struct Sample {
  ParseArena* arena;
  size_t base;
  size_t peak = 0;
};

bool sample_live_bytes(TSParseState* state) {
  auto* sample = static_cast<Sample*>(state->payload);
  sample->peak = std::max(sample->peak, parse_arena_live_bytes(sample->arena) - sample->base);
  return false;
}

// The peak live bytes of an unlimited parse of `text` in an arena of its own.
size_t parse_peak(const TSLanguage* grammar, const std::string& text) {
  ParseArena* arena = new_parse_arena();
  size_t peak = 0;
  {
    ParseArenaScope scope(arena);
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, grammar);
    Sample sample{arena, parse_arena_live_bytes(arena)};
    TSParseOptions options{};
    options.payload = &sample;
    options.progress_callback = sample_live_bytes;
    TSInput input{};
    struct Payload {
      const std::string* text;
    } payload{&text};
    input.payload = &payload;
    input.read = [](void* p, uint32_t at, TSPoint, uint32_t* n) -> const char* {
      const std::string& t = *static_cast<Payload*>(p)->text;
      if (at >= t.size()) {
        *n = 0;
        return "";
      }
      *n = static_cast<uint32_t>(t.size() - at);
      return t.data() + at;
    };
    input.encoding = TSInputEncodingUTF8;
    TSTree* tree = ts_parser_parse_with_options(parser, nullptr, input, options);
    peak = std::max(sample.peak, parse_arena_live_bytes(arena) - sample.base);
    if (tree) ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  release_parse_arena(arena);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quorvel_bench_parse_memory LIST\n";
    return 2;
  }
  std::ifstream list(argv[1]);
  std::string path;
  struct Row {
    double ratio;
    size_t bytes;
    std::string path;
  };
  std::vector<Row> rows;
  size_t files = 0, unparsed = 0;
  while (std::getline(list, path)) {
    const LanguageSpec* spec = language_spec_for_path(path);
    if (spec == nullptr) continue;
    const TSLanguage* grammar = grammar_for_name(spec->name);
    if (grammar == nullptr) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (text.empty()) continue;
    const size_t peak = parse_peak(grammar, text);
    const bool parsed = static_cast<bool>(try_parse_with_cached_parser(spec->name, grammar, text).tree);
    const size_t fragments = TreeSitterStrategy().parse(make_shared_text(path), text).size();
    ++files;
    if (!parsed) ++unparsed;
    const double ratio = static_cast<double>(peak) / static_cast<double>(text.size());
    std::printf("%zu\t%zu\t%.1f\t%zu\t%s\t%zu\t%s\n", text.size(), peak, ratio, parse_memory_budget(text.size()),
                parsed ? "tree" : "none", fragments, path.c_str());
    rows.push_back({ratio, text.size(), path});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ratio > b.ratio; });
  std::fprintf(stderr, "%zu files, %zu without a tree\n", files, unparsed);
  for (size_t i = 0; i < std::min<size_t>(rows.size(), 15); ++i)
    std::fprintf(stderr, "%.1f bytes per byte: %zu bytes, %s\n", rows[i].ratio, rows[i].bytes, rows[i].path.c_str());
  return 0;
}
