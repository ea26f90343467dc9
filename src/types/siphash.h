#pragma once
// The fixed 64-bit text hash: SipHash-1-3 with zero keys (the fragment id's
// hash and the parse caches' content keys).
#include <cstdint>
#include <string_view>

namespace quorvel {

uint64_t siphash13(std::string_view bytes);

}  // namespace quorvel
