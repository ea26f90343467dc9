#pragma once
// The process's address-space limit (RLIMIT_AS) and what it maps now.
#include <cstddef>
#include <optional>

namespace quorvel {

// The limit and the bytes the process maps now (VmSize).
struct AddressSpace {
  size_t limit;
  size_t mapped;
};

// The address-space limit and what the process maps now; none without a
// limit (or when either cannot be read).
std::optional<AddressSpace> address_space();

}  // namespace quorvel
