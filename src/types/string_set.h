#pragma once
// A set of owned strings built from literal texts.
#include <initializer_list>
#include <string>
#include <unordered_set>

namespace quorvel {

std::unordered_set<std::string> string_set(std::initializer_list<const char*> items);

}  // namespace quorvel
