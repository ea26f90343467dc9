#pragma once
// SHA-1 and SHA-256 digests, as lower-case hexadecimal text; git names its
// objects with one of them.
#include <string>
#include <string_view>

namespace quorvel {

std::string sha1_hex(std::string_view bytes);

// A digest over several pieces, as if they were one text.
std::string sha1_hex_of(std::initializer_list<std::string_view> pieces);
std::string sha256_hex_of(std::initializer_list<std::string_view> pieces);

// Bytes as lower-case hexadecimal text (a raw object id as git writes it).
std::string hex_of_bytes(std::string_view bytes);

}  // namespace quorvel
