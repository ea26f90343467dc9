#pragma once
// The test seams of parsers/ts_alloc.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "parsers/ts_alloc.h"

namespace quorvel {

// Frees a block that tree-sitter's API hands to its caller (the text of
// ts_node_string, say): it carries the allocator's header, so the C
// library's free must never see it.
void free_tree_sitter_block(void* block) noexcept;

// The arena of a live block that tree-sitter allocated (a TSTree, say); null
// for blocks allocated outside any arena scope.
ParseArena* parse_arena_of(const void* block) noexcept;

// Bytes of freed blocks (headers included) the arena keeps for reuse; on the
// arena's thread.
size_t parse_arena_kept_bytes(const ParseArena* arena) noexcept;

// What the arena's live and kept blocks take from the C library; on the
// arena's thread.
size_t parse_arena_taken_bytes(const ParseArena* arena) noexcept;

}  // namespace quorvel
