#pragma once
// The unit that is ranked, linked and selected.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/fragment_id.h"
#include "types/fragment_id_index.h"
#include "types/identifiers.h"
#include "types/shared_text.h"

namespace quorvel {

enum class FragmentKind : uint8_t {
  Function,
  Class,
  Struct,
  Impl,
  Interface,
  Enum,
  Module,
  Type,
  Variable,
  Record,
  Property,
  Declaration,
  Definition,
  Section,
  Chunk,
  Excerpt,
  FunctionSignature,
  ClassSignature,
  MethodSignature,
  StructSignature,
  InterfaceSignature,
  EnumSignature,
};
constexpr int kFragmentKindCount = 22;

// FunctionSignature .. EnumSignature.
inline bool is_signature_kind(FragmentKind kind) {
  return static_cast<uint8_t>(kind) >= static_cast<uint8_t>(FragmentKind::FunctionSignature);
}

// snake_case text form ("function", "function_signature", ...).
std::string_view fragment_kind_text(FragmentKind kind);
std::optional<FragmentKind> fragment_kind_from_text(std::string_view text);

struct Fragment {
  std::optional<std::string> label;
  FragmentId id;
  SharedText content;
  std::shared_ptr<const IdentifierList> identifiers;
  uint32_t token_count = 0;  // 0 until counted; counted values include the overhead
  FragmentKind kind = FragmentKind::Chunk;
  // The worker slot of the thread that made the fragment's texts, when a
  // parallel stage recorded it (kNoWorker otherwise): a large run frees the
  // texts of one thread's making together, so that the frees of one heap do
  // not contend across threads. No part of the fragment's identity.
  uint8_t worker = kNoWorker;
  static constexpr uint8_t kNoWorker = 255;

  std::string_view path() const { return id.path->view(); }
  uint32_t start_line() const { return id.start_line; }
  uint32_t end_line() const { return id.end_line; }
};

// A fragment's shared path (for the walks that fetch paths ahead).
inline const SharedText& fragment_path_of(const Fragment& f) { return f.id.path; }

// Lets go of the fragments' texts, identifier lists, labels and paths on the
// worker pool (each shared part goes with whichever holder lets go last),
// the fragments of each recorded worker's making in one task: frees into one
// heap from several threads at once wait on each other. For callers about
// to free the fragments: they are then fit only to be destroyed (their
// paths are null). `copies`, a second list that holds copies of
// `fragments` as a rule (a selection of them, in their order), goes with
// them: each copy just before the fragment whose parts it holds, while
// those are in the cache.
void drop_fragments_in_parallel(std::span<Fragment> fragments, std::span<Fragment> copies = {});

// Whether the fragment's id is in `first`, or it is an Excerpt, or its id is
// in `second`.
bool is_changed_or_selected(const Fragment& f, const FragmentIdSet& first, const FragmentIdSet& second);

}  // namespace quorvel
