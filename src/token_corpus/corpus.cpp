#include "token_corpus/corpus.h"

namespace quorvel {

TokenCorpus build_corpus(const CorpusSource&) { return {}; }

}  // namespace quorvel
