#pragma once
// The lines of a file that a parser's fragments leave out, cut into chunks,
// and the rule every file's fragment list keeps: each non-blank line of the
// file is in some fragment, and no fragment ends past the file's last line.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "parsers/line_list.h"
#include "types/fragment.h"
#include "types/shared_text.h"

namespace quorvel {

// The chunks of the lines that no range of `covered` holds: runs of uncovered
// lines, cut near every 20 lines at a blank line when longer than 30 lines,
// trimmed of blank lines; kind Chunk, no label.
std::vector<Fragment> gap_chunks(const SharedText& path, const LineList& lines,
                                 std::span<const std::pair<uint32_t, uint32_t>> covered);

// Holds the rule on a parser's fragments of `content`: a fragment that ends
// past the file's last line (`file_line_count`; a syntax node that takes in
// the final line feed) ends at it, one that starts past it (the empty piece
// after a final line feed) is dropped, and the lines that no fragment holds
// are appended as gap chunks (a document's lines above its first heading, a
// configuration file's keys above its first table).
void cover_every_line(const SharedText& path, std::string_view content, std::vector<Fragment>& fragments);

}  // namespace quorvel
