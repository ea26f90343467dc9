#pragma once
// The stop lists: words too common to tell texts apart, one list for prose
// and one for code of every language. The lexical similarity builder filters
// terms with them and the needs of a change leave these words out.
#include <string_view>
#include <unordered_set>

namespace quorvel {

using WordSet = std::unordered_set<std::string_view>;
// Prose stop words (107): the stop list of documents and legal texts.
const WordSet& lexical_stop_words();
// Words common in code of every language (821): the stop list of code and
// generic files; the needs of a change use it too.
const WordSet& code_stop_words();

}  // namespace quorvel
