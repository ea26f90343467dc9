#pragma once
// Which fragments count as the changed definitions of a change, in which
// order, which of them the change touches only at their edge, which changed
// only in layout, and when a definition's name is too common to search for
// in a language without a binding model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impact/index.h"

namespace quorvel {

// The definition a fragment belongs to: itself when it is a labelled
// definition, else the narrowest labelled definition of its file that holds
// it, else itself when it is a labelled variable; none otherwise.
const Fragment* definition_of_fragment(const ImpactIndex& index, const Fragment& fragment);

// The changed definitions of the core set in path and line order (the
// innermost of nested ones, a type standing for its impl block and its
// constructor); fills `index.edge_touched`.
std::vector<const Fragment*> select_changed_definitions(ImpactIndex& index);

// The indentation, in characters, of the first line that is neither blank
// nor an "@" line.
size_t header_indentation(std::string_view content);

// Whether every overlapping hunk only reformats (classified as layout) or
// moves lines away to another hunk of the same file; false without hunks.
bool is_layout_only(const ImpactIndex& index, const std::vector<const ImpactHunk*>& hunks);

// "path::label (start-end)", or "path:start-end" without a label.
std::string layout_only_text(std::string_view rel_path, const Fragment& definition);

// Python, JavaScript/TypeScript, Kotlin and Go have a binding model.
bool has_binding_model(std::string_view path);

// The definition count behind an ambiguous name (3 or more definitions of
// the label in a language without a binding model); none when the name is
// not ambiguous or was given with a path.
std::optional<uint64_t> ambiguous_definition_count(const ImpactIndex& index, const Fragment& definition,
                                                   const std::optional<std::string>& symbol);
std::string ambiguity_note(const Fragment& definition, uint64_t count);

}  // namespace quorvel
