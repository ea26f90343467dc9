#pragma once
// The BM25 corpus of lexical discovery: one document per listed file with
// the counts of its lower-cased identifiers, and its on-disk cache keyed by
// git blob id (one small JSON record per blob, shared by every repository and
// run of the user, written atomically and pruned to a byte budget).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "edges/base.h"
#include "resource/run_state.h"
#include "token_corpus/term_counts.h"
#include "types/arena_texts.h"
#include "util/unique_fd.h"

namespace quorvel {

class SourceStore;

struct CorpusDoc {
  std::string path;  // as listed (root-joined)
  TermCounts terms;
  uint32_t length = 0;  // term occurrences, repeats counted
};

struct TokenCorpus {
  std::vector<CorpusDoc> docs;  // in listing order; files without a document left out
};

// What the corpus is built from.
struct CorpusSource {
  std::string root;
  const std::vector<std::string>* changed_files = nullptr;
  // The changed files' keys (`normalized_path`, leading "." kept), when the
  // caller has made them already; else they are made from `changed_files`.
  const ArenaTextSet* changed_keys = nullptr;
  const std::vector<std::string>* listing = nullptr;
  const FileTextIndex* preloaded_texts = nullptr;
  std::shared_ptr<SourceStore> store;  // none: the working tree
  RunPtr run;                          // polled while documents load; may be null
};

// The smaller of the BM25 minimum term length and the shared minimum
// identifier length (3).
size_t corpus_min_term_len();

// Builds the corpus; the documents load in parallel on the worker pool, from
// the cache where it holds the file's blob, else from the file's text.
// Never fails. Documents left unloaded when the run expires are missing.
TokenCorpus build_corpus(const CorpusSource& source);

// ---- The cache, exposed for its tests ----

}  // namespace quorvel
