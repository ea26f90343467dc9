#pragma once
// The four member strategies of the discovery ensemble.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/strategy.h"

namespace quorvel {

// The files the edge builders would link to the changed files, then the files
// that share a rare term of the change.
class StructuralDiscovery final : public DiscoveryStrategy {
 public:
  std::vector<std::string> discover(const DiscoveryContext& context) const override;
  std::string_view name() const override { return "structural"; }
};

// Candidates named like a changed source file's tests, and files beside it
// that share its stem.
class TestPairingDiscovery final : public DiscoveryStrategy {
 public:
  std::vector<std::string> discover(const DiscoveryContext& context) const override;
  std::string_view name() const override { return "test_pairing"; }
};

// The corpus documents that score best against the identifiers of the diff.
class LexicalBm25Discovery final : public DiscoveryStrategy {
 public:
  explicit LexicalBm25Discovery(uint64_t top_k) : top_k_(top_k) {}
  std::vector<std::string> discover(const DiscoveryContext& context) const override;
  std::string_view name() const override { return "lexical_bm25"; }

 private:
  uint64_t top_k_;
};

// Files that mention a name the changed files define, or a changed file by
// its stem.
class ReverseReferenceDiscovery final : public DiscoveryStrategy {
 public:
  std::vector<std::string> discover(const DiscoveryContext& context) const override;
  std::string_view name() const override { return "reverse_reference"; }
};

// A term found in at most this many corpus documents is rare.
inline constexpr size_t kRareTermMaxDocs = 3;
// The most paths reverse-reference discovery returns, and the document
// frequency above which a name brings in no file by itself.
inline constexpr size_t kReverseReferenceMaxPaths = 256;
inline constexpr size_t kReverseReferenceMaxDf = 64;

// The names that the changed file's text defines, in text order, repeats
// kept, lower-cased, at least 4 bytes.
std::vector<std::string> definition_names(std::string_view text);

}  // namespace quorvel
