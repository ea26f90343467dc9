#pragma once
// The name of the JSON model without the JSON library itself: for headers that
// only pass a Json along (by reference or as a declared return type). Code
// that builds, reads or writes a Json includes util/json.h.
#include <nlohmann/json_fwd.hpp>

namespace quorvel {

using Json = nlohmann::ordered_json;

}  // namespace quorvel
