#pragma once
// Embedded script and style blocks of markup files (html, vue, svelte): the
// raw text inside script and style elements is parsed with the javascript,
// typescript, tsx or css grammar and fragmented like a file of its own, with
// the fragments moved to the file's line numbers.
#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/fragment.h"
#include "types/shared_text.h"

namespace quorvel {

// Appends the fragments of every script and style block at or below `node`
// (at tree level `depth`; nothing below the walk depth limit is visited).
void embedded_blocks(TSNode node, std::string_view source, const SharedText& path,
                     std::vector<Fragment>& fragments, uint32_t depth);

}  // namespace quorvel
