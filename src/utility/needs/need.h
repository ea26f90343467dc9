#pragma once
// One need of the change: a name that the selection should explain.
#include <string>

#include "types/shared_text.h"

namespace quorvel {

struct Need {
  std::string role;  // "definition", "impact", "invariant", "background", "test", ...
  std::string name;
  SharedText path;  // null when the need is not located in a file
  double weight = 0.0;
};

}  // namespace quorvel
