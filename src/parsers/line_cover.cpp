/*
 * Finds the lines a file's fragments leave out and turns them into extra chunks.
 * `cover_every_line` first fits the fragments to the file's last line, then hands their ranges to
 * `gap_chunks` and appends the result, so the final list isn't sorted by line.
 */
#include "parsers/line_cover.h"

#include <algorithm>
#include <iterator>

#include "parsers/extract.h"
#include "parsers/fragment_make.h"
#include "types/fragment_id.h"

namespace quorvel {

std::vector<Fragment> gap_chunks(const SharedText& path, const LineList& lines,
                                 std::span<const std::pair<uint32_t, uint32_t>> covered) {
  const FragmentationSettings& settings = fragmentation_settings();
  const uint32_t n = static_cast<uint32_t>(lines.size());
  // Nested fragments cover the same lines many times over: count range
  // starts and ends, then sum, instead of marking every line of every range.
  std::vector<int64_t> depth_change(static_cast<size_t>(n) + 2, 0);
  for (const auto& [start, end] : covered) {
    const uint32_t a = std::max<uint32_t>(start, 1), b = std::min(end, n);
    if (a > b) continue;
    ++depth_change[a];
    --depth_change[b + 1];
  }
  std::vector<bool> is_covered(static_cast<size_t>(n) + 1, false);
  int64_t depth = 0;
  for (uint32_t line = 1; line <= n; ++line) {
    depth += depth_change[line];
    is_covered[line] = depth > 0;
  }
  // Lines past the end of the list count as blank.
  auto blank = [&](uint32_t line) { return line == 0 || line > n || is_blank(lines[line - 1]); };

  std::vector<Fragment> chunks;
  auto emit = [&](uint32_t s, uint32_t e) {
    while (s <= e && blank(s)) ++s;
    while (e >= s && blank(e)) --e;
    // Blank runs end here, with `s` moved past `e`; testing that first keeps the unsigned
    // subtraction from wrapping.
    if (s > e || e - s + 1 < settings.min_fragment_lines) return;
    auto text = line_range_text(lines, s, e);
    if (!text) return;
    chunks.push_back(make_fragment(path, s, e, std::move(*text), FragmentKind::Chunk));
  };
  auto cut_run = [&](uint32_t s, uint32_t e) {
    if (e - s + 1 <= settings.large_fragment_lines) {
      emit(s, e);
      return;
    }
    const uint32_t c = std::max<uint32_t>(settings.chunk_lines, 1);
    const uint32_t h = std::max<uint32_t>(c / 2, 1);
    while (s <= e) {
      const uint32_t t = std::min(s + c - 1, e);
      uint32_t p = t;
      if (s + c - 1 < e) {
        const uint32_t lo = std::max(h > t ? 0 : t - h, s);
        const uint32_t hi = std::min(t + h, e);
        for (uint32_t line = hi + 1; line-- > lo;) {
          if (line <= n && line >= 1 && is_blank(lines[line - 1])) {
            p = line;
            break;
          }
        }
      }
      // A remainder below the minimum length joins this piece instead of being dropped by `emit`.
      if (e - p < settings.min_fragment_lines) p = e;
      emit(s, p);
      s = p + 1;
    }
  };

  // Lines count from 1, so 0 means no run is open.
  uint32_t run_start = 0;
  for (uint32_t line = 1; line <= n; ++line) {
    if (!is_covered[line]) {
      if (run_start == 0) run_start = line;
    } else if (run_start != 0) {
      cut_run(run_start, line - 1);
      run_start = 0;
    }
  }
  if (run_start != 0) cut_run(run_start, n);
  return chunks;
}

void cover_every_line(const SharedText& path, std::string_view content, std::vector<Fragment>& fragments) {
  const LineList lines = line_list(content);
  const uint32_t last = file_line_count(lines);
  // Must precede the end adjustment below, which would otherwise give such a fragment an end
  // before its start.
  std::erase_if(fragments, [&](const Fragment& f) { return f.start_line() > last; });
  std::vector<std::pair<uint32_t, uint32_t>> covered;
  covered.reserve(fragments.size());
  for (Fragment& f : fragments) {
    if (f.end_line() > last) f.id = FragmentId(f.id.path, f.start_line(), last);
    covered.emplace_back(f.start_line(), f.end_line());
  }
  std::vector<Fragment> gaps = gap_chunks(path, lines, covered);
  fragments.insert(fragments.end(), std::make_move_iterator(gaps.begin()), std::make_move_iterator(gaps.end()));
}

}  // namespace quorvel
