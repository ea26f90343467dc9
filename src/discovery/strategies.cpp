#include "discovery/strategies.h"

namespace quorvel {

std::vector<std::string> StructuralDiscovery::discover(const DiscoveryContext&) const { return {}; }
std::vector<std::string> TestPairingDiscovery::discover(const DiscoveryContext&) const { return {}; }
std::vector<std::string> LexicalBm25Discovery::discover(const DiscoveryContext&) const { return {}; }
std::vector<std::string> ReverseReferenceDiscovery::discover(const DiscoveryContext&) const { return {}; }
std::vector<std::string> definition_names(std::string_view) { return {}; }

}  // namespace quorvel
