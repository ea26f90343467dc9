#pragma once
// The interface of the fragmenting parsers, and the file-name suffix they
// choose files by.
#include <string>
#include <string_view>
#include <vector>

#include "types/fragment.h"
#include "types/shared_text.h"

namespace quorvel {

// A fragmenting parser. Parsers hold no state; the registry keeps one boxed
// instance of each and tries them in order.
class Parser {
 public:
  virtual ~Parser() = default;
  // Whether this parser takes the file (repository-relative path, decoded text).
  virtual bool can_parse(std::string_view path, std::string_view content) const = 0;
  // The file's fragments; every id shares `path`. An empty list lets the
  // registry try the next parser.
  virtual std::vector<Fragment> parse(const SharedText& path, std::string_view content) const = 0;
  // As `parse`, and sets `over_budget` when the parser gave the file nothing
  // because its parse needed more work or memory than it may take (its
  // budgets, or the memory the process had left). Parsers without such
  // budgets leave it.
  virtual std::vector<Fragment> parse_noting_budget(const SharedText& path, std::string_view content,
                                                    bool& over_budget) const {
    (void)over_budget;
    return parse(path, content);
  }
};

// The path from its last "." to the end, ASCII letters lower-cased; empty
// without a ".". The whole path is searched (a dotted directory counts).
std::string lowercase_dot_suffix(std::string_view path);

}  // namespace quorvel
