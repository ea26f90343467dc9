#pragma once
// The test seams of edges/similarity/lexical.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/similarity/lexical.h"

namespace quorvel {

std::string_view lexical_file_class_text(LexicalFileClass c);

LexicalFileClass lexical_file_class(std::string_view path);

// The identifiers, in order and with repeats, that are at least `min_len`
// bytes once lower-cased and not in the class's stop list.
std::vector<std::string> filter_lexical_terms(std::vector<std::string> identifiers, size_t min_len,
                                              LexicalFileClass c);

// For each fragment, in input order, its lexical terms (computed in parallel).
std::vector<std::vector<std::string>> lexical_terms_per_fragment(std::span<const Fragment> fragments);

LexicalProfile lexical_profile(std::string_view path);

// The weight of a lexical edge between fragments of two files at similarity
// `similarity`; 0.0 below the threshold. Symmetric in the two paths.
double lexical_weight_for_pair(std::string_view a, std::string_view b, double similarity);

}  // namespace quorvel
