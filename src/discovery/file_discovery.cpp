#include "discovery/file_discovery.h"

namespace quorvel {

std::vector<std::string> discover_files(std::string_view, std::span<const std::string>,
                                        const std::vector<std::string>&, const RunPtr&) {
  return {};
}

}  // namespace quorvel
