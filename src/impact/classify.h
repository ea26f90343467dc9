#pragma once
// Whether a candidate fragment counts as a caller of a changed definition,
// and why not when it does not; and the module tests that go with it: does a
// file refer to another file's module, and can one module reach another.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/call_site.h"
#include "impact/index.h"

namespace quorvel {

// Rejection words given by the classification.
namespace reference_reason {
inline constexpr std::string_view kExcerpt = "excerpt";
inline constexpr std::string_view kOtherRuntime = "other_runtime";
inline constexpr std::string_view kDefinesSameName = "defines_same_name";
inline constexpr std::string_view kImportBlock = "import_block";
inline constexpr std::string_view kLocalBinding = "local_binding";
inline constexpr std::string_view kNotCode = "not_code";
inline constexpr std::string_view kBindingRejected = "binding_rejected";
inline constexpr std::string_view kNoMentionInCode = "no_mention_in_code";
inline constexpr std::string_view kNoModuleReference = "no_module_reference";
}  // namespace reference_reason

struct ReferenceOutcome {
  enum class Kind : uint8_t {
    Bound,      // the binding model bound it (the match's grade says how firmly)
    Candidate,  // no binding model; it names the definition in code and refers to its module
    Rejected,
  };
  Kind kind = Kind::Rejected;
  CallSiteMatch match;
  std::string_view reason;
};

// What every classification of one changed definition shares.
struct ClassificationContext {
  const Fragment* definition = nullptr;
  std::string def_rel;
  std::optional<std::string> label;
  bool binding_model = false;
  bool member = false;
  std::string stem;  // the file stem of the definition's path
};

ClassificationContext make_classification_context(const ImpactIndex& index, const Fragment& definition);

ReferenceOutcome classify_reference(ImpactIndex& index, const ClassificationContext& context,
                                    const Fragment& reference);

// Both Python, both JavaScript/TypeScript, both Kotlin, or both Go.
bool binding_model_applies(std::string_view reference_path, std::string_view definition_path);

// Import statements, comments, docstrings and blank lines only.
bool is_import_block(std::string_view content);

// The names under which a file's lines alias a module named `stem` with "as".
std::vector<std::string> module_aliases(std::string_view stem, std::span<const Fragment* const> fragments);

// The receivers under which a member access counts as a mention.
struct ReceiverScope {
  bool free = true;
  std::string stem;
  std::vector<std::string> aliases;
};

// Whether `name` stands as a word in the reference's code (comments and
// strings blanked), behind an acceptable receiver when it is accessed as a
// member. An absent name counts as mentioned.
bool mentions_in_code(const Fragment& reference, std::optional<std::string_view> name, const ReceiverScope& receivers);

// A module's entry file ("mod", "lib", "main", "init", "index", "__init__"),
// by its lower-case stem: such a file is named by its directory.
bool is_entry_stem(std::string_view lower_stem);

// The name-based judgement whether the file `reference_rel` refers to the
// module of `definition_rel` (true also when it cannot be told).
bool module_referenced(const ImpactIndex& index, std::string_view reference_rel, std::optional<std::string_view> name,
                       std::string_view definition_rel);

// Whether the referring file's imports (or, without a binding model, its
// module reach and words) lead to the target file's module.
bool caller_references_module(ImpactIndex& index, std::string_view referrer_rel, std::string_view target_rel);

// Whether the referrer's module can reach the target's: the same or nested
// module roots, or words of the referrer naming the target's directories.
bool module_reachable(const ImpactIndex& index, std::string_view referrer_rel, std::string_view target_rel);

}  // namespace quorvel
