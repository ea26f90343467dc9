#pragma once
// Factories of the registered builders whose own code does not exist yet.
// Each stands in the registry under its builder's name and category and emits
// nothing; a builder's real code replaces its line here when it lands.
#include <memory>

#include "edges/base.h"

namespace quorvel {

// Semantic registry.
std::unique_ptr<EdgeBuilder> make_jvm_edge_builder();
std::unique_ptr<EdgeBuilder> make_cfamily_edge_builder();
std::unique_ptr<EdgeBuilder> make_dart_edge_builder();
std::unique_ptr<EdgeBuilder> make_dotnet_edge_builder();
std::unique_ptr<EdgeBuilder> make_ruby_edge_builder();
std::unique_ptr<EdgeBuilder> make_php_edge_builder();
std::unique_ptr<EdgeBuilder> make_swift_edge_builder();

}  // namespace quorvel
