/*
 * Prints a text through its view, whether owned or placed.
 */
#include "types/shared_text.h"

#include <ostream>

namespace quorvel {

std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.view(); }

}  // namespace quorvel
