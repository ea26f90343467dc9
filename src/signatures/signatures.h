#pragma once
// Signature fragments: the head of a larger definition (its decorators or
// attributes and the lines up to the end of its parameter list or opening
// brace), made beside the definition for cheap selection.
#include <functional>
#include <span>
#include <vector>

#include "types/fragment.h"

namespace quorvel {

// The signature fragments of the functions, classes, structs, interfaces,
// enums and variables of at least the signature minimum span (5 lines), in
// the order of their sources; the input is not changed. None once `stopped`
// (when given; asked from the worker pool too) answers true.
std::vector<Fragment> add_signature_fragments(const std::vector<Fragment>& fragments,
                                              const std::function<bool()>& stopped = {});

// The most signature fragments add_signature_fragments makes of `fragments`
// (one per fragment of a kind that has one), for callers that make room for
// them ahead.
size_t signature_fragment_bound(std::span<const Fragment> fragments);

}  // namespace quorvel
